// AVX-512 forms of the kernel loops. Only these functions carry the AVX-512
// target, so the rest of the module runs on any x86-64; avx512_ops() hands
// them out only when the CPU reports AVX-512F and AVX-512DQ.
#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
#include "velmora/detail/place.hpp"
#include "velmora/hash.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_HAVE_AVX512 1
// GCC 12 flags the deliberately undefined lanes inside its own AVX-512
// headers (_mm512_undefined_*) as uninitialised; the warning is spurious.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace velmora::detail {

#ifdef VELMORA_HAVE_AVX512

#define VELMORA_AVX512 __attribute__((target("avx512f,avx512dq")))

namespace {

VELMORA_AVX512 inline __m512i splitmix_x8(__m512i x) {
    __m512i z = _mm512_add_epi64(x, _mm512_set1_epi64(static_cast<long long>(kGoldenGamma)));
    z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 30));
    z = _mm512_mullo_epi64(z, _mm512_set1_epi64(static_cast<long long>(kSplitMixMul1)));
    z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 27));
    z = _mm512_mullo_epi64(z, _mm512_set1_epi64(static_cast<long long>(kSplitMixMul2)));
    return _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
}

VELMORA_AVX512 void prehash_u32_avx512(const std::uint32_t* in, std::size_t n, std::uint64_t* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm512_storeu_si512(out + i, splitmix_x8(_mm512_cvtepu32_epi64(w)));
    }
    for (; i < n; ++i) out[i] = splitmix64_step(in[i]);
}

// Sets of at least this many values are hashed value-parallel (eight values
// of one round per vector); smaller sets round-parallel (one value in eight
// consecutive rounds per vector), which spares most of the per-round cost.
constexpr std::size_t kValueParallelMin = 32;
// Up to this many bins, scanning for empty bins after each block of rounds
// costs less than counting fills one placement at a time.
constexpr std::size_t kRoundScanMaxBins = 512;

// candidate() of place.hpp, eight lanes at a time.
VELMORA_AVX512 inline __m512i candidates_x8(__m512i x, __m512i seeds, __m512i bits) {
    const __m512i low52 = _mm512_set1_epi64(static_cast<long long>(kLow52));
    return _mm512_or_si512(bits, _mm512_and_si512(splitmix_x8(_mm512_xor_si512(x, seeds)), low52));
}

VELMORA_AVX512 bool any_empty(const std::uint64_t* slots, std::size_t t) {
    const __m512i empty = _mm512_set1_epi64(-1);
    std::size_t b = 0;
    for (; b + 8 <= t; b += 8)
        if (_mm512_cmpeq_epi64_mask(_mm512_loadu_si512(slots + b), empty) != 0) return true;
    for (; b < t; ++b)
        if (slots[b] == kEmpty) return true;
    return false;
}

VELMORA_AVX512 std::uint64_t max_slot(const std::uint64_t* slots, std::size_t t) {
    __m512i m = _mm512_setzero_si512();
    std::size_t b = 0;
    for (; b + 8 <= t; b += 8) m = _mm512_max_epu64(m, _mm512_loadu_si512(slots + b));
    std::uint64_t best = _mm512_reduce_max_epu64(m);
    for (; b < t; ++b) best = slots[b] > best ? slots[b] : best;
    return best;
}

// Value-parallel, for sets of at least kValueParallelMin values: candidates of
// one round are computed eight at a time and placed one by one (a
// read-modify-write on bins that may collide, which does not vectorise).
//
// kFilter, chosen with at least as many values as bins: empty bins are found
// by a scan after the round, and candidates are first filtered against the
// largest slot: a candidate no smaller than every slot cannot change any, and
// once every bin holds a value most candidates of a large set fail that test,
// eight at a time. Slots only decrease, so a bound taken earlier in the round
// stays valid. Without kFilter every candidate is placed and fills are counted.
template <bool kFilter>
VELMORA_AVX512 bool phase1_by_values(const std::uint64_t* v, std::size_t n, std::size_t t,
                                     std::uint64_t mask, const std::uint64_t* round_seeds,
                                     std::uint64_t* slots) {
    constexpr std::size_t kBlock = 256;
    alignas(64) std::uint64_t cand[kBlock + 8];
    // Refresh the bound about once per t values, so refreshing costs at most
    // one vector operation per eight values.
    const std::size_t refresh_blocks = t / kBlock + 1;
    std::size_t filled = 0;
    for (std::size_t r = 0; r < t; ++r) {
        const std::uint64_t bits = round_bits(r);
        const __m512i seeds = _mm512_set1_epi64(static_cast<long long>(round_seeds[r]));
        const __m512i vbits = _mm512_set1_epi64(static_cast<long long>(bits));
        __m512i bound = _mm512_set1_epi64(-1);
        std::size_t block = 0;
        for (std::size_t i = 0; i < n; ++block) {
            const std::size_t len = (n - i < kBlock) ? n - i : kBlock;
            std::size_t j = 0;
            std::size_t kept = 0;
            if constexpr (kFilter) {
                if (block % refresh_blocks == 0)
                    bound = _mm512_set1_epi64(static_cast<long long>(max_slot(slots, t)));
                for (; j + 8 <= len; j += 8) {
                    const __m512i c = candidates_x8(_mm512_loadu_si512(v + i + j), seeds, vbits);
                    const __mmask8 live = _mm512_cmplt_epu64_mask(c, bound);
                    _mm512_storeu_si512(cand + kept, _mm512_maskz_compress_epi64(live, c));
                    kept += static_cast<std::size_t>(__builtin_popcount(live));
                }
            } else {
                for (; j + 8 <= len; j += 8)
                    _mm512_store_si512(cand + j,
                                       candidates_x8(_mm512_loadu_si512(v + i + j), seeds, vbits));
                kept = j;
            }
            kept += scalar_candidates(v + i + j, len - j, round_seeds[r], bits, cand + kept);
            place_all<kFilter>(cand, kept, mask, slots, filled);
            i += len;
        }
        if (kFilter ? !any_empty(slots, t) : filled == t) return true;
    }
    return false;
}

// Round-parallel, for small sets: each value is hashed in eight consecutive
// rounds at once. Evaluating a block of rounds out of order is exact because
// slots keep minima; stopping after the block that fills the last bin is
// exact because later rounds cannot win a filled bin. Empty bins are found by
// a scan after each block when the slots are few, else by counting.
template <bool kScan>
VELMORA_AVX512 bool phase1_by_rounds(const std::uint64_t* v, std::size_t n, std::size_t t,
                                     std::uint64_t mask, const std::uint64_t* round_seeds,
                                     std::uint64_t* slots) {
    alignas(64) std::uint64_t cand[32];
    const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    std::size_t filled = 0;
    for (std::size_t r = 0; r < t; r += 8) {
        const __m512i seeds = _mm512_loadu_si512(round_seeds + r);
        const __m512i bits = _mm512_slli_epi64(
            _mm512_add_epi64(lane, _mm512_set1_epi64(static_cast<long long>(r))), kRoundShift);
        std::size_t i = 0;
        // Four values at a time: the multiply chains of one hash are long,
        // and independent chains keep the vector unit busy.
        for (; i + 4 <= n; i += 4) {
            for (std::size_t k = 0; k < 4; ++k)
                _mm512_store_si512(
                    cand + 8 * k, candidates_x8(_mm512_set1_epi64(static_cast<long long>(v[i + k])),
                                                seeds, bits));
            place_all<kScan>(cand, 32, mask, slots, filled);
        }
        for (; i < n; ++i) {
            _mm512_store_si512(
                cand, candidates_x8(_mm512_set1_epi64(static_cast<long long>(v[i])), seeds, bits));
            place_all<kScan>(cand, 8, mask, slots, filled);
        }
        if (kScan ? !any_empty(slots, t) : filled == t) return true;
    }
    return false;
}

// The AVX-512 form's phase-1 strategies, picked as for every vector form.
bool phase1_avx512(const std::uint64_t* v, std::size_t n, std::size_t t, std::uint64_t mask,
                   const std::uint64_t* round_seeds, std::uint64_t* slots) {
    return pick_phase1<phase1_by_rounds<true>, phase1_by_rounds<false>, phase1_by_values<true>,
                       phase1_by_values<false>>(8, kValueParallelMin, kRoundScanMaxBins, v, n, t,
                                                mask, round_seeds, slots);
}

VELMORA_AVX512 std::uint64_t min_hash_avx512(const std::uint64_t* v, std::size_t n,
                                             std::uint64_t seed) {
    const __m512i s = _mm512_set1_epi64(static_cast<long long>(seed));
    __m512i m = _mm512_set1_epi64(-1);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512i x = _mm512_loadu_si512(v + i);
        m = _mm512_min_epu64(m, splitmix_x8(_mm512_xor_si512(x, s)));
    }
    std::uint64_t best = _mm512_reduce_min_epu64(m);
    for (; i < n; ++i) {
        const std::uint64_t h = splitmix64_step(seed ^ v[i]);
        best = h < best ? h : best;
    }
    return best;
}

constexpr KernelOps kAvx512Ops{"avx512", prehash_u32_avx512, phase1_avx512, min_hash_avx512};

}  // namespace

const KernelOps* avx512_ops() noexcept {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    }();
    return supported ? &kAvx512Ops : nullptr;
}

#else

const KernelOps* avx512_ops() noexcept { return nullptr; }

#endif

}  // namespace velmora::detail

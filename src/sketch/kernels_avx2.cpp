// AVX2 forms of the kernel loops, for x86-64 CPUs without AVX-512 (most AMD
// processors before Zen 4, many Intel client processors). Only these
// functions carry the AVX2 target, so the rest of the module runs on any
// x86-64; avx2_ops() hands them out only when the CPU reports AVX2. On other
// architectures this file compiles to the null accessor alone.
#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
#include "velmora/detail/place.hpp"
#include "velmora/hash.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_HAVE_AVX2 1
#include <immintrin.h>
#endif

namespace velmora::detail {

#ifdef VELMORA_HAVE_AVX2

#define VELMORA_AVX2 __attribute__((target("avx2")))

namespace {

VELMORA_AVX2 inline __m256i set1(std::uint64_t x) {
    return _mm256_set1_epi64x(static_cast<long long>(x));
}

// AVX2 has no 64-bit multiply: the low 64 bits of x * k are assembled from
// three 32 x 32 -> 64 products (the high halves' product lies above bit 63).
VELMORA_AVX2 inline __m256i mul_const(__m256i x, std::uint64_t k) {
    const __m256i k_lo = set1(k & 0xFFFFFFFFULL);
    const __m256i k_hi = set1(k >> 32);
    const __m256i low = _mm256_mul_epu32(x, k_lo);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), k_lo),
                                           _mm256_mul_epu32(x, k_hi));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

VELMORA_AVX2 inline __m256i splitmix_x4(__m256i x) {
    __m256i z = _mm256_add_epi64(x, set1(kGoldenGamma));
    z = mul_const(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), kSplitMixMul1);
    z = mul_const(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), kSplitMixMul2);
    return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// candidate() of place.hpp, four lanes at a time.
VELMORA_AVX2 inline __m256i candidates_x4(__m256i x, __m256i seeds, __m256i bits) {
    return _mm256_or_si256(bits,
                           _mm256_and_si256(splitmix_x4(_mm256_xor_si256(x, seeds)), set1(kLow52)));
}

// Lanes where a < b as unsigned numbers are all ones (AVX2 compares signed).
VELMORA_AVX2 inline __m256i less_u64(__m256i a, __m256i b) {
    const __m256i sign = set1(0x8000000000000000ULL);
    return _mm256_cmpgt_epi64(_mm256_xor_si256(b, sign), _mm256_xor_si256(a, sign));
}

VELMORA_AVX2 inline __m256i min_u64(__m256i a, __m256i b) {
    return _mm256_blendv_epi8(b, a, less_u64(a, b));
}

VELMORA_AVX2 inline std::uint64_t lane(__m256i x, int i) {
    alignas(32) std::uint64_t out[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), x);
    return out[i];
}

VELMORA_AVX2 inline __m256i load(const std::uint64_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VELMORA_AVX2 inline void store(std::uint64_t* p, __m256i x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
}

VELMORA_AVX2 void prehash_u32_avx2(const std::uint32_t* in, std::size_t n, std::uint64_t* out) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        store(out + i, splitmix_x4(_mm256_cvtepu32_epi64(w)));
    }
    for (; i < n; ++i) out[i] = splitmix64_step(in[i]);
}

// Stops at the first group of 16 slots holding an EMPTY one: until the last
// blocks of rounds most bins are empty, so most scans end in the first group.
VELMORA_AVX2 bool any_empty(const std::uint64_t* slots, std::size_t t) {
    const __m256i empty = set1(kEmpty);
    std::size_t b = 0;
    for (; b + 16 <= t; b += 16) {
        const __m256i hit =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi64(load(slots + b), empty),
                                            _mm256_cmpeq_epi64(load(slots + b + 4), empty)),
                            _mm256_or_si256(_mm256_cmpeq_epi64(load(slots + b + 8), empty),
                                            _mm256_cmpeq_epi64(load(slots + b + 12), empty)));
        if (!_mm256_testz_si256(hit, hit)) return true;
    }
    for (; b < t; ++b)
        if (slots[b] == kEmpty) return true;
    return false;
}

VELMORA_AVX2 std::uint64_t max_slot(const std::uint64_t* slots, std::size_t t) {
    __m256i m = _mm256_setzero_si256();
    std::size_t b = 0;
    for (; b + 4 <= t; b += 4) {
        const __m256i x = load(slots + b);
        m = _mm256_blendv_epi8(m, x, less_u64(m, x));
    }
    std::uint64_t best = 0;
    for (int i = 0; i < 4; ++i) best = lane(m, i) > best ? lane(m, i) : best;
    for (; b < t; ++b) best = slots[b] > best ? slots[b] : best;
    return best;
}

// Lane indices (as pairs of 32-bit halves) that move the lanes selected by a
// 4-bit mask to the front, in order: the compress step AVX2 lacks.
struct CompressTable {
    alignas(32) std::int32_t idx[16][8];
    constexpr CompressTable() : idx{} {
        for (int m = 0; m < 16; ++m) {
            int k = 0;
            for (int l = 0; l < 4; ++l)
                if (m & (1 << l)) {
                    idx[m][2 * k] = 2 * l;
                    idx[m][2 * k + 1] = 2 * l + 1;
                    ++k;
                }
        }
    }
};
constexpr CompressTable kCompress{};

// Sets of at least this many values are hashed value-parallel (four values
// of one round per vector); smaller sets round-parallel (one value in eight
// consecutive rounds, two vectors), which spares most of the per-round cost.
// Higher than the AVX-512 form's threshold: measured on an AVX2-only AMD
// EPYC, round-parallel blocks stay ahead up to about 300 values at t = 128,
// while value-parallel rounds pay for their bound and compress steps.
constexpr std::size_t kValueParallelMin = 256;
// Up to this many bins, scanning for empty bins after each block of rounds
// costs less than counting fills one placement at a time.
constexpr std::size_t kRoundScanMaxBins = 512;

// Value-parallel; see phase1_by_values in kernels_avx512.cpp, of which this
// is the four-lane form. kFilter (chosen when there are at least as many
// values as bins): candidates are first compared with the largest slot and
// only smaller ones are placed, and empty bins are found by a scan after
// each round; otherwise every candidate is placed and fills are counted.
template <bool kFilter>
VELMORA_AVX2 bool phase1_by_values(const std::uint64_t* v, std::size_t n, std::size_t t,
                                   std::uint64_t mask, const std::uint64_t* round_seeds,
                                   std::uint64_t* slots) {
    constexpr std::size_t kBlock = 256;
    alignas(32) std::uint64_t cand[kBlock + 8];
    const std::size_t refresh_blocks = t / kBlock + 1;
    std::size_t filled = 0;
    for (std::size_t r = 0; r < t; ++r) {
        const std::uint64_t bits = round_bits(r);
        const __m256i seeds = set1(round_seeds[r]);
        const __m256i vbits = set1(bits);
        __m256i bound = set1(kEmpty);
        std::size_t block = 0;
        for (std::size_t i = 0; i < n; ++block) {
            const std::size_t len = (n - i < kBlock) ? n - i : kBlock;
            std::size_t j = 0;
            std::size_t kept = 0;
            if constexpr (kFilter) {
                // Slots only decrease, so a bound taken earlier stays valid.
                if (block % refresh_blocks == 0) bound = set1(max_slot(slots, t));
                for (; j + 4 <= len; j += 4) {
                    const __m256i c = candidates_x4(load(v + i + j), seeds, vbits);
                    const int live = _mm256_movemask_pd(_mm256_castsi256_pd(less_u64(c, bound)));
                    const __m256i perm =
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress.idx[live]));
                    store(cand + kept, _mm256_permutevar8x32_epi32(c, perm));
                    kept += static_cast<std::size_t>(__builtin_popcount(live));
                }
            } else {
                for (; j + 4 <= len; j += 4)
                    store(cand + j, candidates_x4(load(v + i + j), seeds, vbits));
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

// Round-parallel, for small sets; see phase1_by_rounds in kernels_avx512.cpp.
// Each value is hashed in a block of eight consecutive rounds (two vectors).
// kScan: empty bins are found by a scan after each block (few bins);
// otherwise fills are counted.
template <bool kScan>
VELMORA_AVX2 bool phase1_by_rounds(const std::uint64_t* v, std::size_t n, std::size_t t,
                                   std::uint64_t mask, const std::uint64_t* round_seeds,
                                   std::uint64_t* slots) {
    alignas(32) std::uint64_t cand[16];
    const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
    std::size_t filled = 0;
    for (std::size_t r = 0; r < t; r += 8) {
        const __m256i seeds_lo = load(round_seeds + r);
        const __m256i seeds_hi = load(round_seeds + r + 4);
        const __m256i bits_lo = _mm256_slli_epi64(_mm256_add_epi64(lanes, set1(r)), kRoundShift);
        const __m256i bits_hi =
            _mm256_slli_epi64(_mm256_add_epi64(lanes, set1(r + 4)), kRoundShift);
        std::size_t i = 0;
        // Two values at a time: four independent multiply chains in flight.
        for (; i + 2 <= n; i += 2) {
            const __m256i x0 = set1(v[i]);
            const __m256i x1 = set1(v[i + 1]);
            store(cand, candidates_x4(x0, seeds_lo, bits_lo));
            store(cand + 4, candidates_x4(x0, seeds_hi, bits_hi));
            store(cand + 8, candidates_x4(x1, seeds_lo, bits_lo));
            store(cand + 12, candidates_x4(x1, seeds_hi, bits_hi));
            place_all<kScan>(cand, 16, mask, slots, filled);
        }
        if (i < n) {
            const __m256i x0 = set1(v[i]);
            store(cand, candidates_x4(x0, seeds_lo, bits_lo));
            store(cand + 4, candidates_x4(x0, seeds_hi, bits_hi));
            place_all<kScan>(cand, 8, mask, slots, filled);
        }
        if (kScan ? !any_empty(slots, t) : filled == t) return true;
    }
    return false;
}

// The AVX2 form's phase-1 strategies, picked as for every vector form.
bool phase1_avx2(const std::uint64_t* v, std::size_t n, std::size_t t, std::uint64_t mask,
                 const std::uint64_t* round_seeds, std::uint64_t* slots) {
    return pick_phase1<phase1_by_rounds<true>, phase1_by_rounds<false>, phase1_by_values<true>,
                       phase1_by_values<false>>(8, kValueParallelMin, kRoundScanMaxBins, v, n, t,
                                                mask, round_seeds, slots);
}

VELMORA_AVX2 std::uint64_t min_hash_avx2(const std::uint64_t* v, std::size_t n,
                                         std::uint64_t seed) {
    const __m256i s = set1(seed);
    __m256i m0 = set1(kEmpty), m1 = set1(kEmpty);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        m0 = min_u64(m0, splitmix_x4(_mm256_xor_si256(load(v + i), s)));
        m1 = min_u64(m1, splitmix_x4(_mm256_xor_si256(load(v + i + 4), s)));
    }
    for (; i + 4 <= n; i += 4) m0 = min_u64(m0, splitmix_x4(_mm256_xor_si256(load(v + i), s)));
    m0 = min_u64(m0, m1);
    std::uint64_t best = kEmpty;
    for (int k = 0; k < 4; ++k) best = lane(m0, k) < best ? lane(m0, k) : best;
    for (; i < n; ++i) {
        const std::uint64_t h = splitmix64_step(seed ^ v[i]);
        best = h < best ? h : best;
    }
    return best;
}

constexpr KernelOps kAvx2Ops{"avx2", prehash_u32_avx2, phase1_avx2, min_hash_avx2};

}  // namespace

const KernelOps* avx2_ops() noexcept {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported ? &kAvx2Ops : nullptr;
}

#else

const KernelOps* avx2_ops() noexcept { return nullptr; }

#endif

}  // namespace velmora::detail

// AVX-512 forms of the kernel loops. Only these functions carry the AVX-512
// target, so the rest of the module runs on any x86-64; avx512_ops() hands
// them out only when the CPU reports AVX-512F and AVX-512DQ.
#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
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

VELMORA_AVX512 void prehash_u32_avx512(const std::uint32_t* in, std::size_t n,
                                       std::uint64_t* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm512_storeu_si512(out + i, splitmix_x8(_mm512_cvtepu32_epi64(w)));
    }
    for (; i < n; ++i) out[i] = splitmix64_step(in[i]);
}

// Hashes are computed eight at a time into a small block, then placed one by
// one: the placement is a read-modify-write on slots that may collide, which
// does not vectorise, but the two multiplies per value do.
VELMORA_AVX512 std::size_t phase1_round_avx512(const std::uint64_t* v, std::size_t n,
                                               std::uint64_t seed, std::uint64_t round_bits,
                                               std::uint64_t mask, std::uint64_t* slots) {
    constexpr std::size_t kBlock = 256;
    alignas(64) std::uint64_t hashes[kBlock];
    const __m512i s = _mm512_set1_epi64(static_cast<long long>(seed));
    std::size_t filled = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = (n - i < kBlock) ? n - i : kBlock;
        std::size_t j = 0;
        for (; j + 8 <= len; j += 8) {
            const __m512i x = _mm512_loadu_si512(v + i + j);
            _mm512_store_si512(hashes + j, splitmix_x8(_mm512_xor_si512(x, s)));
        }
        for (; j < len; ++j) hashes[j] = splitmix64_step(seed ^ v[i + j]);
        for (j = 0; j < len; ++j) {
            const std::uint64_t h = hashes[j];
            const std::uint64_t b = h & mask;
            const std::uint64_t c = round_bits | (h & kLow52);
            const std::uint64_t old = slots[b];
            if (c < old) {
                slots[b] = c;
                filled += (old == kEmpty);
            }
        }
        i += len;
    }
    return filled;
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

constexpr KernelOps kAvx512Ops{"avx512", prehash_u32_avx512, phase1_round_avx512,
                               min_hash_avx512};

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

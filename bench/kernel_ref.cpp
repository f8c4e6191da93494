// Reference loops for the Python benchmarks: the CMake target
// velmora_kernel_ref (option VELMORA_BUILD_BENCH, built by bench/common.py
// with the core's own flags) loaded with ctypes:
//  - the arithmetic floor: one SplitMix64 prehash and one round per token;
//  - the kernel alone: the single-set kernel entry called from C++ on every
//    row, with no Python in between;
//  - the name of the kernel form the core runs here, for benchmark headers.
#include <cstddef>
#include <cstdint>

#include "velmora/hash.hpp"
#include "velmora/sketch.hpp"

extern "C" std::uint64_t velmora_floor(const std::uint32_t* tokens, std::size_t n,
                                       std::uint64_t seed) {
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < n; ++i)
        acc ^= velmora::splitmix64_step(seed ^ velmora::splitmix64_step(tokens[i]));
    return acc;
}

extern "C" std::uint64_t velmora_kernel_rows(const std::uint32_t* tokens,
                                             const std::uint64_t* offsets, std::size_t rows,
                                             std::uint64_t t, std::uint64_t seed) {
    static velmora::FastSimilaritySketch* sk = nullptr;
    static std::uint64_t sk_t = 0, sk_seed = 0;
    if (sk == nullptr || sk_t != t || sk_seed != seed) {
        delete sk;
        sk = new velmora::FastSimilaritySketch(t, seed);
        sk_t = t;
        sk_seed = seed;
    }
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < rows; ++i)
        acc ^= sk->sketch_tokens_u32(tokens + offsets[i], offsets[i + 1] - offsets[i])[0];
    return acc;
}

extern "C" const char* velmora_kernel_name() { return velmora::kernel_name(); }

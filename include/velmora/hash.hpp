// Hash helpers shared by the sketcher and the LSH index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmora/constants.hpp"

namespace velmora {

// Output function of the SplitMix64 generator at state x.
constexpr std::uint64_t splitmix64_step(std::uint64_t x) noexcept {
    std::uint64_t z = x + kGoldenGamma;
    z = (z ^ (z >> 30)) * kSplitMixMul1;
    z = (z ^ (z >> 27)) * kSplitMixMul2;
    return z ^ (z >> 31);
}

// MurmurHash3 64-bit finaliser; maps 0 to 0.
constexpr std::uint64_t fmix64(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= kFmixMul1;
    x ^= x >> 33;
    x *= kFmixMul2;
    return x ^ (x >> 33);
}

constexpr std::uint64_t rotl64(std::uint64_t x, unsigned r) noexcept {
    return (x << r) | (x >> (64 - r));
}

// FxHash word step over little-endian 8-byte words, the last partial word
// zero-padded. No finaliser and no length mixing: trailing zero bytes inside
// the last word do not change the value.
inline std::uint64_t byte_string_hash(const char* data, std::size_t len) noexcept {
    std::uint64_t h = 0;
    std::size_t p = 0;
    for (; p + 8 <= len; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + p, 8);
        h = (rotl64(h, 5) ^ w) * kFxMul;
    }
    if (p < len) {
        // The 1 to 7 tail bytes, assembled from fixed-size loads (a memcpy of
        // variable size would be a library call) without reading past the end.
        const char* q = data + p;
        std::size_t rest = len - p;
        std::uint64_t w = 0;
        unsigned shift = 0;
        if (rest >= 4) {
            std::uint32_t x;
            std::memcpy(&x, q, 4);
            w = x;
            q += 4;
            rest -= 4;
            shift = 32;
        }
        if (rest >= 2) {
            std::uint16_t x;
            std::memcpy(&x, q, 2);
            w |= std::uint64_t{x} << shift;
            q += 2;
            rest -= 2;
            shift += 16;
        }
        if (rest != 0) w |= std::uint64_t{static_cast<unsigned char>(*q)} << shift;
        h = (rotl64(h, 5) ^ w) * kFxMul;
    }
    return h;
}

// Two forms of byte_string_hash for hot loops, equal to it bit for bit; a
// core test compares all three at every length up to 70 bytes.

// byte_string_hash(data, len) for data with at least 8 readable bytes past
// len: the tail word is one load with the bytes beyond len masked off, which
// is the zero padding byte_string_hash gives it, without the branches on the
// tail length that mispredict from one shingle to the next.
inline std::uint64_t padded_byte_string_hash(const char* data, std::size_t len) noexcept {
    std::uint64_t h = 0;
    std::size_t p = 0;
    for (; p + 8 <= len; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + p, 8);
        h = (rotl64(h, 5) ^ w) * kFxMul;
    }
    if (p < len) {
        std::uint64_t w;
        std::memcpy(&w, data + p, 8);
        w &= ~std::uint64_t{0} >> (64 - 8 * (len - p));
        h = (rotl64(h, 5) ^ w) * kFxMul;
    }
    return h;
}

// byte_string_hash of the text, bit for bit, without branches that depend on
// the length for texts of 8 to 55 bytes (shingles are 20 to 50): six word
// steps, each kept or discarded by a mask, and the tail read as the last
// eight bytes shifted down. The plain loop mispredicts its exit and tail
// branches on texts of varying length; hashing the str views of a chunk of
// shingles in a separate pass cost 4.7 ns per text more with it.
inline std::uint64_t branch_free_byte_string_hash(const char* data, std::size_t len) noexcept {
    constexpr std::size_t kWords = 6;
    if (len < 8 || len >= 8 * (kWords + 1)) return byte_string_hash(data, len);
    const std::size_t full = len / 8;
    const std::size_t last = len - 8;  // offset of the last eight bytes
    auto step = [](std::uint64_t h, std::uint64_t w, bool take) {
        const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(take);
        return (((rotl64(h, 5) ^ w) * kFxMul) & keep) | (h & ~keep);
    };
    std::uint64_t h = 0;
    for (std::size_t k = 0; k < kWords; ++k) {
        std::uint64_t w;
        std::memcpy(&w, data + std::min(8 * k, last), 8);  // in bounds; ignored past `full`
        h = step(h, w, k < full);
    }
    const std::size_t rest = len % 8;
    std::uint64_t tail;
    std::memcpy(&tail, data + last, 8);
    return step(h, tail >> ((64 - 8 * rest) & 63), rest != 0);
}

static_assert(splitmix64_step(0) == 0xE220A8397B1DCDAFULL, "SplitMix64 output for seed 0");
static_assert(fmix64(0) == 0, "fmix64 fixes zero");

}  // namespace velmora

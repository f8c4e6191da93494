// The 128-bit hash of a document's normalised text, by which the exact-duplicate
// pass of velmora_dedup groups identical documents before any is sketched.
//
// Two 64-bit lanes over the bytes, each with its own seed, multipliers and
// rotation, so a collision needs both to collide at once. The text is read as
// little-endian 64-bit words, the last one zero-padded; the byte length seeds
// both lanes, so padding cannot make two texts equal. Per word w, lane k does
//     acc = rotl(acc + w * M_k, R_k) * P_k
// starting from acc = S_k + n * L_k (n the length in bytes), and ends with the
// splitmix64 finaliser of acc ^ n. The result is (lane 0, lane 1). The values
// are fixed: saved work and tests depend on them (tests/dedup/engines/test_exact.py
// holds a Python model of exactly this).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::text {

struct TextHashLane {
    std::uint64_t seed, length_mul, word_mul, prime;
    unsigned rotation;
};

inline constexpr TextHashLane kTextHashLanes[2] = {
    {0x243F6A8885A308D3ULL, 0x27D4EB2F165667C5ULL, 0xC2B2AE3D27D4EB4FULL, 0x9E3779B185EBCA87ULL,
     31},
    {0x13198A2E03707344ULL, 0x165667B19E3779F9ULL, 0xD6E8FEB86659FD93ULL, 0x85EBCA77C2B2AE63ULL,
     29},
};

namespace detail {

constexpr std::uint64_t rotl64(std::uint64_t x, unsigned r) noexcept {
    return (x << r) | (x >> (64 - r));
}

constexpr std::uint64_t splitmix_final(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

inline std::uint64_t load_le64(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
    return w;
}

}  // namespace detail

// out[0], out[1]: the two lanes of the hash of bytes [text, text + n).
inline void text_hash128(const char* text, std::size_t n, std::uint64_t out[2]) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto& a = kTextHashLanes[0];
    const auto& b = kTextHashLanes[1];
    std::uint64_t x = a.seed + n * a.length_mul;
    std::uint64_t y = b.seed + n * b.length_mul;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);  // little-endian hosts only, as the whole text path
        x = detail::rotl64(x + w * a.word_mul, a.rotation) * a.prime;
        y = detail::rotl64(y + w * b.word_mul, b.rotation) * b.prime;
    }
    if (i < n) {
        const std::uint64_t w = detail::load_le64(p + i, n - i);
        x = detail::rotl64(x + w * a.word_mul, a.rotation) * a.prime;
        y = detail::rotl64(y + w * b.word_mul, b.rotation) * b.prime;
    }
    out[0] = detail::splitmix_final(x ^ n);
    out[1] = detail::splitmix_final(y ^ n);
}

}  // namespace velmora::text

// The application's token hash: XXH3-64 with a seed, written here from the
// published description of the algorithm and checked bit for bit against the
// `xxhash` package (tests/dedup/test_token_hash.py, every length class and
// several seeds).
//
// velmora_dedup hashes its own tokens (shingles, `lines` units, `decontaminate`
// n-grams, the exact pass's document keys) and hands the sketcher prehashed
// values, so the module's byte-string hash stays what it is. That hash has no
// seed and no finaliser and does not mix in the length: strings that differ in
// a few bytes of one word (ID-like text: `uniq10004a`, `uniq10089a`) collide by
// the hundred thousand in a few million. XXH3 avalanches fully, mixes the
// length in and takes a seed, so two runs with different sketch seeds also hash
// their shingles independently. docs/decisions.md has the collision counts.
//
// Scalar code: the inputs are short (a shingle is tens of bytes, which XXH3
// hashes without its stripe loop), and what matters is the exact value.
// Little-endian hosts only, as the whole text path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::text {

namespace xxh3_detail {

inline constexpr std::uint64_t kPrime32_1 = 0x9E3779B1ULL;
inline constexpr std::uint64_t kPrime32_2 = 0x85EBCA77ULL;
inline constexpr std::uint64_t kPrime32_3 = 0xC2B2AE3DULL;
inline constexpr std::uint64_t kPrime64_1 = 0x9E3779B185EBCA87ULL;
inline constexpr std::uint64_t kPrime64_2 = 0xC2B2AE3D27D4EB4FULL;
inline constexpr std::uint64_t kPrime64_3 = 0x165667B19E3779F9ULL;
inline constexpr std::uint64_t kPrime64_4 = 0x85EBCA77C2B2AE63ULL;
inline constexpr std::uint64_t kPrime64_5 = 0x27D4EB2F165667C5ULL;
inline constexpr std::uint64_t kPrimeMx1 = 0x165667919E3779F9ULL;
inline constexpr std::uint64_t kPrimeMx2 = 0x9FB21C651E98DF25ULL;

inline constexpr std::size_t kSecretSize = 192;
inline constexpr std::size_t kStripeLen = 64;
inline constexpr std::size_t kSecretConsumeRate = 8;
inline constexpr std::size_t kStripesPerBlock = (kSecretSize - kStripeLen) / kSecretConsumeRate;
inline constexpr std::size_t kBlockLen = kStripeLen * kStripesPerBlock;

// The algorithm's default secret (a published constant of XXH3).
alignas(64) inline constexpr unsigned char kSecret[kSecretSize] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

inline std::uint64_t read64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t read32(const unsigned char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

constexpr std::uint64_t rotl64(std::uint64_t x, unsigned r) noexcept {
    return (x << r) | (x >> (64 - r));
}

constexpr std::uint32_t swap32(std::uint32_t x) noexcept {
    return ((x << 24) & 0xff000000U) | ((x << 8) & 0x00ff0000U) | ((x >> 8) & 0x0000ff00U) |
           ((x >> 24) & 0x000000ffU);
}

constexpr std::uint64_t swap64(std::uint64_t x) noexcept {
    return (std::uint64_t{swap32(static_cast<std::uint32_t>(x))} << 32) |
           swap32(static_cast<std::uint32_t>(x >> 32));
}

// The 128-bit product of a and b, its two halves xor-ed.
inline std::uint64_t mul128_fold64(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

constexpr std::uint64_t xxh64_avalanche(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= kPrime64_2;
    h ^= h >> 29;
    h *= kPrime64_3;
    return h ^ (h >> 32);
}

constexpr std::uint64_t avalanche(std::uint64_t h) noexcept {
    h ^= h >> 37;
    h *= kPrimeMx1;
    return h ^ (h >> 32);
}

constexpr std::uint64_t rrmxmx(std::uint64_t h, std::uint64_t len) noexcept {
    h ^= rotl64(h, 49) ^ rotl64(h, 24);
    h *= kPrimeMx2;
    h ^= (h >> 35) + len;
    h *= kPrimeMx2;
    return h ^ (h >> 28);
}

inline std::uint64_t mix16(const unsigned char* in, const unsigned char* secret,
                           std::uint64_t seed) noexcept {
    return mul128_fold64(read64(in) ^ (read64(secret) + seed),
                         read64(in + 8) ^ (read64(secret + 8) - seed));
}

inline std::uint64_t len_0to16(const unsigned char* in, std::size_t len,
                               std::uint64_t seed) noexcept {
    const unsigned char* s = kSecret;
    if (len > 8) {
        const std::uint64_t flip1 = (read64(s + 24) ^ read64(s + 32)) + seed;
        const std::uint64_t flip2 = (read64(s + 40) ^ read64(s + 48)) - seed;
        const std::uint64_t lo = read64(in) ^ flip1;
        const std::uint64_t hi = read64(in + len - 8) ^ flip2;
        return avalanche(len + swap64(lo) + hi + mul128_fold64(lo, hi));
    }
    if (len >= 4) {
        seed ^= std::uint64_t{swap32(static_cast<std::uint32_t>(seed))} << 32;
        const std::uint64_t first = read32(in);
        const std::uint64_t last = read32(in + len - 4);
        const std::uint64_t flip = (read64(s + 8) ^ read64(s + 16)) - seed;
        return rrmxmx((last + (first << 32)) ^ flip, len);
    }
    if (len > 0) {
        const std::uint32_t combined = (std::uint32_t{in[0]} << 16) |
                                       (std::uint32_t{in[len >> 1]} << 24) |
                                       std::uint32_t{in[len - 1]} | (std::uint32_t(len) << 8);
        const std::uint64_t flip = (std::uint64_t{read32(s) ^ read32(s + 4)}) + seed;
        return xxh64_avalanche(std::uint64_t{combined} ^ flip);
    }
    return xxh64_avalanche(seed ^ (read64(s + 56) ^ read64(s + 64)));
}

inline std::uint64_t len_17to128(const unsigned char* in, std::size_t len,
                                 std::uint64_t seed) noexcept {
    const unsigned char* s = kSecret;
    std::uint64_t acc = len * kPrime64_1;
    if (len > 32) {
        if (len > 64) {
            if (len > 96) {
                acc += mix16(in + 48, s + 96, seed);
                acc += mix16(in + len - 64, s + 112, seed);
            }
            acc += mix16(in + 32, s + 64, seed);
            acc += mix16(in + len - 48, s + 80, seed);
        }
        acc += mix16(in + 16, s + 32, seed);
        acc += mix16(in + len - 32, s + 48, seed);
    }
    acc += mix16(in, s, seed);
    acc += mix16(in + len - 16, s + 16, seed);
    return avalanche(acc);
}

inline std::uint64_t len_129to240(const unsigned char* in, std::size_t len,
                                  std::uint64_t seed) noexcept {
    const unsigned char* s = kSecret;
    std::uint64_t acc = len * kPrime64_1;
    const std::size_t rounds = len / 16;
    for (std::size_t i = 0; i < 8; ++i) acc += mix16(in + 16 * i, s + 16 * i, seed);
    acc = avalanche(acc);
    // Later rounds read the secret from byte 3 on; the last 16 input bytes
    // take the secret 17 bytes before the end of its 136-byte minimum.
    for (std::size_t i = 8; i < rounds; ++i) acc += mix16(in + 16 * i, s + 16 * (i - 8) + 3, seed);
    acc += mix16(in + len - 16, s + 136 - 17, seed);
    return avalanche(acc);
}

inline void accumulate_stripe(std::uint64_t acc[8], const unsigned char* in,
                              const unsigned char* secret) noexcept {
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint64_t value = read64(in + 8 * i);
        const std::uint64_t key = value ^ read64(secret + 8 * i);
        acc[i ^ 1] += value;
        acc[i] += (key & 0xFFFFFFFFULL) * (key >> 32);
    }
}

inline void scramble(std::uint64_t acc[8], const unsigned char* secret) noexcept {
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t a = acc[i];
        a ^= a >> 47;
        a ^= read64(secret + 8 * i);
        acc[i] = a * kPrime32_1;
    }
}

inline std::uint64_t long_input(const unsigned char* in, std::size_t len,
                                std::uint64_t seed) noexcept {
    // A seeded hash uses the default secret with the seed added to its first
    // and subtracted from its second word of every 16 bytes.
    alignas(64) unsigned char secret[kSecretSize];
    for (std::size_t i = 0; i < kSecretSize; i += 16) {
        const std::uint64_t lo = read64(kSecret + i) + seed;
        const std::uint64_t hi = read64(kSecret + i + 8) - seed;
        std::memcpy(secret + i, &lo, 8);
        std::memcpy(secret + i + 8, &hi, 8);
    }
    std::uint64_t acc[8] = {kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3,
                            kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1};
    const std::size_t blocks = (len - 1) / kBlockLen;
    for (std::size_t b = 0; b < blocks; ++b) {
        const unsigned char* block = in + b * kBlockLen;
        for (std::size_t k = 0; k < kStripesPerBlock; ++k)
            accumulate_stripe(acc, block + k * kStripeLen, secret + k * kSecretConsumeRate);
        scramble(acc, secret + kSecretSize - kStripeLen);
    }
    // The partial last block, then the input's last 64 bytes as a stripe of
    // their own, with the secret 7 bytes before its last stripe.
    const std::size_t stripes = ((len - 1) - blocks * kBlockLen) / kStripeLen;
    const unsigned char* tail = in + blocks * kBlockLen;
    for (std::size_t k = 0; k < stripes; ++k)
        accumulate_stripe(acc, tail + k * kStripeLen, secret + k * kSecretConsumeRate);
    accumulate_stripe(acc, in + len - kStripeLen, secret + kSecretSize - kStripeLen - 7);
    // Merge the accumulators, with the secret from byte 11 on.
    std::uint64_t result = len * kPrime64_1;
    for (std::size_t i = 0; i < 4; ++i)
        result += mul128_fold64(acc[2 * i] ^ read64(secret + 11 + 16 * i),
                                acc[2 * i + 1] ^ read64(secret + 11 + 16 * i + 8));
    return avalanche(result);
}

}  // namespace xxh3_detail

// XXH3-64 of bytes [data, data + len) with `seed`.
inline std::uint64_t token_hash(const char* data, std::size_t len, std::uint64_t seed) noexcept {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    if (len <= 16) return xxh3_detail::len_0to16(in, len, seed);
    if (len <= 128) return xxh3_detail::len_17to128(in, len, seed);
    if (len <= 240) return xxh3_detail::len_129to240(in, len, seed);
    return xxh3_detail::long_input(in, len, seed);
}

// The token hash's seeds. A shingle's seed comes from the sketch seed, so that
// sketches with different seeds are independent in their hash too; the other
// uses have fixed seeds, as their values are only compared within one run.
// A shingle's seed: SplitMix64's finaliser of the sketch seed xor-ed with
// "shingles" in ASCII (read as a big-endian word).
constexpr std::uint64_t shingle_hash_seed(std::uint64_t sketch_seed) noexcept {
    std::uint64_t z = sketch_seed ^ 0x7368696E676C6573ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// "lines", "n-grams", "dockey-0" and "dockey-1" in ASCII (big-endian words):
// `lines` units, `decontaminate` n-grams, the two halves of an exact-pass key.
inline constexpr std::uint64_t kLineHashSeed = 0x6C696E6573ULL;
inline constexpr std::uint64_t kNgramHashSeed = 0x6E2D6772616D73ULL;
inline constexpr std::uint64_t kDocKeySeeds[2] = {0x646F636B65792D30ULL, 0x646F636B65792D31ULL};

}  // namespace velmora::text

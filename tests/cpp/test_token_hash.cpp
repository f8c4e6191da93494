// Core tests of the application's token hash (text/token_hash.hpp): no 64-bit
// collision among ten million distinct ID-like strings of each of four
// patterns, the kind of text (SKUs, e-mail addresses, order numbers) whose
// strings differ in a few bytes of one word. Bit-for-bit agreement with XXH3-64
// is checked from Python, against the xxhash package.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "text/token_hash.hpp"
#include "velmora/hash.hpp"

using namespace velmora::text;

namespace {

constexpr std::size_t kStrings = 10'000'000;

// Hashes of `pattern` formatted with 0 .. kStrings - 1; all the strings are
// distinct, so any repeat is a collision. 80 MB of hashes, no strings kept.
std::size_t collisions(const char* pattern, std::uint64_t seed) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(kStrings);
    char buf[64];
    for (std::size_t i = 0; i < kStrings; ++i) {
        const int n = std::snprintf(buf, sizeof(buf), pattern, static_cast<int>(i));
        hashes.push_back(token_hash(buf, static_cast<std::size_t>(n), seed));
    }
    std::sort(hashes.begin(), hashes.end());
    return kStrings -
           static_cast<std::size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
}

}  // namespace

TEST_CASE("no token hash collision among ten million ID-like strings of a pattern") {
    // Each pattern under one of the seeds the application hashes with.
    struct Pattern {
        const char* format;
        std::uint64_t seed;
    };
    const Pattern patterns[] = {
        {"sku-%09d", shingle_hash_seed(42)},
        {"user%d@example.com", kLineHashSeed},
        {"order %d", kNgramHashSeed},
        {"uniq%da", kDocKeySeeds[0]},
    };
    for (const Pattern& p : patterns) {
        const std::size_t found = collisions(p.format, p.seed);
        if (found != 0) std::fprintf(stderr, "  %s: %zu collisions\n", p.format, found);
        CHECK(found == 0);
    }
}

TEST_CASE("the token hash separates what the byte-string hash confuses") {
    // Same length, one word's digits apart: the module's hash gives each pair
    // one value (its last partial word and the one before cancel out), which
    // is what made such documents duplicates of each other. Every seed of the
    // token hash must tell them apart, and the length is mixed in.
    const std::string pairs[][2] = {{"uniq10004a", "uniq10089a"},
                                    {"user10519@example.com", "user10592@example.com"},
                                    {"user10519 example com", "user10592 example com"}};
    for (const auto& pair : pairs) {
        CHECK(velmora::byte_string_hash(pair[0].data(), pair[0].size()) ==
              velmora::byte_string_hash(pair[1].data(), pair[1].size()));
        for (std::uint64_t seed : {std::uint64_t{0}, shingle_hash_seed(42), kLineHashSeed,
                                   kNgramHashSeed, kDocKeySeeds[0], kDocKeySeeds[1]})
            CHECK(token_hash(pair[0].data(), pair[0].size(), seed) !=
                  token_hash(pair[1].data(), pair[1].size(), seed));
    }
    const std::string padded("abc\0", 4);
    CHECK(token_hash("abc", 3, 0) != token_hash(padded.data(), 4, 0));
    CHECK(shingle_hash_seed(1) != shingle_hash_seed(2));
}

// Collisions among distinct ID-like strings: the module's byte-string hash
// (which velmora_dedup used for its tokens before) against the application's
// token hash (XXH3-64, text/token_hash.hpp).
//
//   make bench-token-hash [ARGS="--strings 5000000"]
//
// For each pattern, the strings printf(pattern, i) for i in [0, N) are all
// distinct; a repeated 64-bit value is a collision (N minus the distinct
// values). The token hash runs with the seed of shingles at sketch seed 42.
// With ideal 64-bit hashing the expected count is N^2 / 2^65, about 3e-6 at
// N = 10 million.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text/token_hash.hpp"
#include "velmora/hash.hpp"

namespace {

template <class Hash>
std::size_t collisions(const char* pattern, std::size_t n, Hash hash,
                       std::vector<std::uint64_t>& values) {
    values.clear();
    char buf[64];
    for (std::size_t i = 0; i < n; ++i) {
        const int len = std::snprintf(buf, sizeof(buf), pattern, static_cast<int>(i));
        values.push_back(hash(buf, static_cast<std::size_t>(len)));
    }
    std::sort(values.begin(), values.end());
    return n - static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {5'000'000, 10'000'000};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--strings") == 0) {
            sizes = {static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10))};
        } else {
            std::fprintf(stderr, "usage: %s [--strings N]\n", argv[0]);
            return 2;
        }
    }
    const char* patterns[] = {"sku-%09d", "user%d@example.com", "order %d", "uniq%da"};
    const std::uint64_t seed = velmora::text::shingle_hash_seed(42);
    std::vector<std::uint64_t> values;
    values.reserve(*std::max_element(sizes.begin(), sizes.end()));
    std::printf("| pattern | strings | byte-string hash (module) | token hash (XXH3-64) |\n");
    std::printf("|---|---:|---:|---:|\n");
    for (const char* pattern : patterns) {
        for (std::size_t n : sizes) {
            const std::size_t before = collisions(pattern, n, velmora::byte_string_hash, values);
            const std::size_t after = collisions(
                pattern, n,
                [seed](const char* p, std::size_t len) {
                    return velmora::text::token_hash(p, len, seed);
                },
                values);
            std::printf("| `%s` | %zu | %zu | %zu |\n", pattern, n, before, after);
        }
    }
    return 0;
}

// Core tests of the batch band keys: the same keys the index files rows under.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "velmora/band_keys.hpp"
#include "velmora/lsh.hpp"

namespace {

// Two rows are candidates in an index exactly when some band key agrees.
TEST_CASE("band_keys agree with the index's candidates") {
    const std::uint64_t num_perm = 12, num_bands = 4, B = 40;
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> rows(B * num_perm);
    for (auto& v : rows) v = rng() % 3;  // few values, so bands collide often
    std::vector<std::uint64_t> keys(B * num_bands);
    velmora::band_keys(rows.data(), B, num_perm, num_bands, 99, keys.data());
    velmora::LSH index(num_perm, num_bands, 99);
    index.insert(rows.data(), B, num_perm);
    for (std::uint64_t i = 0; i < B; ++i) {
        std::vector<std::uint64_t> expected;
        for (std::uint64_t j = 0; j < B; ++j) {
            bool shared = false;
            for (std::uint64_t b = 0; b < num_bands; ++b)
                shared |= keys[i * num_bands + b] == keys[j * num_bands + b];
            if (shared) expected.push_back(j);
        }
        std::vector<std::uint64_t> got;
        index.query_into(rows.data() + i * num_perm, got);
        CHECK(got == expected);
    }
}

TEST_CASE("band_keys refuses widths the index refuses") {
    std::uint64_t row[6] = {1, 2, 3, 4, 5, 6}, out[6];
    CHECK_THROWS(velmora::band_keys(row, 1, 6, 4, 0, out), std::invalid_argument);
    CHECK_THROWS(velmora::band_keys(row, 1, 6, 0, 0, out), std::invalid_argument);
    CHECK_THROWS(velmora::band_keys(row, 1, 0, 1, 0, out), std::invalid_argument);
}

}  // namespace

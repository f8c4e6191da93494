// Band keys of a batch of sketch rows, as data: the keys the LSH index files
// each row under, for engines that group rows by key themselves (a sort or a
// distributed shuffle) instead of filing them in bucket tables.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "velmora/lsh.hpp"

namespace velmora {

// out[i * num_bands + b] = key of band b of row i, for B rows of num_perm
// values (row-major). Two rows share a key in some band exactly when an
// LSH(num_perm, num_bands, seed) holding one reports the other as a candidate.
inline void band_keys(const std::uint64_t* data, std::uint64_t B, std::uint64_t num_perm,
                      std::uint64_t num_bands, std::uint64_t seed, std::uint64_t* out) {
    if (num_perm == 0 || num_bands == 0)
        throw std::invalid_argument("num_perm and num_bands must be > 0");
    if (num_perm % num_bands != 0)
        throw std::invalid_argument("num_perm must be divisible by num_bands");
    const std::uint64_t band_size = num_perm / num_bands;
    std::vector<std::uint64_t> seeds(num_bands);
    for (std::uint64_t b = 0; b < num_bands; ++b) seeds[b] = band_seed(seed, b);
    for (std::uint64_t i = 0; i < B; ++i) {
        const std::uint64_t* row = data + i * num_perm;
        std::uint64_t* keys = out + i * num_bands;
        for (std::uint64_t b = 0; b < num_bands; ++b)
            keys[b] = band_key(seeds[b], band_size, row + b * band_size);
    }
}

}  // namespace velmora

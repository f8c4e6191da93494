// Banded locality-sensitive-hashing index over sketch rows.
//
// Each row of `num_perm` 64-bit values is cut into `num_bands` bands of
// `band_size` values; each band is reduced to a 64-bit band key and the row's
// item id is filed under that key in the band's bucket table. Two rows are
// candidates for each other when some band gives them equal keys.
//
// Thread safety: every member takes the index's reader/writer lock itself
// (changes exclusive, reads shared), so calls on one index may overlap freely.
// The one exception is the reference returned by `query(row)`: it points into
// the index's shared query buffer, which the next `query(row)` overwrites; use
// `query_into` when several threads query one index.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "velmora/constants.hpp"
#include "velmora/detail/bucket_table.hpp"
#include "velmora/hash.hpp"

namespace velmora {

// Seed of band `band`: the index seed mixed with the band's multiple of the
// golden ratio (band 0 uses it once).
constexpr std::uint64_t band_seed(std::uint64_t seed, std::uint64_t band) noexcept {
    return fmix64(seed ^ (kGoldenGamma * (band + 1)));
}

// Key of one band: `band_size` values chained through fmix64 from a start that
// depends on the band seed and the band size. Order-sensitive.
inline std::uint64_t band_key(std::uint64_t band_seed, std::uint64_t band_size,
                              const std::uint64_t* values) noexcept {
    std::uint64_t h = (band_size * kGoldenGamma) ^ band_seed;
    for (std::uint64_t j = 0; j < band_size; ++j) h = fmix64(h ^ values[j]);
    return h;
}

// Keys reserved per table for `expected_num_items` rows: ceil(n * 5/3) in
// double precision, limited to the per-table key limit.
std::uint64_t table_reserve_count(std::uint64_t expected_num_items) noexcept;

class LSH {
public:
    LSH(std::uint64_t num_perm, std::uint64_t num_bands, std::uint64_t seed = kDefaultLshSeed,
        std::int32_t num_threads = 0);
    LSH(const LSH&) = delete;
    LSH& operator=(const LSH&) = delete;

    std::uint64_t num_perm() const noexcept { return num_perm_; }
    std::uint64_t num_bands() const noexcept { return num_bands_; }
    std::uint64_t band_size() const noexcept { return band_size_; }
    std::uint64_t seed() const noexcept { return seed_; }
    const std::vector<std::uint64_t>& band_seeds() const noexcept { return band_seeds_; }
    std::int32_t num_threads() const noexcept {
        return num_threads_.load(std::memory_order_relaxed);
    }
    // Id the next inserted row receives (rows inserted since construction or
    // the last clear).
    std::uint64_t next_id() const;

    // Only 0 (automatic) and 1 are accepted; this build runs every operation on
    // the calling thread, so the value is recorded and reported, nothing more.
    void set_num_threads(std::int32_t num_threads);

    // Width checks, kept here so that every entry point refuses the same rows
    // with the same std::invalid_argument: the row width `t` of the matrix and
    // row-list forms ("t must equal num_perm"), and the length of a row
    // handed over on its own, such as one element of a list of rows ("Row
    // length must equal num_perm"). Every form that takes `t` checks it before
    // touching anything; callers that assemble rows one by one check each
    // row's length as they go.
    void check_width(std::uint64_t t) const;
    void check_row_length(std::uint64_t length) const;

    // Makes every table hold table_reserve_count(n) keys without rebuilding.
    void reserve(std::uint64_t expected_num_items);
    // Drops all ids (tables keep their capacity); ids restart at 0.
    void clear();

    // Files `B` rows under ids next_id(), next_id() + 1, ...: matrix form
    // (`B * t` values, row-major) or row-list form (`B` row pointers).
    void insert(const std::uint64_t* data, std::uint64_t B, std::uint64_t t);
    void insert(const std::uint64_t* const* rows, std::uint64_t B, std::uint64_t t);

    // Candidates of one row of `num_perm` values: ascending, repeat-free ids
    // sharing at least one band key with it. `query` answers in the index's
    // query buffer (valid until the next `query`); `query_into` in `out`.
    const std::vector<std::uint64_t>& query(const std::uint64_t* row);
    void query_into(const std::uint64_t* row, std::vector<std::uint64_t>& out) const;
    // The same for a row of `length` values: a shorter row is refused with
    // "Row length must equal num_perm"; of a longer one, the first num_perm
    // values are read.
    void query_into(const std::uint64_t* row, std::uint64_t length,
                    std::vector<std::uint64_t>& out) const;

    // Candidates of `B` rows in CSR form: row i's list is
    // flat[indptr[i] .. indptr[i + 1]).
    void query_batch_csr(const std::uint64_t* data, std::uint64_t B, std::uint64_t t,
                         std::vector<std::uint64_t>& flat,
                         std::vector<std::uint64_t>& indptr) const;

    // flags[i] = 1 when some band's list under row i's key holds an id other
    // than self_start + i.
    void duplicates(const std::uint64_t* data, std::uint64_t B, std::uint64_t t,
                    std::uint64_t self_start, std::vector<std::uint8_t>& flags) const;

    // Inserts the rows as `insert` does and flags each one that shares a band
    // key with any other row of the index afterwards.
    void insert_and_query_duplicates(const std::uint64_t* data, std::uint64_t B, std::uint64_t t,
                                     std::vector<std::uint8_t>& flags);
    void insert_and_query_duplicates(const std::uint64_t* const* rows, std::uint64_t B,
                                     std::uint64_t t, std::vector<std::uint8_t>& flags);

private:
    template <class RowAt>
    void insert_rows(RowAt row_at, std::uint64_t B, std::uint64_t t);
    template <class RowAt>
    void insert_rows_flagged(RowAt row_at, std::uint64_t B, std::uint64_t t,
                             std::vector<std::uint8_t>& flags);

    void reserve_unlocked(std::uint64_t expected_num_items);
    void gather(const std::uint64_t* row, std::vector<std::uint64_t>& out) const;
    std::uint64_t key_of(const std::uint64_t* row, std::uint64_t band) const noexcept {
        return band_key(band_seeds_[band], band_size_, row + band * band_size_);
    }

    std::uint64_t num_perm_;
    std::uint64_t num_bands_;
    std::uint64_t band_size_ = 0;
    std::uint64_t seed_;
    std::vector<std::uint64_t> band_seeds_;
    std::vector<detail::BucketTable> tables_;
    std::uint64_t next_id_ = 0;
    std::vector<std::uint64_t> query_buffer_;
    std::atomic<std::int32_t> num_threads_{0};
    mutable std::shared_mutex mutex_;
};

}  // namespace velmora

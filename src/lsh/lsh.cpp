#include "velmora/lsh.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>

namespace velmora {

namespace {

constexpr const char* kThreadsMessage = "OpenMP support is disabled; num_threads must be 0 or 1";
constexpr const char* kRowLengthMessage = "Row length must equal num_perm";

// Capacity hint for one row's candidates before anything is known about it.
constexpr std::size_t kMinCandidateHint = 8;

// Rows whose band keys are computed ahead of filing: 8192 rows of 32 bands
// keep the keys within 2 MiB.
constexpr std::uint64_t kInsertChunkRows = 8192;

}  // namespace

std::uint64_t table_reserve_count(std::uint64_t expected_num_items) noexcept {
    const double wanted = std::ceil(static_cast<double>(expected_num_items) * kReserveFactor);
    // 2^64 as a double: anything at or above it does not convert back.
    if (wanted >= 18446744073709551616.0) return kMaxTableKeys;
    return std::min(static_cast<std::uint64_t>(wanted), kMaxTableKeys);
}

LSH::LSH(std::uint64_t num_perm, std::uint64_t num_bands, std::uint64_t seed,
         std::int32_t num_threads)
    : num_perm_(num_perm), num_bands_(num_bands), seed_(seed) {
    if (num_perm == 0 || num_bands == 0)
        throw std::invalid_argument("num_perm and num_bands must be > 0");
    if (num_perm % num_bands != 0)
        throw std::invalid_argument("num_perm must be divisible by num_bands");
    if (num_threads > 1) throw std::invalid_argument(kThreadsMessage);
    num_threads_.store(num_threads > 0 ? num_threads : 0, std::memory_order_relaxed);
    band_size_ = num_perm / num_bands;
    try {
        band_seeds_.resize(num_bands);
        tables_.resize(num_bands);
    } catch (const std::length_error&) {
        // A band count no vector can hold is an allocation failure, not a bad
        // argument: every count that passed the checks above is valid.
        throw std::bad_alloc();
    }
    for (std::uint64_t b = 0; b < num_bands; ++b) band_seeds_[b] = band_seed(seed, b);
}

std::uint64_t LSH::next_id() const {
    std::shared_lock lock(mutex_);
    return next_id_;
}

void LSH::set_num_threads(std::int32_t num_threads) {
    if (num_threads > 1) throw std::invalid_argument(kThreadsMessage);
    num_threads_.store(num_threads > 0 ? num_threads : 0, std::memory_order_relaxed);
}

void LSH::check_width(std::uint64_t t) const {
    if (t != num_perm_) throw std::invalid_argument("t must equal num_perm");
}

void LSH::check_row_length(std::uint64_t length) const {
    if (length != num_perm_) throw std::invalid_argument(kRowLengthMessage);
}

void LSH::reserve(std::uint64_t expected_num_items) {
    std::unique_lock lock(mutex_);
    reserve_unlocked(expected_num_items);
}

void LSH::reserve_unlocked(std::uint64_t expected_num_items) {
    if (expected_num_items == 0) return;
    const std::uint64_t per_table = table_reserve_count(expected_num_items);
    for (auto& table : tables_) table.reserve(per_table);
}

void LSH::clear() {
    std::unique_lock lock(mutex_);
    for (auto& table : tables_) table.clear();
    next_id_ = 0;
}

template <class RowAt>
void LSH::insert_rows(RowAt row_at, std::uint64_t B, std::uint64_t t) {
    check_width(t);
    if (B == 0) return;
    std::unique_lock lock(mutex_);
    const std::uint64_t start = next_id_;
    // Advanced before filing: a batch that fails halfway keeps its ids spent,
    // so ids already filed stay below next_id.
    next_id_ += B;
    // Sized from this batch alone, not the batch plus the keys present, on
    // purpose: a table reserve is a total, so this sizes a fresh index for
    // its first batch and changes nothing once the tables have more room than
    // a batch needs; from then on they grow by the map's own doubling.
    // Counting what is present would re-apply the 5/3 head-room to the whole
    // index at every batch and keep every table at about 60% load.
    reserve_unlocked(B);
    // Keys are computed row by row, reading each row once and in order, for
    // a chunk of rows at a time; the chunk is then filed band by band, so one
    // table is swept per pass.
    const std::uint64_t chunk = std::min(B, kInsertChunkRows);
    std::vector<std::uint64_t> keys(chunk * num_bands_);
    for (std::uint64_t first = 0; first < B; first += chunk) {
        const std::uint64_t rows = std::min(chunk, B - first);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t* row = row_at(first + r);
            for (std::uint64_t b = 0; b < num_bands_; ++b) keys[b * rows + r] = key_of(row, b);
        }
        for (std::uint64_t b = 0; b < num_bands_; ++b) {
            detail::BucketTable& table = tables_[b];
            const std::uint64_t* band_keys = keys.data() + b * rows;
            for (std::uint64_t r = 0; r < rows; ++r) table.file(band_keys[r], start + first + r);
        }
    }
}

void LSH::insert(const std::uint64_t* data, std::uint64_t B, std::uint64_t t) {
    insert_rows([data, t](std::uint64_t r) { return data + r * t; }, B, t);
}

void LSH::insert(const std::uint64_t* const* rows, std::uint64_t B, std::uint64_t t) {
    insert_rows([rows](std::uint64_t r) { return rows[r]; }, B, t);
}

void LSH::gather(const std::uint64_t* row, std::vector<std::uint64_t>& out) const {
    out.clear();
    // All lookups first, then the copies: the lookups are independent cache
    // misses that the processor can overlap only when nothing between them
    // depends on their results.
    constexpr std::uint64_t kLookAhead = 16;
    detail::IdView views[kLookAhead];
    for (std::uint64_t b0 = 0; b0 < num_bands_; b0 += kLookAhead) {
        const std::uint64_t count = std::min(kLookAhead, num_bands_ - b0);
        for (std::uint64_t k = 0; k < count; ++k)
            views[k] = tables_[b0 + k].find(key_of(row, b0 + k));
        for (std::uint64_t k = 0; k < count; ++k)
            out.insert(out.end(), views[k].begin(), views[k].end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

const std::vector<std::uint64_t>& LSH::query(const std::uint64_t* row) {
    // Exclusive: the shared query buffer is written.
    std::unique_lock lock(mutex_);
    gather(row, query_buffer_);
    return query_buffer_;
}

void LSH::query_into(const std::uint64_t* row, std::vector<std::uint64_t>& out) const {
    std::shared_lock lock(mutex_);
    gather(row, out);
}

void LSH::query_into(const std::uint64_t* row, std::uint64_t length,
                     std::vector<std::uint64_t>& out) const {
    if (length < num_perm_) throw std::invalid_argument(kRowLengthMessage);
    query_into(row, out);
}

void LSH::query_batch_csr(const std::uint64_t* data, std::uint64_t B, std::uint64_t t,
                          std::vector<std::uint64_t>& flat,
                          std::vector<std::uint64_t>& indptr) const {
    check_width(t);
    std::shared_lock lock(mutex_);
    indptr.assign(B + 1, 0);
    flat.clear();
    // One pass: each row is gathered once into a reused scratch and appended.
    std::vector<std::uint64_t> scratch;
    scratch.reserve(std::max<std::uint64_t>(band_size_, kMinCandidateHint) * num_bands_);
    for (std::uint64_t i = 0; i < B; ++i) {
        gather(data + i * t, scratch);
        flat.insert(flat.end(), scratch.begin(), scratch.end());
        indptr[i + 1] = flat.size();
    }
}

void LSH::duplicates(const std::uint64_t* data, std::uint64_t B, std::uint64_t t,
                     std::uint64_t self_start, std::vector<std::uint8_t>& flags) const {
    check_width(t);
    std::shared_lock lock(mutex_);
    flags.assign(B, 0);
    for (std::uint64_t i = 0; i < B; ++i) {
        const std::uint64_t* row = data + i * t;
        const std::uint64_t self = self_start + i;
        for (std::uint64_t b = 0; b < num_bands_; ++b) {
            const detail::IdView ids = tables_[b].find(key_of(row, b));
            // Lists are repeat-free, so two ids always include a foreign one;
            // a single id is foreign unless it is the row's own.
            if (ids.size() > 1 || (ids.size() == 1 && *ids.begin() != self)) {
                flags[i] = 1;
                break;
            }
        }
    }
}

template <class RowAt>
void LSH::insert_rows_flagged(RowAt row_at, std::uint64_t B, std::uint64_t t,
                              std::vector<std::uint8_t>& flags) {
    check_width(t);
    flags.assign(B, 0);
    if (B == 0) return;
    std::unique_lock lock(mutex_);
    const std::uint64_t start = next_id_;
    next_id_ += B;
    reserve_unlocked(B);  // the batch alone, as in insert_rows
    // Row-major: when row i is filed, every earlier row of the batch already
    // is, so a shared key is seen by the later row, which flags both.
    for (std::uint64_t i = 0; i < B; ++i) {
        const std::uint64_t* row = row_at(i);
        const std::uint64_t id = start + i;
        bool hit = false;
        for (std::uint64_t b = 0; b < num_bands_; ++b) {
            tables_[b].file(key_of(row, b), id, [&](const detail::IdView& ids) noexcept {
                hit = true;
                // Ids below `start` come from earlier calls and get no flag;
                // lists are ascending, so walk back from the newest.
                for (const std::uint64_t* p = ids.end(); p != ids.begin() && *(p - 1) >= start;) {
                    --p;
                    flags[*p - start] = 1;
                }
            });
        }
        flags[i] = hit ? 1 : 0;
    }
}

void LSH::insert_and_query_duplicates(const std::uint64_t* data, std::uint64_t B, std::uint64_t t,
                                      std::vector<std::uint8_t>& flags) {
    insert_rows_flagged([data, t](std::uint64_t r) { return data + r * t; }, B, t, flags);
}

void LSH::insert_and_query_duplicates(const std::uint64_t* const* rows, std::uint64_t B,
                                      std::uint64_t t, std::vector<std::uint8_t>& flags) {
    insert_rows_flagged([rows](std::uint64_t r) { return rows[r]; }, B, t, flags);
}

}  // namespace velmora

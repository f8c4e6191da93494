// Fixed-width rows of a file read by number, for the work files and saved
// indexes whose sketches are looked up a candidate pair at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::store {

// Reads row rows[i] (each `row_bytes` long, row 0 at byte `offset`) into
// out + i * row_bytes, for i < count. Rows that follow each other in `rows`
// and in the file are read with one call. Returns count, or the position in
// `rows` of the first row the file ends before (those after it are not read).
// Throws std::system_error when a read fails, and std::invalid_argument for a
// negative row number.
std::size_t read_rows(int fd, std::uint64_t offset, std::size_t row_bytes, const std::int64_t* rows,
                      std::size_t count, unsigned char* out);

// For each pair k < count: the fraction of the `width` positions at which rows
// a[k] and b[k] of `rows` (row i at rows + i * width) hold the same value, as
// matches / width in double, the estimate of the sketches' Jaccard similarity.
// The caller checks that every a[k] and b[k] is a row of `rows`.
void pair_similarity(const std::uint64_t* rows, std::size_t width, const std::int64_t* a,
                     const std::int64_t* b, std::size_t count, double* out) noexcept;

}  // namespace velmora::store

// FastSimilaritySketch: the two-phase Fast Similarity Sketching fill.
//
// Pure C++; the Python bindings convert input into the plain buffers taken
// here and release the interpreter lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// Reusable per-computation buffers: the 64-bit values of the set being
// sketched. Only grows, so repeated sketches of similar size never allocate.
struct SketchScratch {
    std::vector<std::uint64_t> hashed_values;
};

class alignas(64) FastSimilaritySketch {
public:
    // Validates `size` (a power of two, at most 4096; std::runtime_error
    // otherwise) and draws the 2t round seeds from std::mt19937_64(seed).
    FastSimilaritySketch(std::uint64_t size, std::uint64_t seed);

    // Worker copy: same family (t and round seeds), scratch of its own.
    FastSimilaritySketch(std::int32_t t, const std::vector<std::uint64_t>& round_seeds);

    FastSimilaritySketch(const FastSimilaritySketch&) = delete;
    FastSimilaritySketch& operator=(const FastSimilaritySketch&) = delete;

    std::int32_t t() const noexcept { return t_; }
    std::uint64_t mask() const noexcept { return mask_; }
    const std::vector<std::uint64_t>& round_seeds() const noexcept { return round_seeds_; }

    // Kernel entries: each returns the sketch of one set (t slot values).
    // They may be called from several threads at once: the sketcher's own
    // scratch serves one call at a time and a concurrent call sketches in
    // scratch of its own instead of waiting.
    std::vector<std::uint64_t> sketch_prehashed(const std::uint64_t* values, std::size_t n);
    std::vector<std::uint64_t> sketch_tokens_u32(const std::uint32_t* tokens, std::size_t n);
    std::vector<std::uint64_t> sketch_token_vector_u32(const std::vector<std::uint32_t>& tokens);
    std::vector<std::uint64_t> sketch_byte_strings(const std::vector<std::string>& strings);
    std::vector<std::uint64_t> sketch_byte_views(const char* const* data,
                                                 const std::uint64_t* lengths, std::size_t n);

    // Forms that write the sketch to `out` (room for t words) and work in the
    // caller's scratch. They only read the sketcher, so the batch row
    // routines run any number of them on one sketcher at once.
    void fill_prehashed(const std::uint64_t* values, std::size_t n,
                        std::uint64_t* out) const noexcept;
    void fill_tokens_u32(const std::uint32_t* tokens, std::size_t n, std::uint64_t* out,
                         SketchScratch& scratch) const;
    void fill_byte_views(const char* const* data, const std::uint64_t* lengths, std::size_t n,
                         std::uint64_t* out, SketchScratch& scratch) const;

private:
    template <class Fill>
    std::vector<std::uint64_t> with_scratch(Fill&& fill);

    std::int32_t t_;
    std::uint64_t mask_;
    std::vector<std::uint64_t> round_seeds_;
    SketchScratch scratch_;
    std::mutex scratch_mutex_;
};

// Name of the kernel form the sketcher runs on this CPU ("scalar", "avx2" or
// "avx512"), so that a timing can say which form produced it.
const char* kernel_name() noexcept;

// Batch row routines. `offsets` has B + 1 entries; row i is items
// [offsets[i], offsets[i+1]). `out` receives B rows of t words. Each makes
// its own worker scratch and only reads the sketcher, so any number of them
// may run on one sketcher at once.
void sketch_rows_u32(const FastSimilaritySketch& sketcher, const std::uint32_t* tokens,
                     const std::uint64_t* offsets, std::size_t B, std::uint64_t* out);
void sketch_rows_u32_ptrs(const FastSimilaritySketch& sketcher, const std::uint32_t* const* rows,
                          const std::uint64_t* counts, std::size_t B, std::uint64_t* out);
void sketch_rows_byte_views(const FastSimilaritySketch& sketcher, const char* const* data,
                            const std::uint64_t* lengths, const std::uint64_t* offsets,
                            std::size_t B, std::uint64_t* out);
void sketch_rows_prehashed(const FastSimilaritySketch& sketcher, const std::uint64_t* values,
                           const std::uint64_t* offsets, std::size_t B, std::uint64_t* out);
// Row-pointer forms: row i is counts[i] items starting at rows[i].
void sketch_rows_prehashed_ptrs(const FastSimilaritySketch& sketcher,
                                const std::uint64_t* const* rows, const std::uint64_t* counts,
                                std::size_t B, std::uint64_t* out);

}  // namespace velmora

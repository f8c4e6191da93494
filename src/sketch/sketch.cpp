// The sketcher: construction, kernel entries and batch row routines.
#include "velmora/sketch.hpp"

#include <random>
#include <stdexcept>

#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
#include "velmora/hash.hpp"

namespace velmora {

namespace {

// Reduces a set of items to a row of t 64-bit values. Tokens and strings are first hashed to
// 64-bit values, prehashed input is taken as given, and two_phase_fill turns those values into the
// row with the sketcher's round seeds. The const fill methods write into the caller's row and,
// where they hash, the caller's scratch. The sketch methods allocate the row themselves and borrow
// the sketcher's scratch when hashing needs one. The batch routines call the fills row by row,
// putting row i at out + i * t.
std::vector<std::uint64_t> draw_round_seeds(std::uint64_t t, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    // The standard fixes the output of mt19937_64, so the same t and seed give the same round
    // seeds on any platform. Changing the engine or the draw order changes the sketches.
    std::vector<std::uint64_t> seeds(2 * t);
    for (auto& s : seeds) s = engine();
    return seeds;
}

std::int32_t validated_size(std::uint64_t size) {
    // Clearing the lowest set bit leaves zero for a power of two: 16 & 15 is 0, but 12 & 11 is 8.
    // Zero would pass that test too, so it is refused separately.
    if (size == 0 || (size & (size - 1)) != 0)
        throw std::runtime_error("t must be a power of two.");
    if (size > kMaxSketchSize) throw std::runtime_error("t can not be larger than 4096.");
    return static_cast<std::int32_t>(size);
}

// Grows but never shrinks, so entries past n may be left from an earlier, longer input; callers
// write the first n and pass n on. The pointer holds until the next grow on the same scratch,
// which may reallocate.
std::uint64_t* grow(SketchScratch& scratch, std::size_t n) {
    if (scratch.hashed_values.size() < n) scratch.hashed_values.resize(n);
    return scratch.hashed_values.data();
}

void hash_byte_views(const char* const* data, const std::uint64_t* lengths, std::size_t n,
                     std::uint64_t* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = byte_string_hash(data[i], lengths[i]);
}

}  // namespace

// Members are initialised in declaration order, so t_ has to be declared before round_seeds_ for a
// bad size to be refused before 2 * size seeds are allocated. The mask works because size is a
// power of two: for 16 it is 15, and x & 15 equals x % 16.
FastSimilaritySketch::FastSimilaritySketch(std::uint64_t size, std::uint64_t seed)
    : t_(validated_size(size)), mask_(size - 1), round_seeds_(draw_round_seeds(size, seed)) {
    scratch_.hashed_values.reserve(kScratchReserve);
}

// Takes t and the seeds as they are, without the size check: t must already be a power of two,
// with the 2 * t seeds the other constructor would draw.
FastSimilaritySketch::FastSimilaritySketch(std::int32_t t,
                                           const std::vector<std::uint64_t>& round_seeds)
    : t_(t), mask_(static_cast<std::uint64_t>(t) - 1), round_seeds_(round_seeds) {
    scratch_.hashed_values.reserve(kScratchReserve);
}

// Needs no scratch, so unlike the two fills below it has no vector to grow that could throw.
void FastSimilaritySketch::fill_prehashed(const std::uint64_t* values, std::size_t n,
                                          std::uint64_t* out) const noexcept {
    // Prehashed values enter the fill as they are, so they are read in place.
    detail::two_phase_fill(values, n, t_, mask_, round_seeds_.data(), out, detail::active_ops());
}

// Const for the sketcher but not for the scratch: threads may share the sketcher as long as each
// brings its own scratch and output row.
void FastSimilaritySketch::fill_tokens_u32(const std::uint32_t* tokens, std::size_t n,
                                           std::uint64_t* out, SketchScratch& scratch) const {
    // Fetched once, so that the prehash and the fill run on the same kernel table.
    const auto& ops = detail::active_ops();
    std::uint64_t* hv = grow(scratch, n);
    ops.prehash_u32(tokens, n, hv);
    detail::two_phase_fill(hv, n, t_, mask_, round_seeds_.data(), out, ops);
}

void FastSimilaritySketch::fill_byte_views(const char* const* data, const std::uint64_t* lengths,
                                           std::size_t n, std::uint64_t* out,
                                           SketchScratch& scratch) const {
    std::uint64_t* hv = grow(scratch, n);
    hash_byte_views(data, lengths, n, hv);
    detail::two_phase_fill(hv, n, t_, mask_, round_seeds_.data(), out, detail::active_ops());
}

// Runs `fill(out, scratch)` in the sketcher's own scratch when it is free, and
// in a call-local scratch when another thread is using it, so concurrent calls
// on one sketcher never share buffers and never wait for each other.
template <class Fill>
std::vector<std::uint64_t> FastSimilaritySketch::with_scratch(Fill&& fill) {
    std::vector<std::uint64_t> out(static_cast<std::size_t>(t_));
    // The lock is held until the return, so it covers the whole fill. The fill must not come back
    // into with_scratch on the same sketcher, as try-locking a std::mutex the thread already owns
    // is undefined.
    std::unique_lock<std::mutex> lock(scratch_mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        fill(out.data(), scratch_);
    } else {
        SketchScratch local;
        fill(out.data(), local);
    }
    return out;
}

std::vector<std::uint64_t> FastSimilaritySketch::sketch_prehashed(const std::uint64_t* values,
                                                                  std::size_t n) {
    // With nothing to hash there is no scratch to borrow, so the mutex is not touched.
    std::vector<std::uint64_t> out(static_cast<std::size_t>(t_));
    fill_prehashed(values, n, out.data());
    return out;
}

std::vector<std::uint64_t> FastSimilaritySketch::sketch_tokens_u32(const std::uint32_t* tokens,
                                                                   std::size_t n) {
    return with_scratch(
        [&](std::uint64_t* out, SketchScratch& s) { fill_tokens_u32(tokens, n, out, s); });
}

std::vector<std::uint64_t> FastSimilaritySketch::sketch_token_vector_u32(
    const std::vector<std::uint32_t>& tokens) {
    return sketch_tokens_u32(tokens.data(), tokens.size());
}

std::vector<std::uint64_t> FastSimilaritySketch::sketch_byte_strings(
    const std::vector<std::string>& strings) {
    // Hashes straight from the strings, which spares building the pointer and length arrays
    // fill_byte_views would need.
    return with_scratch([&](std::uint64_t* out, SketchScratch& s) {
        const std::size_t n = strings.size();
        std::uint64_t* hv = grow(s, n);
        for (std::size_t i = 0; i < n; ++i)
            hv[i] = byte_string_hash(strings[i].data(), strings[i].size());
        detail::two_phase_fill(hv, n, t_, mask_, round_seeds_.data(), out, detail::active_ops());
    });
}

std::vector<std::uint64_t> FastSimilaritySketch::sketch_byte_views(const char* const* data,
                                                                   const std::uint64_t* lengths,
                                                                   std::size_t n) {
    return with_scratch(
        [&](std::uint64_t* out, SketchScratch& s) { fill_byte_views(data, lengths, n, out, s); });
}

const char* kernel_name() noexcept { return detail::active_ops().name; }

// ---- batch row routines ---------------------------------------------------

namespace {

SketchScratch worker_scratch() {
    SketchScratch s;
    s.hashed_values.reserve(kScratchReserve);
    return s;
}

}  // namespace

// Row i holds tokens offsets[i] up to offsets[i + 1], so offsets needs B + 1 entries and out room
// for B * t values. Offsets 0, 3, 3, 5 give rows of 3, 0 and 2 tokens; the empty row still goes
// through the fill.
void sketch_rows_u32(const FastSimilaritySketch& sketcher, const std::uint32_t* tokens,
                     const std::uint64_t* offsets, std::size_t B, std::uint64_t* out) {
    // One scratch serves all rows of the call and grows to the longest. It belongs to this call,
    // so parallel calls on one sketcher need just separate output ranges.
    SketchScratch scratch = worker_scratch();
    const std::size_t t = static_cast<std::size_t>(sketcher.t());
    for (std::size_t i = 0; i < B; ++i)
        sketcher.fill_tokens_u32(tokens + offsets[i], offsets[i + 1] - offsets[i], out + i * t,
                                 scratch);
}

void sketch_rows_u32_ptrs(const FastSimilaritySketch& sketcher, const std::uint32_t* const* rows,
                          const std::uint64_t* counts, std::size_t B, std::uint64_t* out) {
    SketchScratch scratch = worker_scratch();
    const std::size_t t = static_cast<std::size_t>(sketcher.t());
    for (std::size_t i = 0; i < B; ++i)
        sketcher.fill_tokens_u32(rows[i], counts[i], out + i * t, scratch);
}

void sketch_rows_byte_views(const FastSimilaritySketch& sketcher, const char* const* data,
                            const std::uint64_t* lengths, const std::uint64_t* offsets,
                            std::size_t B, std::uint64_t* out) {
    SketchScratch scratch = worker_scratch();
    const std::size_t t = static_cast<std::size_t>(sketcher.t());
    for (std::size_t i = 0; i < B; ++i) {
        // Offsets count strings, not bytes, so the same start applies to both data and lengths.
        const std::uint64_t a = offsets[i];
        sketcher.fill_byte_views(data + a, lengths + a, offsets[i + 1] - a, out + i * t, scratch);
    }
}

void sketch_rows_prehashed(const FastSimilaritySketch& sketcher, const std::uint64_t* values,
                           const std::uint64_t* offsets, std::size_t B, std::uint64_t* out) {
    const std::size_t t = static_cast<std::size_t>(sketcher.t());
    for (std::size_t i = 0; i < B; ++i)
        sketcher.fill_prehashed(values + offsets[i], offsets[i + 1] - offsets[i], out + i * t);
}

void sketch_rows_prehashed_ptrs(const FastSimilaritySketch& sketcher,
                                const std::uint64_t* const* rows, const std::uint64_t* counts,
                                std::size_t B, std::uint64_t* out) {
    const std::size_t t = static_cast<std::size_t>(sketcher.t());
    for (std::size_t i = 0; i < B; ++i) sketcher.fill_prehashed(rows[i], counts[i], out + i * t);
}

}  // namespace velmora

// The candidate of a phase-1 round and its placement, shared by every kernel
// form: the scalar loop, the tails of the vector loops and the vector loops'
// placement of their stored candidates all go through these functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmora/constants.hpp"
#include "velmora/hash.hpp"

namespace velmora::detail {

// The round number shifted into the slot value's round field.
constexpr std::uint64_t round_bits(std::uint64_t round) noexcept { return round << kRoundShift; }

// The candidate of hash `h` in the round whose field is `bits`. The vector
// forms compute the same expression lane by lane.
constexpr std::uint64_t candidate(std::uint64_t bits, std::uint64_t h) noexcept {
    return bits | (h & kLow52);
}

// Keeps the smaller of the candidate and its bin's slot. Branch-free: whether
// a candidate wins is close to a coin flip for sets of a few hundred values,
// which a branch would keep mispredicting. The bin is read from the
// candidate, whose low 52 bits are the hash's (mask < 2^52). Returns the
// slot's previous value.
inline std::uint64_t place_min(std::uint64_t c, std::uint64_t mask, std::uint64_t* slots) noexcept {
    const std::uint64_t b = c & mask;
    const std::uint64_t old = slots[b];
    slots[b] = c < old ? c : old;
    return old;
}

// place_min that also reports whether the bin went from EMPTY to filled (1)
// or not (0), for loops that count filled bins instead of scanning for empty
// ones. A candidate can equal EMPTY only in round 4095 of t = 4096; it then
// leaves the bin empty and is not counted.
inline std::size_t place(std::uint64_t c, std::uint64_t mask, std::uint64_t* slots) noexcept {
    const std::uint64_t old = place_min(c, mask, slots);
    return static_cast<std::size_t>((old == kEmpty) & (c != kEmpty));
}

// Places `count` stored candidates, in order. The vector loops compute
// candidates a block at a time and place them here: with kScan they find the
// bins still empty by a scan afterwards, otherwise `filled` counts the bins
// that placements fill.
template <bool kScan>
inline void place_all(const std::uint64_t* cand, std::size_t count, std::uint64_t mask,
                      std::uint64_t* slots, std::size_t& filled) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        if constexpr (kScan)
            place_min(cand[k], mask, slots);
        else
            filled += place(cand[k], mask, slots);
    }
}

// The candidates of values v[0, n) in the round with `seed` and field `bits`,
// written to out; for the values left over after a vector loop. Returns n.
inline std::size_t scalar_candidates(const std::uint64_t* v, std::size_t n, std::uint64_t seed,
                                     std::uint64_t bits, std::uint64_t* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = candidate(bits, splitmix64_step(seed ^ v[i]));
    return n;
}

}  // namespace velmora::detail

// The placement step of a phase-1 round, shared by every kernel form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmora/constants.hpp"

namespace velmora::detail {

// Offers candidate `c` to its bin; returns 1 when the bin was EMPTY and is
// now filled. Branch-free: whether a candidate wins is close to a coin flip
// for sets of a few hundred values, which a branch would keep mispredicting.
// The bin is read from the candidate, whose low 52 bits are the hash's
// (mask < 2^52). A candidate can equal EMPTY only in round 4095 of t = 4096;
// it then leaves the bin empty and is not counted.
inline std::size_t place(std::uint64_t c, std::uint64_t mask, std::uint64_t* slots) noexcept {
    const std::uint64_t b = c & mask;
    const std::uint64_t old = slots[b];
    slots[b] = c < old ? c : old;
    return static_cast<std::size_t>((old == kEmpty) & (c != kEmpty));
}

}  // namespace velmora::detail

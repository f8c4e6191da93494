// The 128-bit hash of a document's normalised text, by which the exact-duplicate
// pass of velmora_dedup groups identical documents before any is sketched.
//
// Two 64-bit halves, each the token hash (token_hash.hpp, XXH3-64) of the
// bytes with a seed of its own (kDocKeySeeds), so a collision needs both to
// collide at once. The result is (half 0, half 1). The values are fixed: tests
// depend on them (tests/dedup/engines/test_exact.py holds a Python model of
// exactly this).
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/token_hash.hpp"

namespace velmora::text {

// out[0], out[1]: the two halves of the hash of bytes [text, text + n).
inline void text_hash128(const char* text, std::size_t n, std::uint64_t out[2]) noexcept {
    out[0] = token_hash(text, n, kDocKeySeeds[0]);
    out[1] = token_hash(text, n, kDocKeySeeds[1]);
}

}  // namespace velmora::text

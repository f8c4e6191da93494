// Strict UTF-8 decoding shared by the text path and the JSON Lines screen.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::text::detail {

// Decodes the multi-byte sequence at p (p[0] >= 0x80) as Python's strict UTF-8
// decoder does: no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short. Returns its length, or 0 when it is not valid.
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t avail,
                                 std::uint32_t& cp) noexcept {
    const std::uint32_t b0 = p[0];
    auto cont = [&](std::size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return 0;
        cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const std::uint32_t b1 = p[1];
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) return 0;
        cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const std::uint32_t b1 = p[1];
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return 0;
        cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

}  // namespace velmora::text::detail

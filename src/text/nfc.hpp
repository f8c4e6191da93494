// Canonical composition (Unicode normalisation form C) for the text path.
//
// The normalising modes compose a document before they lowercase and split
// it, as the reference does with unicodedata.normalize("NFC", text): the same
// words typed with precomposed letters (U+00E9) or with combining marks
// (e + U+0301) are then the same words. Nearly every text is in NFC already,
// so the reader checks it as it goes (NfcCheck), and only a text that fails
// the check is decomposed and composed again, into a buffer. The tables come from the interpreter's
// unicodedata through gen_unicode_tables.py, as the other character tables do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/unicode_tables.hpp"

namespace velmora::text {

namespace detail {

inline std::uint16_t nfc_record(std::uint32_t cp) noexcept {
    if (cp >= 0x110000) return 0;
    const std::size_t block = kNfcStage1[cp >> kBlockShift];
    const std::uint32_t within = cp & ((1u << kBlockShift) - 1);
    return kNfcRecords[kNfcStage2[(block << kBlockShift) | within]];
}

inline unsigned combining_class(std::uint16_t record) noexcept { return record & 0xFFu; }

// Hangul vowel and trailing consonant jamo compose with the syllable or
// consonant before them by arithmetic, not through the tables.
inline bool hangul_vowel_or_trailing(std::uint32_t cp) noexcept {
    return cp - 0x1161u < 21u || cp - 0x11A8u < 27u;
}

// How many combining marks the quick check walks back over to find the
// character they sit on; a longer run is composed rather than looked at.
inline constexpr int kNfcLookBack = 32;

}  // namespace detail

// The composite of a starter and the character after it, or 0 when they do
// not compose (composition exclusions included). Hangul is arithmetic.
std::uint32_t compose_pair(std::uint32_t first, std::uint32_t second) noexcept;

// Appends the full canonical decomposition of cp (cp itself when it has none).
void append_decomposition(std::uint32_t cp, std::vector<std::uint32_t>& out);

// Composes the decomposed code points in `cps` in place: puts every run of
// combining marks in canonical order (stable, by combining class), then
// composes each mark with the last starter unless a mark between them blocks
// it. The result is shorter or as long.
void compose_decomposed(std::vector<std::uint32_t>& cps);

// NFC of any sequence of code points (lone surrogates too: they never compose).
std::vector<std::uint32_t> nfc(const std::uint32_t* cps, std::size_t n);

// The check, code point by code point, that a text is in NFC already. The
// reader calls stays() for each code point that needs a look (a combining
// mark, a character NFC never keeps, one that may compose with what precedes
// it: kNfcCheckFlag) and for no other, as every other is a starter that
// composes with nothing before it. stays() answers whether the text, in NFC up
// to cp (units [i, next)), stays so with it: cp may occur in NFC, its
// combining class is in canonical order after the one before it and, if it may
// compose with what precedes it, it does not compose with the last starter.
// `before(j, c)` must set c to the code point that ends at unit position j > 0
// and return where it starts. A false answer is not always final (a long run
// of marks is not looked through): the text is then composed, which gives the
// right text either way.
struct NfcCheck {
    // Where the last code point looked at ends, and its record: the record of
    // the code point before cp when that one needed a look, and 0 (a starter)
    // for any other, with no work for the characters that need none.
    std::size_t end = 0;
    std::uint16_t last = 0;

    template <class Before>
    bool stays(std::uint32_t cp, std::size_t i, std::size_t next, Before&& before) noexcept {
        using detail::combining_class;
        const std::uint16_t rec = detail::nfc_record(cp);
        const std::uint16_t prev_rec = i == end ? last : 0;
        end = next;
        last = rec;
        if (rec & detail::kNfcNoFlag) return false;
        if (i == 0) return true;  // nothing before it to reorder with or compose with
        const unsigned cc = combining_class(rec);
        const unsigned prev_cc = combining_class(prev_rec);
        if (cc != 0 && prev_cc > cc) return false;  // out of canonical order
        if (!(rec & detail::kNfcMaybeFlag)) return true;
        std::uint32_t c = 0;
        if (cc == 0 && !detail::hangul_vowel_or_trailing(cp)) {
            // A second character of class 0 composes only with the character
            // just before it, and each first character of such a composition
            // needs a look (kNfcCheckFlag): one that needed none is none of them.
            if (prev_rec == 0 || prev_cc != 0 || !(prev_rec & detail::kComposesFirstFlag))
                return true;
            before(i, c);
            return compose_pair(c, cp) == 0;
        }
        std::size_t j = before(i, c);
        std::uint16_t starter = prev_rec;
        if (prev_cc != 0) {
            // A mark between cp and the starter blocks it when it is of cp's
            // class or higher (the marks are in order up to here), or when cp
            // is itself a starter, which composes only with the character just
            // before it.
            if (cc == 0 || prev_cc == cc) return true;
            for (int k = 0;; ++k) {
                if (j == 0) return true;  // no starter: nothing to compose with
                if (k == detail::kNfcLookBack) return false;
                j = before(j, c);
                starter = detail::nfc_record(c);
                if (combining_class(starter) == 0) break;
            }
        } else if (starter == 0) {
            starter = detail::nfc_record(c);  // a starter that needed no look
        }
        // A starter with a decomposition is taken apart first, and its marks
        // can reorder with cp: leave that case to the full composition.
        if (starter & detail::kDecomposesFlag) return false;
        return !(starter & detail::kComposesFirstFlag) || compose_pair(c, cp) == 0;
    }
};

}  // namespace velmora::text

// Core tests of canonical composition: the composition routine on the
// examples of Unicode Standard Annex #15 and on Hangul, and the text path's
// words of a decomposed text against those of the same text precomposed.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "text/nfc.hpp"
#include "text/text.hpp"

using namespace velmora::text;

namespace {

std::vector<std::uint32_t> nfc_of(const std::vector<std::uint32_t>& cps) {
    return nfc(cps.data(), cps.size());
}

std::string word_text(Shingler& sh, const TextView& doc) {
    std::size_t offset = 0;
    CHECK(sh.normalise(doc, ShingleMode::word, offset) == DocStatus::ok);
    return std::string(sh.text(), sh.text_length());
}

}  // namespace

TEST_CASE("compose_pair knows the primary composites and none of the excluded ones") {
    CHECK(compose_pair('A', 0x30A) == 0xC5u);        // A + ring above
    CHECK(compose_pair('e', 0x301) == 0xE9u);        // e + acute
    CHECK(compose_pair(0x1EA1, 0x302) == 0x1EADu);   // a with dot below + circumflex
    CHECK(compose_pair(0x1100, 0x1161) == 0xAC00u);  // Hangul L + V
    CHECK(compose_pair(0xAC00, 0x11A8) == 0xAC01u);  // Hangul LV + T
    CHECK(compose_pair(0xAC01, 0x11A8) == 0u);       // LVT takes no second T
    CHECK(compose_pair(0xAC00, 0x11A7) == 0u);       // one before the first T
    CHECK(compose_pair(0x915, 0x93C) == 0u);         // U+0958 is a composition exclusion
    CHECK(compose_pair(0x928, 0x93C) == 0x929u);     // U+0929 is not
    CHECK(compose_pair(0x9C7, 0x9BE) == 0x9CBu);     // a second character of class 0
    CHECK(compose_pair(0x308, 0x301) == 0u);         // U+0344 is a non-starter decomposition
    CHECK(compose_pair('b', 0x30A) == 0u);
}

TEST_CASE("nfc composes the examples of the normalisation annex") {
    // Singletons decompose and never come back.
    CHECK(nfc_of({0x212B}) == std::vector<std::uint32_t>{0xC5});
    CHECK(nfc_of({0x2126}) == std::vector<std::uint32_t>{0x3A9});
    // Marks are put in canonical order, then composed where nothing blocks them.
    CHECK(nfc_of({0x1E0B, 0x323}) == (std::vector<std::uint32_t>{0x1E0D, 0x307}));
    CHECK(nfc_of({'q', 0x307, 0x323}) == (std::vector<std::uint32_t>{'q', 0x323, 0x307}));
    CHECK(nfc_of({0xE2, 0x323}) == std::vector<std::uint32_t>{0x1EAD});
    // A mark of the same class in between blocks the composition.
    CHECK(nfc_of({'a', 0x305, 0x301}) == (std::vector<std::uint32_t>{'a', 0x305, 0x301}));
    // A second character of class 0 composes only right after its starter.
    CHECK(nfc_of({0x9C7, 0x9BE}) == std::vector<std::uint32_t>{0x9CB});
    CHECK(nfc_of({0x9C7, 0x9BC, 0x9BE}) == (std::vector<std::uint32_t>{0x9C7, 0x9BC, 0x9BE}));
    // An excluded composite stays decomposed.
    CHECK(nfc_of({0x958}) == (std::vector<std::uint32_t>{0x915, 0x93C}));
    // Hangul: jamo compose into syllables, syllables stay.
    CHECK(nfc_of({0x1100, 0x1161, 0x11A8}) == std::vector<std::uint32_t>{0xAC01});
    CHECK(nfc_of({0xAC00, 0x11A8}) == std::vector<std::uint32_t>{0xAC01});
    // A text that begins with marks composes them with nothing.
    CHECK(nfc_of({0x301, 'a'}) == (std::vector<std::uint32_t>{0x301, 'a'}));
    CHECK(nfc_of({}).empty());
}

TEST_CASE("a long run of marks out of order is sorted stably by class") {
    // a, then 1000 pairs of (acute 230, grave below 220): the 220s move first in
    // their order, the first acute composes with the a, the rest stay.
    std::vector<std::uint32_t> in{'a'};
    for (int k = 0; k < 1000; ++k) {
        in.push_back(0x301);
        in.push_back(0x316);
    }
    const auto out = nfc_of(in);
    std::vector<std::uint32_t> want{0xE1};
    want.insert(want.end(), 1000, 0x316);
    want.insert(want.end(), 999, 0x301);
    CHECK(out == want);
}

TEST_CASE("word mode reads a decomposed text as its composed form") {
    Shingler sh;
    // "Élève à Noël" precomposed, decomposed, and as UCS-4 code units.
    const std::string composed = "\xC3\x89l\xC3\xA8ve \xC3\xA0 No\xC3\xABl";
    const std::string decomposed = "E\xCC\x81le\xCC\x80ve a\xCC\x80 Noe\xCC\x88l";
    const std::u32string ucs4 = U"E\u0301le\u0300ve a\u0300 Noe\u0308l";
    const std::string want = "\xC3\xA9l\xC3\xA8ve \xC3\xA0 no\xC3\xABl";
    CHECK(word_text(sh, TextView{composed.data(), composed.size(), Encoding::utf8}) == want);
    CHECK(word_text(sh, TextView{decomposed.data(), decomposed.size(), Encoding::utf8}) == want);
    CHECK(word_text(sh, TextView{ucs4.data(), ucs4.size(), Encoding::ucs4}) == want);
    // Whitespace mode keeps the text as it is.
    std::size_t offset = 0;
    CHECK(sh.normalise(TextView{decomposed.data(), decomposed.size(), Encoding::utf8},
                       ShingleMode::whitespace, offset) == DocStatus::ok);
    CHECK(std::string(sh.text(), sh.text_length()) == decomposed);
    // Invalid UTF-8 after a mark that needs composing is still refused where it is.
    const std::string bad = "e\xCC\x81 ok \xFF tail";
    CHECK(sh.normalise(TextView{bad.data(), bad.size(), Encoding::utf8}, ShingleMode::word,
                       offset) == DocStatus::invalid_utf8);
    CHECK(offset == 7u);
}

// The text path's UTF-8 reader against a plain decoder written here from the
// encoding's definition, and the four storage forms of a document against
// each other. Python only ever hands the core valid str data or whole byte
// buffers; here any byte sequence reaches the decoder directly.
//
// For arbitrary bytes split into a few documents:
// - a document the plain decoder refuses must be refused by every mode and by
//   the word count as invalid_utf8 at the same byte (the first byte of the
//   bad sequence, where Python's strict decoder puts the error);
// - a valid one must give, in every mode and for any n, the same status,
//   normalised text, shingle hashes and word count as its code points stored
//   as UCS-4 and, where they fit, as UCS-2 and Latin-1;
// - the batch word counts on two threads must name the lowest refused document
//   and otherwise equal the single-document counts.
// The same bytes read as UCS-2 units (lone surrogates included) must also give
// the same results as those units widened to UCS-4.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "text/text.hpp"

namespace {

using velmora::text::DocStatus;
using velmora::text::Encoding;
using velmora::text::ShingleMode;
using velmora::text::ShingleParams;
using velmora::text::Shingler;
using velmora::text::TextView;

constexpr std::size_t kValid = ~std::size_t{0};

// The code points of UTF-8 bytes; returns kValid or the position of the lead
// byte of the first sequence that is not a well-formed scalar value.
std::size_t plain_decode(const std::uint8_t* p, std::size_t n, std::vector<std::uint32_t>& out) {
    out.clear();
    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t b = p[i];
        std::size_t len;
        std::uint32_t cp, least;
        if (b < 0x80) {
            len = 1, cp = b, least = 0;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, least = 0x10000;
        } else {
            return i;
        }
        if (n - i < len) return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        out.push_back(cp);
        i += len;
    }
    return kValid;
}

struct Result {
    DocStatus status;
    std::size_t offset;
    std::string text;
    std::vector<std::uint64_t> hashes;
    std::size_t words;
    DocStatus count_status;

    bool operator==(const Result& o) const {
        return status == o.status && text == o.text && hashes == o.hashes && words == o.words &&
               count_status == o.count_status;
    }
};

Result run(Shingler& sh, const TextView& doc, const ShingleParams& params) {
    Result r{};
    r.status = sh.shingle(doc, params, r.offset);
    if (r.status == DocStatus::ok) {
        r.text.assign(sh.text(), sh.text_length());
        r.hashes.assign(sh.hashes(), sh.hashes() + sh.count());
    }
    std::size_t count_offset = 0;
    r.count_status = sh.count_words(doc, params.mode, r.words, count_offset);
    // The sketching pass counts the same words, and a too-short document
    // (one word short) stops before hashing.
    std::size_t words = 0, offset = 0;
    const DocStatus counted = sh.shingle(doc, params, r.words + 1, words, offset);
    FUZZ_CHECK(counted == r.status);
    if (counted == DocStatus::ok) FUZZ_CHECK(words == r.words && sh.count() == 0);
    return r;
}

template <class Unit>
std::vector<Unit> narrowed(const std::vector<std::uint32_t>& cps) {
    return std::vector<Unit>(cps.begin(), cps.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto mode = static_cast<ShingleMode>(in.ConsumeIntegralInRange<int>(0, 2));
    const ShingleParams params{in.ConsumeIntegralInRange<std::size_t>(1, 8), mode};
    const std::size_t parts = in.ConsumeIntegralInRange<std::size_t>(1, 3);
    std::vector<std::vector<std::uint8_t>> docs;
    for (std::size_t d = 0; d + 1 < parts; ++d)
        docs.push_back(
            in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64)));
    docs.push_back(in.ConsumeRemainingBytes<std::uint8_t>());

    Shingler sh, other;
    std::vector<TextView> views;
    std::size_t first_bad = kValid, first_bad_at = 0;
    std::vector<std::int64_t> single_counts;
    std::vector<std::uint32_t> cps;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        const auto& bytes = docs[d];
        const TextView utf8{bytes.data(), bytes.size(), Encoding::utf8};
        views.push_back(utf8);
        const Result got = run(sh, utf8, params);
        single_counts.push_back(static_cast<std::int64_t>(got.words));
        const std::size_t bad = plain_decode(bytes.data(), bytes.size(), cps);
        if (bad != kValid) {
            FUZZ_CHECK(got.status == DocStatus::invalid_utf8 && got.offset == bad);
            FUZZ_CHECK(got.count_status == DocStatus::invalid_utf8);
            if (first_bad == kValid) {
                first_bad = d;
                first_bad_at = bad;
            }
            continue;
        }
        // UTF-8 holds no surrogate, so nothing is refused.
        FUZZ_CHECK(got.status == DocStatus::ok && got.count_status == DocStatus::ok);
        const Result wide = run(other, TextView{cps.data(), cps.size(), Encoding::ucs4}, params);
        FUZZ_CHECK(wide == got);
        std::uint32_t top = 0;
        for (std::uint32_t c : cps) top = c > top ? c : top;
        if (top < 0x10000) {
            const auto units = narrowed<std::uint16_t>(cps);
            FUZZ_CHECK(run(other, TextView{units.data(), units.size(), Encoding::ucs2}, params) ==
                       got);
        }
        if (top < 0x100) {
            const auto units = narrowed<std::uint8_t>(cps);
            FUZZ_CHECK(run(other, TextView{units.data(), units.size(), Encoding::latin1}, params) ==
                       got);
        }
    }

    std::vector<std::int64_t> counts(views.size(), -1);
    const auto fault =
        velmora::text::word_counts(views.data(), views.size(), mode, 2, counts.data());
    if (first_bad == kValid) {
        FUZZ_CHECK(fault.status == DocStatus::ok);
        FUZZ_CHECK(counts == single_counts);
    } else {
        FUZZ_CHECK(fault.status == DocStatus::invalid_utf8 && fault.doc == first_bad &&
                   fault.offset == first_bad_at);
    }

    // The last document's bytes as UCS-2 units, surrogates and all, against
    // the same units widened: a surrogate is refused only in a whitespace token.
    const auto& raw = docs.back();
    std::vector<std::uint16_t> units(raw.size() / 2);
    for (std::size_t k = 0; k < units.size(); ++k)
        units[k] = static_cast<std::uint16_t>(raw[2 * k] | (raw[2 * k + 1] << 8));
    const std::vector<std::uint32_t> widened(units.begin(), units.end());
    const Result narrow = run(sh, TextView{units.data(), units.size(), Encoding::ucs2}, params);
    const Result wide =
        run(other, TextView{widened.data(), widened.size(), Encoding::ucs4}, params);
    FUZZ_CHECK(narrow == wide && narrow.offset == wide.offset);
    FUZZ_CHECK(narrow.count_status == DocStatus::ok);
    if (narrow.status != DocStatus::ok) {
        FUZZ_CHECK(mode == ShingleMode::whitespace &&
                   narrow.status == DocStatus::unencodable_surrogate &&
                   units[narrow.offset] >= 0xD800 && units[narrow.offset] <= 0xDFFF);
    }
    return 0;
}

// Core tests of the two passes besides deduplication: units of a document and
// their counts (lines.hpp), and the reference n-gram containment (ngrams.hpp).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "text/lines.hpp"
#include "text/ngrams.hpp"
#include "text/token_hash.hpp"

using namespace velmora::text;

namespace {

// The view only points into s, so the string must outlive each use of it.
TextView view(const std::string& s) { return TextView{s.data(), s.size(), Encoding::utf8}; }

// A fault is caught by the CHECK here, so callers can go straight to the spans. These carry
// offsets and a hash rather than pointers, which lets them outlive the local shingler.
std::vector<LineSpan> units(const std::string& doc, LineUnit unit) {
    Shingler shingler;
    std::vector<LineSpan> out;
    std::size_t offset = 0;
    CHECK(split_units(doc.data(), doc.size(), unit, shingler, out, offset) == DocStatus::ok);
    return out;
}

// Takes text already in normalised form: lower case, words joined by single spaces, no
// punctuation.
std::uint64_t text_hash(const std::string& normalised) {
    return token_hash(normalised.data(), normalised.size(), kLineHashSeed);
}

}  // namespace

TEST_CASE("lines: spans of lines and paragraphs, CRLF, and the hash of the normalised text") {
    const std::string doc = "Hello,  World\r\n\n--\nlast";
    const auto lines = units(doc, LineUnit::line);
    CHECK(lines.size() == 4);
    // "Hello," takes 6 bytes, the blanks 2 and "World" 5, so the content ends at 13. The CRLF lies
    // outside content_end but inside end, which makes 15.
    CHECK(lines[0].begin == 0 && lines[0].content_end == 13 && lines[0].end == 15);
    CHECK(lines[0].words == 2 && lines[0].hash == text_hash("hello world"));
    CHECK(lines[1].words == 0 && lines[2].words == 0);  // blank, and punctuation only
    // Without a final line break, content_end and end coincide at the document's size.
    CHECK(lines[3].begin == 19 && lines[3].content_end == 23 && lines[3].end == 23);

    const std::string paras = "\n a b\nC\r\n \t\r\n\nd\n";
    const auto p = units(paras, LineUnit::paragraph);
    CHECK(p.size() == 2);
    // the leading blank line belongs to no paragraph; the blank lines after one go with it
    CHECK(p[0].begin == 1 && p[0].content_end == 7 && p[0].end == 14);
    // The line break between "b" and "C" counts as a blank, so the paragraph hashes as one run of
    // three words.
    CHECK(p[0].words == 3 && p[0].hash == text_hash("a b c"));
    CHECK(p[1].begin == 14 && p[1].end == paras.size() && p[1].hash == text_hash("d"));

    Shingler shingler;
    std::vector<LineSpan> out;
    std::size_t offset = 0;
    const std::string bad = "ok\nb\xff";
    CHECK(split_units(bad.data(), bad.size(), LineUnit::line, shingler, out, offset) ==
          DocStatus::invalid_utf8);
    // The offset counts from the start of the document, not of the line: 3 bytes for "ok" and its
    // break, then 1 for "b".
    CHECK(offset == 4);
}

TEST_CASE("lines: distinct documents per line, and the filter with and without keep-first") {
    LineCounter counter;
    // Key 1 comes three times in this document but must add only one to its count.
    std::vector<std::uint64_t> a{1, 2, 1, 1};
    std::vector<std::uint64_t> b{2, 3};
    counter.add_document(a);
    counter.add_document(b);
    CHECK(counter.size() == 3);
    std::vector<std::uint64_t> keys(3), counts(3);
    counter.drain(keys.data(), counts.data());
    CHECK(counter.size() == 0);
    std::uint64_t sum = 0;
    // The sum does not depend on the order in which drain writes the keys. The weight of 10 sets
    // key 2 apart from the other two.
    for (std::size_t i = 0; i < 3; ++i) sum += counts[i] * (keys[i] == 2 ? 10 : 1);
    CHECK(sum == 1 + 20 + 1);  // line 1 in one document, 2 in two, 3 in one

    const std::uint64_t boiler[] = {text_hash("menu")};
    const std::string d0 = "intro\nMENU\nmenu";
    const std::string d1 = "menu\r\nbody";
    for (const bool keep_first : {false, true}) {
        LineFilter filter(boiler, 1, LineUnit::line, keep_first);
        std::string out;
        std::size_t words = 0, removed = 0, offset = 0;
        std::vector<FirstLine> firsts;
        CHECK(filter.filter(d0.data(), d0.size(), 0, out, words, removed, firsts, offset) ==
              DocStatus::ok);
        // With keep_first, the first document that holds a listed line keeps its later copy too,
        // so d0 comes back whole. Without it both copies go, and the first line keeps its own
        // break.
        CHECK(out == (keep_first ? d0 : "intro\n"));
        CHECK(removed == (keep_first ? 0u : 2u) && words == (keep_first ? 3u : 1u));
        // The first occurrence is recorded in either mode. Its span, 6 to 10, covers "MENU"
        // without the break.
        CHECK(firsts.size() == 1 && firsts[0].doc == 0 && firsts[0].begin == 6 &&
              firsts[0].end == 10);
        out.clear();
        CHECK(filter.filter(d1.data(), d1.size(), 1, out, words, removed, firsts, offset) ==
              DocStatus::ok);
        // The CRLF goes with the removed line. The removed and word counts are those of this call
        // alone, while firsts still holds just the entry from d0.
        CHECK(out == "body" && removed == 1 && words == 1 && firsts.size() == 1);
    }
}

TEST_CASE("ngrams: containment at the boundary, short items, and threads agree") {
    ReferenceIndex index(3);
    std::size_t total = 0, offset = 0;
    CHECK(index.add(view("a b c d e f g h i j"), total, offset) == DocStatus::ok);
    // Ten words give 10 - 3 + 1 = 8 trigrams.
    CHECK(total == 8);
    // Two words are fewer than n, so the item becomes one gram of both words.
    CHECK(index.add(view("X, y"), total, offset) == DocStatus::ok && total == 1);
    CHECK(index.add(view("!!"), total, offset) == DocStatus::ok && total == 0);
    // Repeats count once: the four windows are abc, bca, cab and abc again, which leaves three
    // distinct trigrams.
    CHECK(index.add(view("a b c a b c"), total, offset) == DocStatus::ok && total == 3);
    index.build();
    // The item without any words still takes a number, so the last one added is item 3.
    CHECK(index.items() == 4);
    const std::vector<std::string> docs = {
        "z A b c d e f z",  // 4 of the first item's 8 trigrams, 1 of 3 of the last
        "a b c a z",        // 1 of 8, 2 of 3
        "y x then x y",     // the short item, in order only
        "",
    };
    std::vector<TextView> views;
    for (const auto& d : docs) views.push_back(view(d));
    for (const unsigned threads : {1u, 3u}) {
        std::vector<NgramMatch> found;
        const BatchFault fault = index.match_batch(views.data(), views.size(), 0.5, threads, found);
        CHECK(fault.status == DocStatus::ok);
        CHECK(found.size() == 3);
        if (found.size() != 3) continue;
        // 4 of 8 is exactly the threshold of 0.5, which is inclusive. The same document reaches
        // only 1/3 of item 3 and so gives no second match.
        CHECK(found[0].doc == 0 && found[0].item == 0 && found[0].matched == 4);
        CHECK(found[1].doc == 1 && found[1].item == 3 && found[1].matched == 2);
        CHECK(found[2].doc == 2 && found[2].item == 1 && found[2].matched == 1);
    }
    // named strings: a view of a temporary would dangle once the array is built
    const std::string good = "a b c", bad = "a b c \xc3";
    const TextView faulty[] = {view(good), view(bad)};
    std::vector<NgramMatch> found;
    const BatchFault fault = index.match_batch(faulty, 2, 0.5, 2, found);
    // The fault names the document's place in the batch and the byte where the cut sequence
    // starts, after the 6 bytes of "a b c ".
    CHECK(fault.status == DocStatus::invalid_utf8 && fault.doc == 1 && fault.offset == 6);
    CHECK_THROWS(ReferenceIndex(0), std::invalid_argument);
}

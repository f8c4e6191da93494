// Core tests of the text path: shingle hashes against the token hash of the
// expected shingle strings, every encoding of one text, faults, and the batch
// loop's thread counts.
#include <cstdint>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "check.hpp"
#include "text/text.hpp"
#include "text/token_hash.hpp"
#include "velmora/sketch.hpp"

using namespace velmora;
using namespace velmora::text;

namespace {

// The view borrows the string's bytes. A temporary passed here lives until the end of the full
// expression, which is enough inside a single CHECK but not for a view that is stored.
TextView utf8(const std::string& s) { return TextView{s.data(), s.size(), Encoding::utf8}; }

// Any seed: the shingler hashes with the one its parameters give.
constexpr std::uint64_t kSeed = 0x0123456789ABCDEFULL;

// Builds the expected side without the shingler: each string is the UTF-8 text of one shingle,
// hashed whole. The seed must equal the one in the ShingleParams under test.
std::vector<std::uint64_t> hashes_of(const std::vector<std::string>& shingles,
                                     std::uint64_t seed = kSeed) {
    std::vector<std::uint64_t> h;
    for (const auto& s : shingles) h.push_back(token_hash(s.data(), s.size(), seed));
    return h;
}

std::vector<std::uint64_t> shingled(Shingler& sh, const TextView& doc, std::size_t n,
                                    ShingleMode mode) {
    std::size_t offset = 0;
    const DocStatus s = sh.shingle(doc, ShingleParams{n, mode, kSeed}, offset);
    CHECK(s == DocStatus::ok);
    // The hashes are copied out because the same Shingler goes on to other texts while earlier
    // results are still being compared.
    return std::vector<std::uint64_t>(sh.hashes(), sh.hashes() + sh.count());
}

}  // namespace

TEST_CASE("shingle hashes are the token hash of the joined units") {
    Shingler sh;
    // Word lengths give shingles of every length modulo 8, so every tail form.
    const std::string doc = "The  QUICK, brown_fox!\tjumps over\nlazy  dogs1234567 x";
    // Nine words taken two at a time give eight shingles. The underscore separates words just as
    // blanks and punctuation do, while digits stay joined to letters.
    CHECK(shingled(sh, utf8(doc), 2, ShingleMode::word) ==
          hashes_of({"the quick", "quick brown", "brown fox", "fox jumps", "jumps over",
                     "over lazy", "lazy dogs1234567", "dogs1234567 x"}));
    // text() holds the normalised form of the last document shingled, so this has to come before
    // the next call on sh.
    CHECK(std::string(sh.text(), sh.text_length()) ==
          "the quick brown fox jumps over lazy dogs1234567 x");
    // The text becomes "ab c", where the comma and blank together make one space, and the closing
    // "!" leaves none. Four characters then give three pairs.
    CHECK(shingled(sh, utf8("Ab, C!"), 2, ShingleMode::character) == hashes_of({"ab", "b ", " c"}));
    // Only blanks separate units in this mode, so case and punctuation stay. Blanks at either end
    // add no unit.
    CHECK(shingled(sh, utf8(" Keep CASE,  and\tpunct. "), 2, ShingleMode::whitespace) ==
          hashes_of({"Keep CASE,", "CASE, and", "and punct."}));
    // Fewer units than n: one shingle of all; none: no shingle.
    CHECK(shingled(sh, utf8("two words"), 5, ShingleMode::word) == hashes_of({"two words"}));
    CHECK(shingled(sh, utf8(" -- __ "), 5, ShingleMode::word).empty());
    CHECK(shingled(sh, utf8(""), 1, ShingleMode::character).empty());
}

TEST_CASE("every encoding of a text gives the same shingles") {
    Shingler sh;
    // "Größe ÉTÉ" with the Latin-1 letters; then with a Greek and an astral letter.
    const std::string latin_utf8 =
        "Gr\xc3\xb6\xc3\x9f"
        "e \xc3\x89T\xc3\x89";
    const std::vector<std::uint8_t> latin1 = {'G', 'r', 0xF6, 0xDF, 'e', ' ', 0xC9, 'T', 0xC9};
    // Latin-1 byte values equal their code points, so widening each element gives the same text in
    // UCS-2 and UCS-4. The size in a TextView counts these elements, not bytes.
    const std::vector<std::uint16_t> ucs2(latin1.begin(), latin1.end());
    const std::vector<std::uint32_t> ucs4(latin1.begin(), latin1.end());
    const auto want =
        hashes_of({"gr\xc3\xb6\xc3\x9f"
                   "e \xc3\xa9t\xc3\xa9"});
    for (auto mode : {ShingleMode::word, ShingleMode::character}) {
        // In word mode the two words are fewer than three and give one shingle. In character mode
        // the nine characters give seven.
        const auto ref = shingled(sh, utf8(latin_utf8), 3, mode);
        CHECK(shingled(sh, TextView{latin1.data(), latin1.size(), Encoding::latin1}, 3, mode) ==
              ref);
        CHECK(shingled(sh, TextView{ucs2.data(), ucs2.size(), Encoding::ucs2}, 3, mode) == ref);
        CHECK(shingled(sh, TextView{ucs4.data(), ucs4.size(), Encoding::ucs4}, 3, mode) == ref);
    }
    // The loop above only compares the encodings with one another; this ties them to known text.
    // The hash covers the lowercased text in UTF-8, whatever the input encoding was.
    CHECK(shingled(sh, utf8(latin_utf8), 5, ShingleMode::word) == want);
    const std::vector<std::uint32_t> astral = {0x1D400, 0x3A9, 0x20,
                                               0x10400};  // bold A, Omega, Deseret
    // Omega lowercases to U+03C9 and U+10400 to U+10428, while the bold A has no lowercase form
    // and stays. Both astral letters take four bytes in UTF-8.
    CHECK(shingled(sh, TextView{astral.data(), astral.size(), Encoding::ucs4}, 5,
                   ShingleMode::word) == hashes_of({"\xf0\x9d\x90\x80\xcf\x89 \xf0\x90\x90\xa8"}));
}

TEST_CASE("faults") {
    Shingler sh;
    // Starts at a value none of the cases expects, so an offset that is not written shows up.
    std::size_t offset = 99;
    const ShingleParams word{5, ShingleMode::word};
    // These bytes would encode the surrogate U+D800, which strict UTF-8 forbids.
    CHECK(sh.shingle(utf8("ok \xed\xa0\x80"), word, offset) == DocStatus::invalid_utf8);
    CHECK(offset == 3);
    CHECK(sh.shingle(utf8("ab\xe2\x82"), word, offset) == DocStatus::invalid_utf8);
    // The offset is that of the lead byte of the cut sequence, not the end of the input.
    CHECK(offset == 2);
    CHECK(sh.shingle(utf8("\xc0\xaf"), word, offset) == DocStatus::invalid_utf8);  // overlong
    // Would decode to U+110000, one above the last code point.
    CHECK(sh.shingle(utf8("\xf4\x90\x80\x80"), word, offset) == DocStatus::invalid_utf8);
    const std::vector<std::uint16_t> lone = {'a', 0xD800, 'b', ' ', 'c'};
    const TextView lone_view{lone.data(), lone.size(), Encoding::ucs2};
    // Whitespace mode keeps the text as it is and must write it as UTF-8, which has no form for a
    // lone surrogate. The offset is in code units of the input.
    CHECK(sh.shingle(lone_view, ShingleParams{5, ShingleMode::whitespace}, offset) ==
          DocStatus::unencodable_surrogate);
    CHECK(offset == 1);
    // In word mode the surrogate is no letter, so it merely separates "a" from "b" and never has
    // to be encoded.
    CHECK(shingled(sh, lone_view, 5, ShingleMode::word) == hashes_of({"a b c"}));
    std::size_t count = 0;
    // Counting writes no text, so the same input passes in whitespace mode: the surrogate stays
    // inside the first of two tokens.
    CHECK(sh.count_words(lone_view, ShingleMode::whitespace, count, offset) == DocStatus::ok);
    CHECK(count == 2);
}

TEST_CASE("U+0130 and the final sigma lowercase as str.lower() writes them") {
    Shingler sh;
    // U+0130 is i + U+0307, and U+0307 is no letter: the word splits.
    CHECK(shingled(sh, utf8("\xc4\xb0stanbul"), 5, ShingleMode::word) == hashes_of({"i stanbul"}));
    // U+03A3 is final (U+03C2) after a cased letter with none after it,
    // skipping case-ignorable characters (here ' and U+0301) on both sides.
    const std::string sigma = "\xce\xa3", small = "\xcf\x83", final_ = "\xcf\x82";
    CHECK(shingled(sh, utf8("A" + sigma), 5, ShingleMode::word) == hashes_of({"a" + final_}));
    // The B that follows is cased, so the sigma is not at the end of its word.
    CHECK(shingled(sh, utf8("A" + sigma + "B"), 5, ShingleMode::word) ==
          hashes_of({"a" + small + "b"}));
    // With no cased letter before it, a sigma standing alone keeps the small form.
    CHECK(shingled(sh, utf8(sigma), 5, ShingleMode::word) == hashes_of({small}));
    // The search for cased letters runs over the original text: it passes the apostrophe back to A
    // and the full stop on to b, so the sigma is not final. That both characters also split words
    // does not matter to it.
    CHECK(shingled(sh, utf8("A'" + sigma + ".b"), 5, ShingleMode::word) ==
          hashes_of({"a " + small + " b"}));
    // The accent is skipped and the blank after it is not cased, so the sigma is final. The accent
    // itself then acts as a separator.
    CHECK(shingled(sh, utf8("A" + sigma + "\xcc\x81 x"), 5, ShingleMode::word) ==
          hashes_of({"a" + final_ + " x"}));
    const std::vector<std::uint16_t> ucs2 = {'A', 0x3A3, 0x3A3};
    // The first sigma is followed by a cased letter, the second sigma, so only the last one is
    // final.
    CHECK(shingled(sh, TextView{ucs2.data(), ucs2.size(), Encoding::ucs2}, 5, ShingleMode::word) ==
          hashes_of({"a" + small + final_}));
    // Each U+0130 is a letter and a separator: in character mode a run of
    // them makes two units per code point.
    std::string dotted;
    for (int k = 0; k < 200; ++k) dotted += "\xc4\xb0";
    const auto units = shingled(sh, utf8(dotted), 1, ShingleMode::character);
    // 200 letters with 199 separators between them make 399 units, as the last separator is not
    // kept. The output thus has nearly twice as many units as the input has code points, which any
    // buffer sized from the input must allow for.
    CHECK(units.size() == 399 && units[0] == hashes_of({"i"})[0] &&
          units[1] == hashes_of({" "})[0]);
    CHECK(sh.text_length() == 399);
    // Whitespace shingles keep the text as it is.
    CHECK(shingled(sh, utf8("A" + sigma), 5, ShingleMode::whitespace) == hashes_of({"A" + sigma}));
}

TEST_CASE("batch results do not depend on the thread count; the lowest fault wins") {
    std::vector<std::string> docs;
    // The run of x varies from 0 to 36, so the documents differ in length as well as in number.
    for (int i = 0; i < 400; ++i)
        docs.push_back("document " + std::to_string(i) + std::string(i % 37, 'x') +
                       " shared words");
    // One document without any units, placed among ordinary ones, to test its has flag.
    docs[17] = "";
    std::vector<TextView> views;
    for (const auto& d : docs) views.push_back(utf8(d));
    FastSimilaritySketch sk(64, 5);
    const std::size_t B = views.size();
    std::vector<std::uint64_t> one(B * 64), two(B * 64);
    std::vector<std::uint8_t> has1(B), has2(B);
    // The sketcher was made with seed 5, and the shingle seed is derived from that same number.
    // The expected row 3 below needs both to match.
    const ShingleParams params{3, ShingleMode::word, shingle_hash_seed(5)};
    CHECK(sketch_texts(sk, views.data(), B, params, 1, one.data(), has1.data()).status ==
          DocStatus::ok);
    CHECK(sketch_texts(sk, views.data(), B, params, 2, two.data(), has2.data()).status ==
          DocStatus::ok);
    CHECK(one == two && has1 == has2);
    CHECK(has1[17] == 0 && has1[16] == 1);
    // Row 3 against the sketcher on the expected shingles.
    const auto row3_values =
        hashes_of({"document 3xxx shared", "3xxx shared words"}, shingle_hash_seed(5));
    const auto row3 = sk.sketch_prehashed(row3_values.data(), row3_values.size());
    CHECK(std::vector<std::uint64_t>(one.begin() + 3 * 64, one.begin() + 4 * 64) == row3);

    // A named string, because the views stored below point into it during later calls.
    const std::string bad = "\xff";
    views[250] = utf8(bad);
    views[120] = utf8(bad);
    // Repeated because thread timing varies: a worker may reach document 250 before another
    // reaches 120, yet 120 has to be reported each time.
    for (int rep = 0; rep < 5; ++rep) {
        const BatchFault f = sketch_texts(sk, views.data(), B, params, 2, two.data(), has2.data());
        CHECK(f.status == DocStatus::invalid_utf8 && f.doc == 120 && f.offset == 0);
    }
}

#if defined(__linux__)
TEST_CASE("automatic thread counts take the cores of the affinity mask") {
    cpu_set_t mask;
    CHECK(sched_getaffinity(0, sizeof(mask), &mask) == 0);
    // The expected number comes from the mask and not from the machine, since a process may be
    // confined to fewer cores than exist.
    CHECK(usable_cores() == static_cast<unsigned>(CPU_COUNT(&mask)));
    // Down to one of the cores: one worker for a batch of many documents.
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    CHECK(sched_setaffinity(0, sizeof(one), &one) == 0);
    // Both values are taken while the thread is confined to one core, but checked only after the
    // mask is restored, so a failed check cannot leave later tests confined. A first argument of 0
    // asks for an automatic count.
    const unsigned cores = usable_cores();
    const unsigned workers = worker_count(0, 1000);
    CHECK(sched_setaffinity(0, sizeof(mask), &mask) == 0);
    CHECK(cores == 1 && workers == 1);
    // An explicit count is used even above the number of cores, but is capped at the number of
    // documents: 3 workers for 2 documents become 2.
    CHECK(worker_count(3, 1000) == 3 && worker_count(3, 2) == 2);
}
#endif

TEST_CASE("the sketching pass counts the words of count_words and skips too-short documents") {
    // Word counts differ per mode: "a-b-c" is three words but one token, and
    // U+0130 lowercases to i + U+0307, which splits a word.
    const std::vector<std::string> docs = {"",
                                           " -- ",
                                           "a-b-c",
                                           "one two three four",
                                           "\xc4\xb0STANBUL x",
                                           "Gr\xc3\xb6\xc3\x9f"
                                           "e d"};
    std::vector<TextView> views;
    for (const auto& d : docs) views.push_back(utf8(d));
    const std::size_t B = views.size();
    FastSimilaritySketch sk(16, 9);
    for (ShingleMode mode : {ShingleMode::word, ShingleMode::character, ShingleMode::whitespace}) {
        const ShingleParams params{2, mode};
        std::vector<std::int64_t> counts(B);
        CHECK(word_counts(views.data(), B, mode, 1, counts.data()).status == DocStatus::ok);
        Shingler sh;
        for (std::size_t i = 0; i < B; ++i) {
            std::size_t words = 0, offset = 0;
            // A minimum of 0 words rules out no document, so the word count must come back for
            // each one, including those without words.
            CHECK(sh.shingle(views[i], params, 0, words, offset) == DocStatus::ok);
            CHECK(static_cast<std::int64_t>(words) == counts[i]);
        }
        std::vector<std::uint64_t> plain(B * 16), ruled(B * 16), empty(16);
        std::vector<std::uint8_t> has(B), has_ruled(B), too_short(B);
        CHECK(sketch_texts(sk, views.data(), B, params, 1, plain.data(), has.data()).status ==
              DocStatus::ok);
        // The 3 is the minimum number of words and the 2 the thread count. "a-b-c" sits right on
        // the limit in word mode and is sketched, but in whitespace mode it is one token and is
        // skipped.
        CHECK(sketch_texts(sk, views.data(), B, params, 3, 2, ruled.data(), has_ruled.data(),
                           too_short.data())
                  .status == DocStatus::ok);
        // The sketch of an empty set is what the row of a skipped document must hold.
        sk.fill_prehashed(nullptr, 0, empty.data());
        for (std::size_t i = 0; i < B; ++i) {
            const bool is_short = counts[i] < 3;
            CHECK(too_short[i] == is_short);
            // A skipped document reports no shingles even where it has some: "a-b-c" in whitespace
            // mode has one in the plain pass.
            CHECK(has_ruled[i] == (is_short ? 0 : has[i]));
            const auto row = [&](const std::vector<std::uint64_t>& v) {
                return std::vector<std::uint64_t>(v.begin() + i * 16, v.begin() + (i + 1) * 16);
            };
            // The minimum must not alter the documents that meet it: their rows equal those of the
            // pass without it.
            CHECK(row(ruled) == (is_short ? empty : row(plain)));
        }
    }
}

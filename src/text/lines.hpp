// Boilerplate lines: the lines (or paragraphs) of a corpus that many documents
// share, counted in one pass over the corpus and cut out in a second.
//
// Pure C++ over UTF-8 documents; velmora_dedup.lines drives it through the
// binding in src/dedup_native/lines_py.cpp. A line is compared by the hash of
// its word-mode normalised text (lowercase letters and digits, words joined by
// one space: the text a word shingle is cut from), so case, punctuation,
// spacing and a CRLF ending make no difference, and a line without a word
// (blank, or only punctuation) is never counted and never removed.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace velmora::text {

enum class LineUnit : std::uint8_t {
    line,       // each line, its break (LF or CRLF) included
    paragraph,  // each run of non-blank lines, with the blank lines after it
};

// One unit of a document: the bytes [begin, end) of the document that go when
// it is removed, the bytes [begin, content_end) that hold its text, its word
// count and, when it has a word, the hash of its normalised text.
struct LineSpan {
    std::size_t begin;
    std::size_t content_end;
    std::size_t end;
    std::size_t words;
    std::uint64_t hash;
};

// The units of a UTF-8 document in order. Refuses invalid UTF-8 (offset: the
// bad byte's position in the document); `out` is then incomplete.
DocStatus split_units(const char* data, std::size_t n, LineUnit unit, Shingler& shingler,
                      std::vector<LineSpan>& out, std::size_t& offset);

// Distinct documents per line hash. A document adds each distinct hash once,
// so a line repeated inside one document counts once.
//
// State: one slot of 16 bytes (hash, count) per distinct line in a flat hash
// table whose load stays between 7/16 and 7/8, plus a byte of metadata per
// slot: 18 to 37 bytes a line. kBytesPerLine is the upper bound the caller
// budgets with, and drain() hands the table out so that a caller past its
// memory limit can move it to disk and start again.
class LineCounter {
public:
    static constexpr std::size_t kBytesPerLine = 40;

    // Counts the distinct hashes of one document; sorts `hashes` in place.
    void add_document(std::vector<std::uint64_t>& hashes);
    std::size_t size() const noexcept { return counts_.size(); }
    // Writes the table's size() entries (in no particular order) and empties it.
    void drain(std::uint64_t* keys, std::uint64_t* counts);

private:
    boost::unordered_flat_map<std::uint64_t, std::uint64_t> counts_;
};

// What the second pass reports about one boilerplate line the first time it
// meets it: the document (its number in the corpus) and the bytes of its text.
struct FirstLine {
    std::uint64_t hash;
    std::uint64_t doc;
    std::size_t begin;
    std::size_t end;
};

// Cuts the boilerplate units out of documents, in corpus order.
class LineFilter {
public:
    // `keep_first`: the first document holding a boilerplate line keeps every
    // copy of it; the others still lose theirs.
    LineFilter(const std::uint64_t* boilerplate, std::size_t count, LineUnit unit, bool keep_first);

    // Appends document `doc` (numbered in corpus order, ascending from call
    // to call) without its boilerplate units to `out`. `words` receives the
    // words left, `removed` the units cut; the first meeting of each
    // boilerplate line is appended to `firsts`.
    DocStatus filter(const char* data, std::size_t n, std::uint64_t doc, std::string& out,
                     std::size_t& words, std::size_t& removed, std::vector<FirstLine>& firsts,
                     std::size_t& offset);

private:
    // boilerplate hash -> number of the first document met holding it, or
    // kUnseen before that
    boost::unordered_flat_map<std::uint64_t, std::uint64_t> first_holder_;
    LineUnit unit_;
    bool keep_first_;
    Shingler shingler_;
    std::vector<LineSpan> spans_;
};

}  // namespace velmora::text

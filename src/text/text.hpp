// The text path of velmora_dedup: documents to shingle hashes to sketches.
//
// Pure C++; the binding in src/dedup_native turns Python's str objects, Arrow
// buffers and byte buffers into TextView arrays and releases the interpreter
// lock around the batch calls. The result must equal the pure-Python reference
// (velmora_dedup.text) byte for byte, so normalising follows Python's own
// str.lower(), str.isalnum() and str.isspace() through generated tables, final
// sigma included, on the text composed first as unicodedata.normalize("NFC")
// composes it (nfc.hpp). Whitespace mode takes the text as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "velmora/sketch.hpp"

namespace velmora::text {

enum class ShingleMode : std::uint8_t {
    word,        // word n-grams of the normalised text, words joined by one space
    character,   // n-grams of the normalised text's code points, spaces included
    whitespace,  // n-grams of the whitespace-separated tokens, text as it is
};

// How a document's code units are stored: UTF-8 bytes, or the three fixed
// widths of CPython's str (one byte per character up to U+00FF, two, four).
enum class Encoding : std::uint8_t { utf8, latin1, ucs2, ucs4 };

struct TextView {
    const void* data;
    std::size_t length;  // in code units of the encoding
    Encoding encoding;
};

struct ShingleParams {
    std::size_t ngram = 5;
    ShingleMode mode = ShingleMode::word;
    // Seed of the token hash (token_hash.hpp) of every shingle; sketches take
    // shingle_hash_seed() of the sketch seed.
    std::uint64_t hash_seed = 0;
};

// What became of one document.
enum class DocStatus : std::uint8_t {
    ok,
    invalid_utf8,           // offset: first byte of the bad sequence
    unencodable_surrogate,  // offset: code unit of a lone surrogate kept in a token
};

// The first refused document of a batch (lowest index), or status ok.
struct BatchFault {
    DocStatus status = DocStatus::ok;
    std::size_t doc = 0;
    std::size_t offset = 0;
};

// One worker's buffers: the normalised text, where each unit starts in it,
// and the shingle hashes. They only grow, so a worker allocates a few times
// per batch, not per document.
class Shingler {
public:
    // Normalises `doc` and hashes every shingle window into hashes(), count()
    // of them; a repeated shingle is hashed again rather than looked up, as
    // repeats do not change a sketch. On any status other than ok the hashes
    // are meaningless and `offset` receives the refused code unit's position.
    DocStatus shingle(const TextView& doc, const ShingleParams& params, std::size_t& offset);

    // As shingle(), also counting the document's words in the same pass over
    // its text (the count of count_words, unless a whitespace-mode document
    // is refused for a lone surrogate). A document of fewer than `min_words`
    // words stops before hashing: its count() is 0.
    DocStatus shingle(const TextView& doc, const ShingleParams& params, std::size_t min_words,
                      std::size_t& words, std::size_t& offset);

    // Only the normalised text of `doc` (text(), text_length()), as shingle()
    // builds it, without shingling. Never refuses a lone surrogate: in
    // whitespace mode one is written as its three-byte generalised UTF-8 form
    // (Python's "surrogatepass"), so every str has a text to hash.
    DocStatus normalise(const TextView& doc, ShingleMode mode, std::size_t& offset);

    // Words of the normalised text (word mode: a letter of a script written
    // without spaces is a word by itself), runs of letters and digits
    // (character mode) or whitespace tokens.
    DocStatus count_words(const TextView& doc, ShingleMode mode, std::size_t& count,
                          std::size_t& offset);

    const std::uint64_t* hashes() const noexcept { return hashes_.get(); }
    std::size_t count() const noexcept { return count_; }
    // The normalised text of the last shingled document, units joined as the
    // shingles join them (for tests).
    const char* text() const noexcept { return text_.get(); }
    std::size_t text_length() const noexcept { return text_length_; }

private:
    void reserve(std::size_t text_bytes, std::size_t units);
    // Runs sink over the code points of doc, composed (NFC) first when the
    // sink normalises and doc is not in NFC already; reserves the buffers
    // for the text it reads.
    template <class Sink>
    DocStatus read(const TextView& doc, std::size_t units_per_code_unit, Sink& sink,
                   std::size_t& offset);

    std::unique_ptr<char[]> text_;
    std::unique_ptr<std::size_t[]> starts_;
    std::unique_ptr<std::uint64_t[]> hashes_;
    std::vector<std::uint32_t> composed_;  // a text that was not in NFC, composed
    std::size_t text_capacity_ = 0;
    std::size_t unit_capacity_ = 0;
    std::size_t text_length_ = 0;
    std::size_t count_ = 0;
};

// The cores this process may run on (its affinity mask where there is one).
unsigned usable_cores() noexcept;

// Worker threads for `requested` (0: one per usable core), never more than
// there are documents to share out.
unsigned worker_count(unsigned requested, std::size_t docs) noexcept;

// Sketches B documents into out (B rows of sketcher.t() words). has_shingles[i]
// is 1 unless the document has no shingle (its row is then the empty-set
// sketch). Any refused document makes the whole batch fail: the lowest such
// index is returned, and the outputs are then incomplete.
BatchFault sketch_texts(const FastSimilaritySketch& sketcher, const TextView* docs, std::size_t B,
                        const ShingleParams& params, unsigned num_threads, std::uint64_t* out,
                        std::uint8_t* has_shingles);

// sketch_texts with the too-short rule decided in the same pass:
// too_short[i] is 1 when document i has fewer than `min_words` words or no
// word at all (the words of word_counts). A too-short document is neither
// shingled nor sketched: its row is the empty-set sketch and has_shingles[i]
// is 0. A lone surrogate in a whitespace token refuses only a document that
// is not too short, as a too-short one is never shingled. too_short may be
// null (min_words 0 is then exactly the sketch_texts above).
BatchFault sketch_texts(const FastSimilaritySketch& sketcher, const TextView* docs, std::size_t B,
                        const ShingleParams& params, std::size_t min_words, unsigned num_threads,
                        std::uint64_t* out, std::uint8_t* has_shingles, std::uint8_t* too_short);

// Word counts of B documents (see Shingler::count_words), with the same
// fault rule as sketch_texts.
BatchFault word_counts(const TextView* docs, std::size_t B, ShingleMode mode, unsigned num_threads,
                       std::int64_t* counts);

// The 128-bit hash (text_hash.hpp) of each document's normalised text, as
// Shingler::normalise() gives it: out[2 * i], out[2 * i + 1]. Only invalid
// UTF-8 is refused, with the same fault rule as sketch_texts.
BatchFault text_hashes(const TextView* docs, std::size_t B, ShingleMode mode, unsigned num_threads,
                       std::uint64_t* out);

// The Unicode version of the tables (that of the Python that generated them).
const char* unicode_version() noexcept;

}  // namespace velmora::text

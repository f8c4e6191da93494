// Contamination: which documents of a corpus hold a large part of some
// reference item's word n-grams (a benchmark question, a test passage).
//
// Pure C++ over UTF-8 text; velmora_dedup.decontaminate drives it through the
// binding in src/dedup_native/ngrams_py.cpp. N-grams are those of the word
// shingles (the word-mode normalised text, n words joined by one space, hashed
// to 64 bits by the token hash of token_hash.hpp), so a reference item and a
// document match whatever their case, punctuation and spacing.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "text/text.hpp"

namespace velmora::text {

// One contaminated (document, item) pair: `matched` of the item's distinct
// n-grams occur in the document.
struct NgramMatch {
    std::size_t doc;
    std::uint32_t item;
    std::uint32_t matched;
};

// The reference items' n-grams, hash -> the items holding it, built once and
// then only read (match_batch shares it between threads).
class ReferenceIndex {
public:
    explicit ReferenceIndex(std::size_t ngram);

    // Adds the next item; `total` receives its number of distinct n-grams. An
    // item of fewer than ngram words (but one at least) is one n-gram of all
    // its words; an item without a word has none and never matches.
    DocStatus add(const TextView& item, std::size_t& total, std::size_t& offset);
    // Ends adding: must come before match_batch.
    void build();

    std::size_t items() const noexcept { return totals_.size(); }
    std::size_t ngrams() const noexcept { return ranges_.size(); }
    std::size_t ngram() const noexcept { return n_; }

    // The pairs of B documents (doc = index_base + i) in which matched/total
    // of the item reaches min_overlap, by document then item. A refused
    // document (invalid UTF-8) stops the batch: the lowest such is returned.
    BatchFault match_batch(const TextView* docs, std::size_t B, double min_overlap,
                           unsigned num_threads, std::vector<NgramMatch>& out) const;

private:
    struct Scratch;
    DocStatus match(const TextView& doc, std::size_t doc_number, double min_overlap, Scratch& s,
                    std::vector<NgramMatch>& out, std::size_t& offset) const;

    std::size_t n_;
    bool built_ = false;
    Shingler shingler_;  // for add()
    std::vector<std::size_t> starts_;
    std::vector<std::uint64_t> hashes_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pending_;  // (hash, item) until build()
    std::vector<std::uint32_t> totals_;
    std::vector<std::size_t> short_lengths_;  // word counts under n of some item, ascending
    // hash -> [first, last) in item_lists_
    boost::unordered_flat_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> ranges_;
    std::vector<std::uint32_t> item_lists_;
};

}  // namespace velmora::text

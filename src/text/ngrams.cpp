// The reference n-gram index and the containment count of corpus documents.
#include "text/ngrams.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "text/token_hash.hpp"

namespace velmora::text {

namespace {

constexpr ShingleParams kWholeText{std::numeric_limits<std::size_t>::max(), ShingleMode::word};

// Normalises `doc` into the shingler's text and finds where each word starts
// (words are joined by exactly one space there).
DocStatus normalise(const TextView& doc, Shingler& shingler, std::vector<std::size_t>& starts,
                    std::size_t& offset) {
    std::size_t words = 0;
    starts.clear();
    // A min_words no document reaches spares hashing the whole text; the
    // normalised text is there either way.
    const DocStatus s =
        shingler.shingle(doc, kWholeText, std::numeric_limits<std::size_t>::max(), words, offset);
    if (s != DocStatus::ok || words == 0) return s;
    const char* text = shingler.text();
    const std::size_t len = shingler.text_length();
    starts.push_back(0);
    for (std::size_t i = 0; i < len; ++i)
        if (text[i] == ' ') starts.push_back(i + 1);
    return s;
}

// Appends the hash of every window of k words: the token hash, with the seed
// of n-grams, of the bytes from a word's start to the end of the k-th word.
void window_hashes(const Shingler& shingler, const std::vector<std::size_t>& starts, std::size_t k,
                   std::vector<std::uint64_t>& out) {
    const std::size_t words = starts.size();
    if (k == 0 || words < k) return;
    const char* text = shingler.text();
    const std::size_t len = shingler.text_length();
    for (std::size_t i = 0; i + k <= words; ++i) {
        const std::size_t end = i + k < words ? starts[i + k] - 1 : len;
        out.push_back(token_hash(text + starts[i], end - starts[i], kNgramHashSeed));
    }
}

}  // namespace

struct ReferenceIndex::Scratch {
    Shingler shingler;
    std::vector<std::size_t> starts;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> counts;  // per item, zero between documents
    std::vector<std::uint32_t> touched;
};

ReferenceIndex::ReferenceIndex(std::size_t ngram) : n_(ngram) {
    if (ngram == 0) throw std::invalid_argument("ngram must be at least 1");
}

DocStatus ReferenceIndex::add(const TextView& item, std::size_t& total, std::size_t& offset) {
    if (built_) throw std::logic_error("ReferenceIndex::add after build");
    if (totals_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("too many reference items");
    total = 0;
    const DocStatus s = normalise(item, shingler_, starts_, offset);
    if (s != DocStatus::ok) return s;
    const std::size_t words = starts_.size();
    const std::size_t k = std::min(words, n_);
    hashes_.clear();
    window_hashes(shingler_, starts_, k, hashes_);
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
    const auto number = static_cast<std::uint32_t>(totals_.size());
    for (const std::uint64_t h : hashes_) pending_.emplace_back(h, number);
    total = hashes_.size();
    totals_.push_back(static_cast<std::uint32_t>(total));
    if (k != 0 && k < n_ && !std::binary_search(short_lengths_.begin(), short_lengths_.end(), k))
        short_lengths_.insert(std::lower_bound(short_lengths_.begin(), short_lengths_.end(), k), k);
    return s;
}

void ReferenceIndex::build() {
    if (built_) return;
    std::sort(pending_.begin(), pending_.end());
    item_lists_.reserve(pending_.size());
    for (std::size_t i = 0; i < pending_.size();) {
        const std::uint64_t h = pending_[i].first;
        const auto first = static_cast<std::uint32_t>(item_lists_.size());
        for (; i < pending_.size() && pending_[i].first == h; ++i)
            item_lists_.push_back(pending_[i].second);
        ranges_.emplace(h, std::make_pair(first, static_cast<std::uint32_t>(item_lists_.size())));
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(pending_);
    built_ = true;
}

DocStatus ReferenceIndex::match(const TextView& doc, std::size_t doc_number, double min_overlap,
                                Scratch& s, std::vector<NgramMatch>& out,
                                std::size_t& offset) const {
    const DocStatus status = normalise(doc, s.shingler, s.starts, offset);
    if (status != DocStatus::ok || s.starts.empty()) return status;
    s.hashes.clear();
    window_hashes(s.shingler, s.starts, n_, s.hashes);
    for (const std::size_t k : short_lengths_) window_hashes(s.shingler, s.starts, k, s.hashes);
    // An item counts each of its n-grams once, however often the document repeats it.
    std::sort(s.hashes.begin(), s.hashes.end());
    const auto last = std::unique(s.hashes.begin(), s.hashes.end());
    for (auto it = s.hashes.begin(); it != last; ++it) {
        const auto found = ranges_.find(*it);
        if (found == ranges_.end()) continue;
        for (std::uint32_t j = found->second.first; j < found->second.second; ++j) {
            const std::uint32_t item = item_lists_[j];
            if (s.counts[item]++ == 0) s.touched.push_back(item);
        }
    }
    std::sort(s.touched.begin(), s.touched.end());
    for (const std::uint32_t item : s.touched) {
        const std::uint32_t matched = s.counts[item];
        // The same division as the Python side's matched / total, so the
        // boundary is decided identically.
        if (static_cast<double>(matched) / static_cast<double>(totals_[item]) >= min_overlap)
            out.push_back(NgramMatch{doc_number, item, matched});
        s.counts[item] = 0;
    }
    s.touched.clear();
    return status;
}

BatchFault ReferenceIndex::match_batch(const TextView* docs, std::size_t B, double min_overlap,
                                       unsigned num_threads, std::vector<NgramMatch>& out) const {
    if (!built_) throw std::logic_error("ReferenceIndex::match_batch before build");
    const unsigned workers = worker_count(num_threads, B);
    // Contiguous ranges, one per worker, so the pairs come out in document
    // order by concatenating the workers' lists.
    std::vector<std::vector<NgramMatch>> found(workers);
    std::vector<BatchFault> faults(workers);
    std::vector<std::exception_ptr> errors(workers);
    auto work = [&](unsigned w) {
        try {
            Scratch s;
            s.counts.assign(totals_.size(), 0);
            const std::size_t begin = B * w / workers;
            const std::size_t end = B * (w + 1) / workers;
            for (std::size_t i = begin; i < end; ++i) {
                std::size_t offset = 0;
                const DocStatus st = match(docs[i], i, min_overlap, s, found[w], offset);
                if (st != DocStatus::ok) {
                    faults[w] = BatchFault{st, i, offset};
                    return;
                }
            }
        } catch (...) {
            errors[w] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, w);
        } catch (const std::system_error&) {
            work(w);  // no thread to be had: do its share here
        }
    }
    work(0);
    for (auto& t : threads) t.join();
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    for (unsigned w = 0; w < workers; ++w) {
        if (faults[w].status != DocStatus::ok) return faults[w];
        out.insert(out.end(), found[w].begin(), found[w].end());
    }
    return BatchFault{};
}

}  // namespace velmora::text

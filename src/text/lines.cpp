// Splitting documents into lines or paragraphs, counting them, cutting them out.
#include "text/lines.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "text/token_hash.hpp"

namespace velmora::text {

namespace {

constexpr std::uint64_t kUnseen = std::numeric_limits<std::uint64_t>::max();

// One shingle as long as the whole text: its hash is the token hash of the
// normalised text, with the seed of line units.
constexpr ShingleParams kWholeText{std::numeric_limits<std::size_t>::max(), ShingleMode::word,
                                   kLineHashSeed};

// The line starting at `start`: its text ends at content_end (before LF or
// CRLF), the next line starts at next.
void next_line(const char* data, std::size_t n, std::size_t start, std::size_t& content_end,
               std::size_t& next) noexcept {
    const void* nl = std::memchr(data + start, '\n', n - start);
    const std::size_t e = nl != nullptr ? static_cast<const char*>(nl) - data : n;
    next = nl != nullptr ? e + 1 : n;
    content_end = (e > start && data[e - 1] == '\r') ? e - 1 : e;
}

// Paragraphs are separated by lines of nothing but spaces and tabs (a line of
// punctuation has no word either, but it is part of the text around it).
bool blank(const char* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
}

DocStatus measure(const char* data, LineSpan& span, Shingler& shingler, std::size_t& offset) {
    const TextView view{data + span.begin, span.content_end - span.begin, Encoding::utf8};
    std::size_t at = 0;
    const DocStatus s = shingler.shingle(view, kWholeText, 1, span.words, at);
    if (s != DocStatus::ok) {
        offset = span.begin + at;
        return s;
    }
    span.hash = shingler.count() != 0 ? shingler.hashes()[0] : 0;
    return s;
}

}  // namespace

DocStatus split_units(const char* data, std::size_t n, LineUnit unit, Shingler& shingler,
                      std::vector<LineSpan>& out, std::size_t& offset) {
    out.clear();
    std::size_t start = 0;
    std::size_t content_end = 0;
    std::size_t next = 0;
    while (start < n) {
        next_line(data, n, start, content_end, next);
        if (unit == LineUnit::line) {
            LineSpan span{start, content_end, next, 0, 0};
            const DocStatus s = measure(data, span, shingler, offset);
            if (s != DocStatus::ok) return s;
            out.push_back(span);
            start = next;
            continue;
        }
        // Blank lines before the first paragraph belong to none: they stay.
        if (blank(data + start, content_end - start)) {
            start = next;
            continue;
        }
        LineSpan span{start, content_end, next, 0, 0};
        start = next;
        while (start < n) {
            next_line(data, n, start, content_end, next);
            if (blank(data + start, content_end - start)) break;
            span.content_end = content_end;
            span.end = start = next;
        }
        // The blank lines after a paragraph go with it, so that cutting it
        // leaves one separator, not two.
        while (start < n) {
            next_line(data, n, start, content_end, next);
            if (!blank(data + start, content_end - start)) break;
            span.end = start = next;
        }
        const DocStatus s = measure(data, span, shingler, offset);
        if (s != DocStatus::ok) return s;
        out.push_back(span);
    }
    return DocStatus::ok;
}

void LineCounter::add_document(std::vector<std::uint64_t>& hashes) {
    std::sort(hashes.begin(), hashes.end());
    const auto last = std::unique(hashes.begin(), hashes.end());
    for (auto it = hashes.begin(); it != last; ++it) ++counts_[*it];
}

void LineCounter::drain(std::uint64_t* keys, std::uint64_t* counts) {
    std::size_t i = 0;
    for (const auto& [key, count] : counts_) {
        keys[i] = key;
        counts[i] = count;
        ++i;
    }
    // A fresh table gives the memory back; clear() would keep the slots.
    boost::unordered_flat_map<std::uint64_t, std::uint64_t>().swap(counts_);
}

LineFilter::LineFilter(const std::uint64_t* boilerplate, std::size_t count, LineUnit unit,
                       bool keep_first)
    : unit_(unit), keep_first_(keep_first) {
    first_holder_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) first_holder_.emplace(boilerplate[i], kUnseen);
}

DocStatus LineFilter::filter(const char* data, std::size_t n, std::uint64_t doc, std::string& out,
                             std::size_t& words, std::size_t& removed,
                             std::vector<FirstLine>& firsts, std::size_t& offset) {
    words = 0;
    removed = 0;
    const DocStatus s = split_units(data, n, unit_, shingler_, spans_, offset);
    if (s != DocStatus::ok) return s;
    std::size_t kept_from = 0;  // bytes before it are written or cut
    for (const LineSpan& span : spans_) {
        bool cut = false;
        if (span.words != 0) {
            const auto it = first_holder_.find(span.hash);
            if (it != first_holder_.end()) {
                if (it->second == kUnseen) {
                    it->second = doc;
                    firsts.push_back(FirstLine{span.hash, doc, span.begin, span.content_end});
                }
                cut = !(keep_first_ && it->second == doc);
            }
        }
        if (cut) {
            out.append(data + kept_from, span.begin - kept_from);
            kept_from = span.end;
            ++removed;
        } else {
            words += span.words;
        }
    }
    out.append(data + kept_from, n - kept_from);
    return DocStatus::ok;
}

}  // namespace velmora::text

// The JSON Lines block screen (see jsonl.hpp).
#include "text/jsonl.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "text/utf8.hpp"

namespace velmora::text {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of v is zero (exact, no false positives).
constexpr bool has_zero_byte(std::uint64_t v) noexcept { return ((v - kOnes) & ~v & kHighs) != 0; }

// How many bytes from p on (up to n) are plain string content: ASCII, not a
// quote, not a backslash. Eight at a time; text fields are most of a corpus.
std::size_t plain_string_run(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if ((v & kHighs) != 0 || has_zero_byte(v ^ (kOnes * '"')) ||
            has_zero_byte(v ^ (kOnes * '\\')))
            break;
    }
    return i;
}

// One line without its '\n'. Tracks only what the screen needs: whether we
// are inside a string, the bracket depth and the current run of digits. It
// does not validate JSON; the parser after it does that.
bool plain_line(const unsigned char* p, std::size_t n) noexcept {
    bool in_string = false;
    bool started = false;  // the line's object has opened
    bool closed = false;   // ... and closed again: only whitespace may follow
    std::size_t depth = 0;
    std::size_t digits = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c >= 0x80) {
            // Outside a string no valid JSON has such a byte; a BOM is one.
            std::uint32_t cp;
            const std::size_t len = detail::utf8_sequence(p + i, n - i, cp);
            if (!in_string || len == 0) return false;
            i += len;
            continue;
        }
        if (in_string) {
            const std::size_t run = plain_string_run(p + i, n - i);
            if (run != 0) {
                i += run;
                continue;
            }
            if (c == '\\') {
                // An escape takes the next byte with it; one that is not ASCII
                // (or none at all) is bad JSON, for the line parser to report.
                if (i + 1 >= n || p[i + 1] >= 0x80) return false;
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r') {
            // Arrow's reader takes only objects as rows: a line holding another
            // value (null, true, a number, a string, an array) can crash or
            // hang it, and anything after the object is a second value.
            if (closed || (!started && c != '{')) return false;
            started = true;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
                digits = 0;
                break;
            case '"':
                in_string = true;
                digits = 0;
                break;
            case '[':
            case '{':
                if (++depth > kJsonlMaxDepth) return false;
                digits = 0;
                break;
            case ']':
            case '}':
                if (depth > 0 && --depth == 0) closed = true;
                digits = 0;
                break;
            case 'N':
            case 'I':
                return false;
            default:
                // Other control bytes (vertical tab, form feed: blank to
                // bytes.strip(), bad JSON to both parsers) go to the line parser.
                if (c < 0x20) return false;
                if (c >= '0' && c <= '9') {
                    if (++digits > kJsonlMaxDigits) return false;
                } else {
                    digits = 0;
                }
        }
        ++i;
    }
    // A blank line, or an object left open, is no row for Arrow.
    return closed;
}

}  // namespace

JsonlScan scan_jsonl_block(const unsigned char* data, std::size_t size,
                           std::vector<std::size_t>* ends) {
    JsonlScan scan;
    std::size_t start = 0;
    while (start < size) {
        const auto* nl =
            static_cast<const unsigned char*>(std::memchr(data + start, '\n', size - start));
        const std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - data) : size;
        const std::size_t next = nl != nullptr ? end + 1 : size;
        ++scan.lines;
        if (ends != nullptr) ends->push_back(next);
        scan.longest_line = std::max(scan.longest_line, next - start);
        if (!plain_line(data + start, end - start)) {
            scan.plain = false;
            return scan;
        }
        start = next;
    }
    return scan;
}

}  // namespace velmora::text

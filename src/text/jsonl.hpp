// Screening JSON Lines blocks before the bulk parser sees them.
//
// velmora_dedup parses JSON Lines a block at a time with pyarrow's threaded
// JSON reader and falls back to Python's json module, line by line, for any
// block that reader refuses. The two must give the same documents and the same
// warnings. They agree on what both accept except where RapidJSON (under
// Arrow) is the more lenient one, or where Arrow fails badly:
//   - a line that is not one object (null, true, a number, a string, an
//     array, an object left open or followed by more): pyarrow has crashed
//     and hung on a block whose line starts with null; every line of a plain
//     block starts (after blanks) with '{' and ends with its closing brace;
//   - blank lines, which Arrow drops without a trace, so the rows it returns
//     no longer line up with line numbers;
//   - a byte-order mark, and bytes that are not UTF-8 in fields nobody reads;
//   - NaN and infinities spelt Inf or -NaN (Python only knows NaN, Infinity
//     and -Infinity; any bare N or I is screened out);
//   - nesting deeper than Python's recursion limit allows, and integers with
//     more digits than int() converts.
// A block is plain when none of these can occur in it.
#pragma once

#include <cstddef>
#include <vector>

namespace velmora::text {

// Deeper nesting or longer runs of digits send the block to the line parser.
// Python parses nesting to around 1,000 levels and integers of up to 4,300
// digits from a shallow stack; these bounds keep well inside both.
inline constexpr std::size_t kJsonlMaxDepth = 256;
inline constexpr std::size_t kJsonlMaxDigits = 4000;

struct JsonlScan {
    bool plain = true;
    std::size_t lines = 0;  // lines of the block ('\n'-terminated, or the last one unterminated)
    std::size_t longest_line = 0;  // bytes, line break included
};

// Lines are split at '\n' only, as Python's binary file iteration does. On a
// block that is not plain, `lines` and `longest_line` count only up to the
// first line that is not. With `ends`, the offset just past each line counted
// is appended to it.
JsonlScan scan_jsonl_block(const unsigned char* data, std::size_t size,
                           std::vector<std::size_t>* ends = nullptr);

}  // namespace velmora::text

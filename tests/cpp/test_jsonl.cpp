// Core tests of the JSON Lines block screen: which lines it sends to the line
// parser, and the line counts it reports for plain blocks.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "text/jsonl.hpp"

using namespace velmora::text;

namespace {

JsonlScan scan(const std::string& s) {
    return scan_jsonl_block(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct LineCase {
    const char* name;
    std::string line;  // without its '\n'
    bool plain;
};

}  // namespace

TEST_CASE("JSON Lines screen: each kind of line alone and inside a block") {
    const std::string deep = "{\"n\": " + std::string(kJsonlMaxDepth - 1, '[') +
                             std::string(kJsonlMaxDepth - 1, ']') + "}";
    const std::string deeper =
        "{\"n\": " + std::string(kJsonlMaxDepth, '[') + std::string(kJsonlMaxDepth, ']') + "}";
    const std::vector<LineCase> cases = {
        {"record", R"({"text": "a b", "id": 3})", true},
        {"escapes", R"({"text": "a\"b\\\u00e9\ud83d\ude00 N I"})", true},
        {"UTF-8 text", "{\"text\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\"}", true},
        {"crlf", "{\"text\": \"a\"}\r", true},
        {"brackets in strings", R"({"text": "[[[{{{"})", true},
        {"true false null", R"({"text": "a", "b": [true, false, null, -1.5e3]})", true},
        {"deepest plain", deep, true},
        {"longest digit run", "{\"n\": " + std::string(kJsonlMaxDigits, '7') + "}", true},
        {"empty", "", false},
        {"blank", " \t\r", false},
        {"too deep", deeper, false},
        {"too many digits", "{\"n\": " + std::string(kJsonlMaxDigits + 1, '7') + "}", false},
        {"NaN", R"({"text": "a", "x": NaN})", false},
        {"Infinity", R"({"text": "a", "x": -Infinity})", false},
        {"BOM", "\xef\xbb\xbf{\"text\": \"a\"}", false},
        {"Latin-1 in text", "{\"text\": \"caf\xe9\"}", false},
        {"bad UTF-8 elsewhere", "{\"text\": \"a\", \"z\": \"\xff\"}", false},
        {"overlong", "{\"text\": \"\xc0\x80\"}", false},
        {"UTF-8 surrogate", "{\"text\": \"\xed\xa0\x80\"}", false},
        {"cut sequence", "{\"text\": \"\xe2\x82\"}", false},
        {"vertical tab", "{\"text\": \"a\"}\v", false},
        {"escape at end", "{\"text\": \"a\\", false},
        {"escaped non-ASCII", "{\"text\": \"\\\xc3\xa9\"}", false},
        // Only objects: any other value at a line start has crashed Arrow's reader.
        {"leading blanks", " \t{\"text\": \"a\"} \r", true},
        {"null", "null", false},
        {"blank then null", " null", false},
        {"null and comma", "null,", false},
        {"null and more", "nullx", false},
        {"true", "true", false},
        {"number", "1", false},
        {"string", R"("s")", false},
        {"array", R"([{"text": "a"}])", false},
        {"object then null", R"({"text": "a"} null)", false},
        {"two objects", R"({"text": "a"}{"text": "b"})", false},
        {"extra brace", R"({"text": "a"}})", false},
        {"object left open", R"({"text": "a")", false},
    };
    for (const auto& c : cases) {
        const JsonlScan alone = scan(c.line + "\n");
        if (alone.plain != c.plain) std::printf("  case: %s\n", c.name);
        CHECK(alone.plain == c.plain);
        // Between two plain lines the verdict is the same, and a plain block
        // counts three lines; the last one may lack its break.
        const std::string block = "{\"text\": \"x\"}\n" + c.line + "\n{\"text\": \"y\"}";
        const JsonlScan within = scan(block);
        CHECK(within.plain == c.plain);
        if (c.plain) {
            CHECK(within.lines == 3);
            CHECK(within.longest_line == std::max<std::size_t>(c.line.size() + 1, 14));
        }
    }
}

TEST_CASE("JSON Lines screen: line counts, and strings never run across lines") {
    CHECK(scan("").plain && scan("").lines == 0);
    const JsonlScan two = scan("{\"a\": 1}\n{\"b\": 22}\n");
    CHECK(two.plain && two.lines == 2 && two.longest_line == 10);
    // An unterminated string ends with its line: the N on the next line is
    // outside any string and is screened out.
    CHECK(!scan("{\"text\": \"open\n{\"x\": NaN}\n").plain);
    // A blank line last, as files often end, is still a blank line.
    CHECK(!scan("{\"a\": 1}\n\n").plain);
}

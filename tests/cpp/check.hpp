// A minimal test registry for the C++ core tests (no framework dependency).
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace velmora_test {

// Collects test cases before main() runs and lets their checks record failures without stopping
// the test. TEST_CASE defines a function and a static Register object whose constructor appends it
// to registry(); a runner then calls each body. The CHECK macros print the failed expression with
// its place to stderr and add one to failures(), a running total that is never reset here, so a
// runner tells one case's result by comparing the total before and after it.
struct Case {
    const char* name;
    std::function<void()> body;
};

// The vector is a function-local static so that it is built on first use: Register objects in
// different source files are constructed in no fixed order, and a namespace-scope vector might not
// exist yet when the first one appends.
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

inline int& failures() {
    static int n = 0;
    return n;
}

struct Register {
    Register(const char* name, std::function<void()> body) {
        registry().push_back({name, std::move(body)});
    }
};

// Empty when the two ranges hold equal values in the same order; else where
// they first differ: the index and both values, or the two lengths.
template <class A, class B>
std::string range_difference(const A& a, const B& b) {
    using std::begin;
    using std::end;
    auto i = begin(a);
    auto j = begin(b);
    std::size_t index = 0;
    for (; i != end(a) && j != end(b); ++i, ++j, ++index) {
        if (!(*i == *j)) {
            std::ostringstream out;
            // Unary plus promotes narrow integers to int, so a std::uint8_t of 65 prints as 65,
            // not as the letter A.
            out << "first difference at index " << index << ": " << +*i << " != " << +*j;
            return out.str();
        }
    }
    // Reached when at least one range has run out. For {1, 2} against {1, 2, 3} index is 2 and
    // only the first has ended, so the lengths 2 and 3 are reported; two empty ranges are equal.
    if (i == end(a) && j == end(b)) return "";
    std::ostringstream out;
    out << "equal up to index " << index
        << ", then lengths differ: " << std::distance(begin(a), end(a))
        << " != " << std::distance(begin(b), end(b));
    return out.str();
}

}  // namespace velmora_test

// The second layer is needed because ## pastes its operands unexpanded: used directly, it would
// yield test_fn___LINE__ instead of, say, test_fn_12.
#define VELMORA_CONCAT2(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT2(a, b)
#define TEST_CASE(name)                                                  \
    static void VELMORA_CONCAT(test_fn_, __LINE__)();                    \
    static ::velmora_test::Register VELMORA_CONCAT(test_reg_, __LINE__)( \
        name, VELMORA_CONCAT(test_fn_, __LINE__));                       \
    static void VELMORA_CONCAT(test_fn_, __LINE__)()

#define CHECK(cond)                                                                         \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "  %s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
            ++::velmora_test::failures();                                                   \
        }                                                                                   \
    } while (0)

// An exception of another type isn't caught here; it leaves the test body, skipping the remaining
// checks.
#define CHECK_THROWS(expr, type)                                                              \
    do {                                                                                      \
        bool thrown_ = false;                                                                 \
        try {                                                                                 \
            (void)(expr);                                                                     \
        } catch (const type&) {                                                               \
            thrown_ = true;                                                                   \
        }                                                                                     \
        if (!thrown_) {                                                                       \
            std::fprintf(stderr, "  %s:%d: %s did not throw %s\n", __FILE__, __LINE__, #expr, \
                         #type);                                                              \
            ++::velmora_test::failures();                                                     \
        }                                                                                     \
    } while (0)

// Range equality with the first differing index and both values in the report.
#define CHECK_RANGE_EQ(a, b)                                                               \
    do {                                                                                   \
        const std::string diff_ = ::velmora_test::range_difference((a), (b));              \
        if (!diff_.empty()) {                                                              \
            std::fprintf(stderr, "  %s:%d: CHECK_RANGE_EQ(%s, %s) failed: %s\n", __FILE__, \
                         __LINE__, #a, #b, diff_.c_str());                                 \
            ++::velmora_test::failures();                                                  \
        }                                                                                  \
    } while (0)

// A minimal test registry for the C++ core tests (no framework dependency).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace velmora_test {

struct Case {
    const char* name;
    std::function<void()> body;
};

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

}  // namespace velmora_test

#define VELMORA_CONCAT2(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT2(a, b)
#define TEST_CASE(name)                                                                   \
    static void VELMORA_CONCAT(test_fn_, __LINE__)();                                     \
    static ::velmora_test::Register VELMORA_CONCAT(test_reg_, __LINE__)(                  \
        name, VELMORA_CONCAT(test_fn_, __LINE__));                                        \
    static void VELMORA_CONCAT(test_fn_, __LINE__)()

#define CHECK(cond)                                                                        \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "  %s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
            ++::velmora_test::failures();                                                  \
        }                                                                                  \
    } while (0)

#define CHECK_THROWS(expr, type)                                                           \
    do {                                                                                   \
        bool thrown_ = false;                                                              \
        try {                                                                              \
            (void)(expr);                                                                  \
        } catch (const type&) {                                                            \
            thrown_ = true;                                                                \
        }                                                                                  \
        if (!thrown_) {                                                                    \
            std::fprintf(stderr, "  %s:%d: %s did not throw %s\n", __FILE__, __LINE__,     \
                         #expr, #type);                                                    \
            ++::velmora_test::failures();                                                  \
        }                                                                                  \
    } while (0)

// Runs every registered core test and prints a pytest-like summary line.
#include <cstdio>
#include <exception>

#include "check.hpp"
#include "velmora/sketch.hpp"

// Runs the cases in registration order, turning an escaped std::exception into a failure of that
// case so the rest still run.
int main() {
    int passed = 0, failed = 0;
    for (const auto& c : velmora_test::registry()) {
        // Several failed checks still count as one failed case.
        const int before = velmora_test::failures();
        try {
            c.body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "  %s: unexpected exception: %s\n", c.name, e.what());
            ++velmora_test::failures();
        }
        if (velmora_test::failures() == before) {
            ++passed;
        } else {
            ++failed;
            std::fprintf(stderr, "FAILED %s\n", c.name);
        }
    }
    std::printf("core: %d passed, %d failed (sketch kernel: %s)\n", passed, failed,
                velmora::kernel_name());
    // An empty registry also exits with 1.
    return failed == 0 && passed > 0 ? 0 : 1;
}

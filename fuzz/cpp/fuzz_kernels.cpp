// Every kernel form against every other and against a plain reference loop
// written here from the definition of the two-phase fill: prehashing of
// 32-bit tokens, the phase-2 minimum, phase 1 from empty slots and the whole
// fill, for sizes 1 to 4096 and sets with and without repeated values.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
#include "velmora/hash.hpp"
#include "velmora/sketch.hpp"

namespace {

using velmora::kEmpty;
using velmora::kLow52;
using velmora::splitmix64_step;
using velmora::detail::KernelOps;

// Every kernel form of this build that the CPU can run. A new form is added
// here and nowhere else in the harness.
const std::vector<const KernelOps*>& kernel_forms() {
    static const std::vector<const KernelOps*> forms = [] {
        std::vector<const KernelOps*> all{&velmora::detail::scalar_ops()};
        for (const KernelOps* simd : {velmora::detail::avx512_ops()})
            if (simd != nullptr) all.push_back(simd);
        return all;
    }();
    return forms;
}

std::uint64_t candidate(std::uint64_t round, std::uint64_t h) {
    return (round << 52) | (h & kLow52);
}

// All t rounds, no early stop: later rounds can never win a bin, so the
// kernels' early exit must not change anything.
void reference_phase1(const std::vector<std::uint64_t>& v, std::size_t t,
                      const std::uint64_t* seeds, std::vector<std::uint64_t>& slots) {
    for (std::size_t r = 0; r < t; ++r)
        for (std::uint64_t x : v) {
            const std::uint64_t h = splitmix64_step(seeds[r] ^ x);
            std::uint64_t& slot = slots[h & (t - 1)];
            slot = std::min(slot, candidate(r, h));
        }
}

std::uint64_t reference_min(const std::vector<std::uint64_t>& v, std::uint64_t seed) {
    std::uint64_t m = kEmpty;
    for (std::uint64_t x : v) m = std::min(m, splitmix64_step(seed ^ x));
    return m;
}

std::vector<std::uint64_t> reference_fill(const std::vector<std::uint64_t>& v, std::size_t t,
                                          const std::uint64_t* seeds) {
    std::vector<std::uint64_t> slots(t, kEmpty);
    reference_phase1(v, t, seeds, slots);
    for (std::size_t b = 0; b < t; ++b)
        if (slots[b] == kEmpty) slots[b] = candidate(t + b, reference_min(v, seeds[t + b]));
    return slots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t t = std::size_t{1} << in.ConsumeIntegralInRange<unsigned>(0, 12);
    const std::uint64_t seed = in.ConsumeIntegral<std::uint64_t>();
    // A small alphabet makes repeated values and tied minima likely.
    const std::uint64_t alphabet =
        in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<std::uint64_t>(1, 16);
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, t >= 1024 ? 64 : 400);
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t raw = in.ConsumeIntegral<std::uint64_t>();
        tokens.push_back(static_cast<std::uint32_t>(alphabet != 0 ? raw % alphabet : raw));
        values.push_back(alphabet != 0 ? raw % alphabet : raw);
    }

    velmora::FastSimilaritySketch sketcher(t, seed);
    const std::uint64_t* seeds = sketcher.round_seeds().data();
    const std::vector<std::uint64_t> expected = reference_fill(values, t, seeds);
    std::vector<std::uint64_t> phase1_expected(t, kEmpty);
    reference_phase1(values, t, seeds, phase1_expected);
    const bool phase1_full =
        std::find(phase1_expected.begin(), phase1_expected.end(), kEmpty) == phase1_expected.end();

    std::vector<std::uint64_t> prehashed(n), slots(t), out(t);
    for (const KernelOps* ops : kernel_forms()) {
        ops->prehash_u32(tokens.data(), n, prehashed.data());
        for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(prehashed[i] == splitmix64_step(tokens[i]));

        FUZZ_CHECK(ops->min_hash(values.data(), n, seeds[t]) == reference_min(values, seeds[t]));

        std::fill(slots.begin(), slots.end(), kEmpty);
        const bool full = ops->phase1(values.data(), n, t, t - 1, seeds, slots.data());
        FUZZ_CHECK(full == phase1_full);
        // A form that stops early has only final slots left to keep.
        FUZZ_CHECK(slots == phase1_expected);

        velmora::detail::two_phase_fill(values.data(), n, static_cast<std::int32_t>(t), t - 1,
                                        seeds, out.data(), *ops);
        FUZZ_CHECK(out == expected);
    }
    // The sketcher's own entries use the form it chose at run time.
    FUZZ_CHECK(sketcher.sketch_prehashed(values.data(), n) == expected);
    std::vector<std::uint64_t> token_hashes(n);
    for (std::size_t i = 0; i < n; ++i) token_hashes[i] = splitmix64_step(tokens[i]);
    FUZZ_CHECK(sketcher.sketch_tokens_u32(tokens.data(), n) ==
               reference_fill(token_hashes, t, seeds));
    return 0;
}

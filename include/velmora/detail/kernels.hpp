// Hot loops of the sketch kernel, in a scalar, an AVX2 and an AVX-512 form.
//
// The vector forms are chosen at run time from the CPU's features; every form
// gives bit-identical results (tests/cpp runs each form the CPU supports on
// the same inputs and compares it with the scalar one).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::detail {

// A phase-1 loop (see KernelOps::phase1).
using Phase1Fn = bool (*)(const std::uint64_t* values, std::size_t n, std::size_t t,
                          std::uint64_t mask, const std::uint64_t* round_seeds,
                          std::uint64_t* slots);

struct KernelOps {
    const char* name;
    // out[i] = splitmix64_step(in[i]) for 32-bit tokens widened with zeros.
    void (*prehash_u32)(const std::uint32_t* in, std::size_t n, std::uint64_t* out);
    // Phase 1 over `t` slots that start EMPTY: in round r (0 <= r < t) every
    // value v offers candidate (r << 52) | (h & LOW52) to bin h & mask, with
    // h = splitmix64_step(round_seeds[r] ^ v), and each slot ends holding its
    // smallest candidate. Because a slot keeps a minimum and a later round's
    // candidates are larger than any earlier round's, rounds may be evaluated
    // in any order and stopped once every slot is filled. Returns whether
    // every slot is filled.
    bool (*phase1)(const std::uint64_t* values, std::size_t n, std::size_t t, std::uint64_t mask,
                   const std::uint64_t* round_seeds, std::uint64_t* slots);
    // min over v of splitmix64_step(seed ^ v), over the full 64 bits; EMPTY for n = 0.
    std::uint64_t (*min_hash)(const std::uint64_t* values, std::size_t n, std::uint64_t seed);
};

const KernelOps& scalar_ops() noexcept;
// nullptr when the CPU (or the compiler, or the target architecture) offers
// no AVX2.
const KernelOps* avx2_ops() noexcept;
// nullptr when the CPU (or the compiler, or the target architecture) offers
// no AVX-512F/DQ.
const KernelOps* avx512_ops() noexcept;
// The form used by the sketcher: AVX-512 when available, else AVX2, else
// scalar; always scalar in a build configured with VELMORA_FORCE_SCALAR.
const KernelOps& active_ops() noexcept;

// The choice among a vector form's four phase-1 loops, the same for every
// form: fewer than `min_bins` bins (one block of rounds) go to the scalar
// loop; sets of fewer than `value_parallel_min` values are hashed
// round-parallel (scanning for empty bins after each block of rounds while
// the bins are at most `round_scan_max_bins`, counting fills otherwise),
// larger sets value-parallel (filtering candidates against the largest slot
// once there are at least as many values as bins, counting fills otherwise).
template <Phase1Fn kRoundsScan, Phase1Fn kRoundsCount, Phase1Fn kValuesFilter,
          Phase1Fn kValuesCount>
bool pick_phase1(std::size_t min_bins, std::size_t value_parallel_min,
                 std::size_t round_scan_max_bins, const std::uint64_t* v, std::size_t n,
                 std::size_t t, std::uint64_t mask, const std::uint64_t* round_seeds,
                 std::uint64_t* slots) {
    if (t < min_bins) return scalar_ops().phase1(v, n, t, mask, round_seeds, slots);
    if (n < value_parallel_min) {
        if (t <= round_scan_max_bins) return kRoundsScan(v, n, t, mask, round_seeds, slots);
        return kRoundsCount(v, n, t, mask, round_seeds, slots);
    }
    if (n >= t) return kValuesFilter(v, n, t, mask, round_seeds, slots);
    return kValuesCount(v, n, t, mask, round_seeds, slots);
}

// The two-phase fill of `t` slots from n 64-bit values.
void two_phase_fill(const std::uint64_t* values, std::size_t n, std::int32_t t, std::uint64_t mask,
                    const std::uint64_t* round_seeds, std::uint64_t* slots,
                    const KernelOps& ops) noexcept;

}  // namespace velmora::detail

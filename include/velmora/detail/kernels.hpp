// Hot loops of the sketch kernel, in a scalar, an AVX2 and an AVX-512 form.
//
// The vector forms are chosen at run time from the CPU's features; every form
// gives bit-identical results (tests/cpp runs each form the CPU supports on
// the same inputs and compares it with the scalar one).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::detail {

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

// The two-phase fill of `t` slots from n 64-bit values.
void two_phase_fill(const std::uint64_t* values, std::size_t n, std::int32_t t, std::uint64_t mask,
                    const std::uint64_t* round_seeds, std::uint64_t* slots,
                    const KernelOps& ops) noexcept;

}  // namespace velmora::detail

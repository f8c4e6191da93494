// Scalar kernel loops, the run-time choice of form, and the two-phase fill.
// The scalar loops are the reference every vector form is tested against, so
// they stay the plain loops of the fill's definition.
#include <algorithm>

#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
#include "velmora/detail/place.hpp"
#include "velmora/hash.hpp"

namespace velmora::detail {

namespace {

void prehash_u32_scalar(const std::uint32_t* in, std::size_t n, std::uint64_t* out) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        out[i] = splitmix64_step(in[i]);
        out[i + 1] = splitmix64_step(in[i + 1]);
        out[i + 2] = splitmix64_step(in[i + 2]);
        out[i + 3] = splitmix64_step(in[i + 3]);
    }
    for (; i < n; ++i) out[i] = splitmix64_step(in[i]);
}

bool phase1_scalar(const std::uint64_t* v, std::size_t n, std::size_t t, std::uint64_t mask,
                   const std::uint64_t* round_seeds, std::uint64_t* slots) {
    std::size_t filled = 0;
    for (std::size_t r = 0; r < t; ++r) {
        const std::uint64_t seed = round_seeds[r];
        const std::uint64_t bits = round_bits(r);
        for (std::size_t i = 0; i < n; ++i)
            filled += place(candidate(bits, splitmix64_step(seed ^ v[i])), mask, slots);
        if (filled == t) return true;
    }
    return false;
}

std::uint64_t min_hash_scalar(const std::uint64_t* v, std::size_t n, std::uint64_t seed) {
    std::uint64_t m0 = kEmpty, m1 = kEmpty, m2 = kEmpty, m3 = kEmpty;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        m0 = std::min(m0, splitmix64_step(seed ^ v[i]));
        m1 = std::min(m1, splitmix64_step(seed ^ v[i + 1]));
        m2 = std::min(m2, splitmix64_step(seed ^ v[i + 2]));
        m3 = std::min(m3, splitmix64_step(seed ^ v[i + 3]));
    }
    for (; i < n; ++i) m0 = std::min(m0, splitmix64_step(seed ^ v[i]));
    return std::min(std::min(m0, m1), std::min(m2, m3));
}

constexpr KernelOps kScalarOps{"scalar", prehash_u32_scalar, phase1_scalar, min_hash_scalar};

}  // namespace

const KernelOps& scalar_ops() noexcept { return kScalarOps; }

const KernelOps& active_ops() noexcept {
#ifdef VELMORA_FORCE_SCALAR
    return kScalarOps;
#else
    static const KernelOps* const ops = [] {
        if (const KernelOps* simd = avx512_ops()) return simd;
        if (const KernelOps* simd = avx2_ops()) return simd;
        return &kScalarOps;
    }();
    return *ops;
#endif
}

void two_phase_fill(const std::uint64_t* values, std::size_t n, std::int32_t t, std::uint64_t mask,
                    const std::uint64_t* round_seeds, std::uint64_t* slots,
                    const KernelOps& ops) noexcept {
    const std::size_t bins = static_cast<std::size_t>(t);
    std::fill(slots, slots + bins, kEmpty);

    if (ops.phase1(values, n, bins, mask, round_seeds, slots)) return;

    // Phase 2: bin b, still empty, takes the minimum hash of its own round t + b.
    // For t = 4096 the round number overflows the 12-bit field by design.
    for (std::uint64_t b = 0; b < bins; ++b) {
        if (slots[b] != kEmpty) continue;
        const std::uint64_t r = bins + b;
        slots[b] = candidate(round_bits(r), ops.min_hash(values, n, round_seeds[r]));
    }
}

}  // namespace velmora::detail

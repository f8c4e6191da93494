// Scalar kernel loops, the run-time choice of form, and the two-phase fill.
#include <algorithm>

#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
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

inline void place(std::uint64_t h, std::uint64_t round_bits, std::uint64_t mask,
                  std::uint64_t* slots, std::size_t& filled) {
    const std::uint64_t b = h & mask;
    const std::uint64_t c = round_bits | (h & kLow52);
    const std::uint64_t old = slots[b];
    if (c < old) {
        slots[b] = c;
        filled += (old == kEmpty);
    }
}

std::size_t phase1_round_scalar(const std::uint64_t* v, std::size_t n, std::uint64_t seed,
                                std::uint64_t round_bits, std::uint64_t mask,
                                std::uint64_t* slots) {
    std::size_t filled = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint64_t h0 = splitmix64_step(seed ^ v[i]);
        const std::uint64_t h1 = splitmix64_step(seed ^ v[i + 1]);
        const std::uint64_t h2 = splitmix64_step(seed ^ v[i + 2]);
        const std::uint64_t h3 = splitmix64_step(seed ^ v[i + 3]);
        place(h0, round_bits, mask, slots, filled);
        place(h1, round_bits, mask, slots, filled);
        place(h2, round_bits, mask, slots, filled);
        place(h3, round_bits, mask, slots, filled);
    }
    for (; i < n; ++i) place(splitmix64_step(seed ^ v[i]), round_bits, mask, slots, filled);
    return filled;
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

constexpr KernelOps kScalarOps{"scalar", prehash_u32_scalar, phase1_round_scalar,
                               min_hash_scalar};

}  // namespace

const KernelOps& scalar_ops() noexcept { return kScalarOps; }

const KernelOps& active_ops() noexcept {
    static const KernelOps* const ops = [] {
        const KernelOps* simd = avx512_ops();
        return simd != nullptr ? simd : &kScalarOps;
    }();
    return *ops;
}

void two_phase_fill(const std::uint64_t* values, std::size_t n, std::int32_t t,
                    std::uint64_t mask, const std::uint64_t* round_seeds, std::uint64_t* slots,
                    const KernelOps& ops) noexcept {
    const std::size_t bins = static_cast<std::size_t>(t);
    std::fill(slots, slots + bins, kEmpty);

    // Phase 1: once every bin holds a value, later rounds cannot win any bin
    // (their round field is larger), so stopping early never changes the result.
    std::size_t filled = 0;
    for (std::uint64_t r = 0; r < bins; ++r) {
        filled += ops.phase1_round(values, n, round_seeds[r], r << kRoundShift, mask, slots);
        if (filled == bins) return;
    }

    // Phase 2: bin b, still empty, takes the minimum hash of its own round t + b.
    // For t = 4096 the round number overflows the 12-bit field by design.
    for (std::uint64_t b = 0; b < bins; ++b) {
        if (slots[b] != kEmpty) continue;
        const std::uint64_t r = bins + b;
        const std::uint64_t m = ops.min_hash(values, n, round_seeds[r]);
        slots[b] = (r << kRoundShift) | (m & kLow52);
    }
}

}  // namespace velmora::detail

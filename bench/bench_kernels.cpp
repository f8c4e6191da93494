// Kernel forms side by side, and where a short set's time goes.
//
//   make bench-kernels [ARGS="--size 128 --breakdown 10 10 100 1000"]
//
// 1. Sets per second of every kernel form this CPU offers (scalar, AVX2,
//    AVX-512), each running the row loop of the batch paths (prehash of
//    32-bit tokens, then the two-phase fill) over random sets of the given
//    sizes, on the same inputs; the active form (the one dispatch picks) is
//    named in the header.
// 2. For the active form and one set size, the time of one set split into its
//    steps, in nanoseconds, and the number of candidates phase 1 places.
//
// Times are thread CPU time (best of a few repeats), so that other processes
// on a loaded machine inflate them less than wall time would.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
#include "velmora/detail/place.hpp"
#include "velmora/hash.hpp"
#include "velmora/sketch.hpp"

using namespace velmora;

namespace {

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best seconds per call of fn() over `repeats` rounds.
template <class Fn>
double best_of(Fn&& fn, int repeats = 5) {
    fn();
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const double start = cpu_seconds();
        fn();
        best = std::min(best, cpu_seconds() - start);
    }
    return best;
}

struct Rows {
    std::size_t n, count;
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint64_t> offsets;

    Rows(std::size_t n_, std::size_t total_tokens, std::mt19937_64& rng) : n(n_) {
        count = std::clamp<std::size_t>(total_tokens / std::max<std::size_t>(n, 1), 20, 50000);
        tokens.resize(count * n);
        for (auto& x : tokens) x = static_cast<std::uint32_t>(rng());
        offsets.resize(count + 1);
        for (std::size_t i = 0; i <= count; ++i) offsets[i] = i * n;
    }
    const std::uint32_t* row(std::size_t i) const { return tokens.data() + offsets[i]; }
};

// The batch paths' row loop with an explicit kernel form.
void sketch_rows(const detail::KernelOps& ops, const FastSimilaritySketch& sk, const Rows& rows,
                 std::vector<std::uint64_t>& hv, std::uint64_t* out) {
    const auto t = static_cast<std::size_t>(sk.t());
    for (std::size_t i = 0; i < rows.count; ++i) {
        ops.prehash_u32(rows.row(i), rows.n, hv.data());
        detail::two_phase_fill(hv.data(), rows.n, sk.t(), sk.mask(), sk.round_seeds().data(),
                               out + i * t, ops);
    }
}

// Phase-1 rounds the fill's definition runs for one set: up to and including
// the round after which no bin is empty, or all t.
std::size_t rounds_needed(const std::uint64_t* v, std::size_t n, const FastSimilaritySketch& sk,
                          std::vector<std::uint64_t>& slots) {
    const auto t = static_cast<std::size_t>(sk.t());
    std::fill(slots.begin(), slots.end(), kEmpty);
    std::size_t filled = 0;
    for (std::size_t r = 0; r < t; ++r) {
        for (std::size_t i = 0; i < n; ++i)
            filled += detail::place(detail::candidate(detail::round_bits(r),
                                                      splitmix64_step(sk.round_seeds()[r] ^ v[i])),
                                    sk.mask(), slots.data());
        if (filled == t) return r + 1;
    }
    return t;
}

// The scan the vector forms run after each block of rounds, as a loop the
// compiler vectorises for the widest instruction set the CPU offers, like
// the active form.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
std::uint64_t empty_bins(const std::uint64_t* slots, std::size_t t) {
    std::uint64_t count = 0;
    for (std::size_t b = 0; b < t; ++b) count += static_cast<std::uint64_t>(slots[b] == kEmpty);
    return count;
}

void throughput_table(const std::vector<std::size_t>& sizes, std::uint64_t t) {
    std::vector<const detail::KernelOps*> forms{&detail::scalar_ops()};
    for (const detail::KernelOps* f : {detail::avx2_ops(), detail::avx512_ops()})
        if (f != nullptr) forms.push_back(f);

    FastSimilaritySketch sk(t, 42);
    std::mt19937_64 rng(1);
    std::printf("Sets per second, t = %llu, random 32-bit tokens; active form: %s\n\n",
                static_cast<unsigned long long>(t), kernel_name());
    std::printf("| tokens | sets |");
    for (const auto* f : forms) std::printf(" %s |", f->name);
    for (std::size_t k = 1; k < forms.size(); ++k) std::printf(" %s / scalar |", forms[k]->name);
    std::printf("\n|---:|---:|");
    for (std::size_t k = 0; k < 2 * forms.size() - 1; ++k) std::printf("---:|");
    std::printf("\n");
    for (std::size_t n : sizes) {
        const Rows rows(n, 2'000'000, rng);
        std::vector<std::uint64_t> hv(n), first(rows.count * t), out(rows.count * t);
        std::vector<double> rate;
        for (const auto* f : forms) {
            const double s = best_of([&] { sketch_rows(*f, sk, rows, hv, out.data()); }, 3);
            rate.push_back(static_cast<double>(rows.count) / s);
            if (f == forms.front())
                first = out;
            else if (out != first)
                std::printf("  (%s differs from scalar at %zu tokens!)\n", f->name, n);
        }
        std::printf("| %zu | %zu |", n, rows.count);
        for (double r : rate) std::printf(" %.0f |", r);
        for (std::size_t k = 1; k < rate.size(); ++k) std::printf(" %.2fx |", rate[k] / rate[0]);
        std::printf("\n");
    }
}

void breakdown(std::size_t n, std::uint64_t t) {
    const detail::KernelOps& ops = detail::active_ops();
    FastSimilaritySketch sk(t, 42);
    std::mt19937_64 rng(2);
    const Rows rows(n, 500'000, rng);
    const std::size_t B = rows.count;
    const auto tt = static_cast<std::size_t>(t);
    std::vector<std::uint64_t> out(B * tt), slots(tt);

    // The values every later step starts from, and the rounds each set needs.
    std::vector<std::uint64_t> values(B * n);
    for (std::size_t i = 0; i < B; ++i) ops.prehash_u32(rows.row(i), n, values.data() + i * n);
    double rounds = 0;
    for (std::size_t i = 0; i < B; ++i)
        rounds += static_cast<double>(rounds_needed(values.data() + i * n, n, sk, slots));
    rounds /= static_cast<double>(B);

    const double per = 1e9 / static_cast<double>(B);
    const double whole =
        best_of(
            [&] { sketch_rows_u32(sk, rows.tokens.data(), rows.offsets.data(), B, out.data()); }) *
        per;
    std::vector<std::uint64_t> hv(n);
    const double prehash = best_of([&] {
                               for (std::size_t i = 0; i < B; ++i)
                                   ops.prehash_u32(rows.row(i), n, hv.data());
                           }) *
                           per;
    const double reset =
        best_of([&] {
            for (std::size_t i = 0; i < B; ++i)
                std::fill(out.begin() + i * tt, out.begin() + (i + 1) * tt, kEmpty);
        }) *
        per;
    const double fill =
        best_of([&] {
            for (std::size_t i = 0; i < B; ++i)
                detail::two_phase_fill(values.data() + i * n, n, sk.t(), sk.mask(),
                                       sk.round_seeds().data(), out.data() + i * tt, ops);
        }) *
        per;
    const double phase1 =
        best_of([&] {
            for (std::size_t i = 0; i < B; ++i) {
                std::uint64_t* s = out.data() + i * tt;
                std::fill(s, s + tt, kEmpty);
                ops.phase1(values.data() + i * n, n, tt, sk.mask(), sk.round_seeds().data(), s);
            }
        }) * per -
        reset;
    // Hashing alone: the same number of SplitMix64 steps as phase 1 takes
    // (rounds needed, rounded up to the eight-round blocks of the small-set
    // loops), through the form's own vector loop.
    const auto blocks = static_cast<std::size_t>((rounds + 7.999) / 8);
    const std::size_t hashed =
        n < 32 ? n * 8 * blocks : n * static_cast<std::size_t>(rounds + 0.999);
    std::vector<std::uint64_t> many(hashed);
    for (auto& x : many) x = rng();
    std::uint64_t sink = 0;
    const double hashing = best_of([&] {
                               for (std::size_t i = 0; i < B; ++i)
                                   sink ^= ops.min_hash(many.data(), hashed, i);
                           }) *
                           per;
    // Phase 1's filled-bin check: one scan of the t slots per block of rounds.
    std::fill(slots.begin(), slots.end(), 1);
    const double scan = best_of([&] {
                            for (std::size_t i = 0; i < B; ++i)
                                for (std::size_t k = 0; k < blocks; ++k) {
                                    slots[(i + k) % tt] =
                                        i + k;  // keep the scan from being hoisted
                                    sink ^= empty_bins(slots.data(), tt);
                                }
                        }) *
                        per;

    std::printf(
        "\nWhere the time of one set of %zu tokens goes, t = %llu, form %s (ns per set)\n\n", n,
        static_cast<unsigned long long>(t), ops.name);
    std::printf("| step | ns |\n|---|---:|\n");
    std::printf("| whole set through the batch row loop | %.0f |\n", whole);
    std::printf("| prehash of the tokens | %.0f |\n", prehash);
    std::printf("| slot reset | %.0f |\n", reset);
    std::printf("| phase 1 | %.0f |\n", phase1);
    std::printf("| - of which hashing (%zu SplitMix64 steps) | %.0f |\n", hashed, hashing);
    std::printf("| - of which filled-bin scans (%zu scans of %zu slots) | %.0f |\n", blocks, tt,
                scan);
    std::printf("| - placement and round set-up (the rest) | %.0f |\n",
                std::max(0.0, phase1 - hashing - scan));
    std::printf("| phase 2 | %.0f |\n", std::max(0.0, fill - reset - phase1));
    std::printf("| per-row overhead (scratch, calls, loop) | %.0f |\n",
                std::max(0.0, whole - prehash - fill));
    std::printf(
        "\nPhase-1 rounds needed per set: %.1f on average; candidates placed: %.0f by the "
        "definition, %zu by the eight-round blocks\n",
        rounds, rounds * static_cast<double>(n), hashed);
    if (sink == 42) std::printf(" ");
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t t = 128;
    std::size_t breakdown_n = 10;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc)
            t = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--breakdown" && i + 1 < argc)
            breakdown_n = std::strtoull(argv[++i], nullptr, 10);
        else
            sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (sizes.empty()) sizes = {10, 100, 1000, 10000, 100000};
    throughput_table(sizes, t);
    breakdown(breakdown_n, t);
    return 0;
}

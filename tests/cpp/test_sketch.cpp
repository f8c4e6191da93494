// Core tests of the sketcher: hash check values, and every vector kernel form
// the CPU offers against the scalar one on the same random inputs.
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "velmora/constants.hpp"
#include "velmora/detail/kernels.hpp"
#include "velmora/hash.hpp"
#include "velmora/sketch.hpp"

using namespace velmora;

namespace {

// A range of 0 stands for full 64-bit values; any other range takes the remainder, so a small one
// forces repeats.
std::vector<std::uint64_t> random_u64(std::mt19937_64& rng, std::size_t n, std::uint64_t range) {
    std::vector<std::uint64_t> v(n);
    for (auto& x : v) x = range == 0 ? rng() : rng() % range;
    return v;
}

std::uint64_t hash_of(const std::string& s) { return byte_string_hash(s.data(), s.size()); }

}  // namespace

TEST_CASE("byte_string_hash check values") {
    CHECK(hash_of("") == 0);
    CHECK(hash_of("abc") == 0x8C41A58AF3920C75ULL);
    CHECK(hash_of("abcdefghi") == 0x5549A2D1FB0673F9ULL);
    // The explicit length keeps the zero byte, which a plain literal would lose. One zero after
    // "a" leaves the hash unchanged, but a ninth byte changes it even when it is zero.
    CHECK(hash_of("a") == hash_of(std::string("a\0", 2)));
    CHECK(hash_of("a") != hash_of(std::string("a\0\0\0\0\0\0\0\0", 9)));
}

TEST_CASE("the hot-loop forms of byte_string_hash equal it at every length") {
    // 8 readable bytes past the end, as the padded form requires.
    std::string text;
    // 78 bytes are the longest tested length, 70, plus the 8 spare ones. The values run from 65 to
    // 254, so no byte is zero and anything read past the end without being masked off would change
    // the hash.
    for (int i = 0; i < 78; ++i) text.push_back(static_cast<char>(0x41 + (i * 37) % 190));
    bool padded = true, branch_free = true;
    // Lengths 0 to 70 cover every remainder modulo 8, with up to eight full words before it.
    for (std::size_t len = 0; len <= 70; ++len) {
        const std::uint64_t want = byte_string_hash(text.data(), len);
        padded = padded && padded_byte_string_hash(text.data(), len) == want;
        branch_free = branch_free && branch_free_byte_string_hash(text.data(), len) == want;
    }
    CHECK(padded);
    CHECK(branch_free);
}

TEST_CASE("round seeds are the first 2t outputs of mt19937_64(seed)") {
    FastSimilaritySketch sk(128, 42);
    std::mt19937_64 ref(42);
    CHECK(sk.round_seeds().size() == 256);
    bool same = true;
    // Compares in order, one engine output per seed; once a seed differs, the result stays false.
    for (auto s : sk.round_seeds()) same = same && s == ref();
    CHECK(same);
    CHECK(sk.mask() == 127);
    // The standard's own check value for the engine this relies on.
    std::mt19937_64 std_check;
    // Skips 9999 outputs so that the next call returns the 10000th.
    std_check.discard(9999);
    CHECK(std_check() == 9981545732273789042ULL);
}

TEST_CASE("size validation") {
    // The size must be a power of two from 1 to 4096: 0 is too small, 4095 is no power of two and
    // 8192 is too large.
    CHECK_THROWS(FastSimilaritySketch(0, 1), std::runtime_error);
    CHECK_THROWS(FastSimilaritySketch(4095, 1), std::runtime_error);
    CHECK_THROWS(FastSimilaritySketch(8192, 1), std::runtime_error);
    FastSimilaritySketch one(1, 1);
    // The smallest size still has two round seeds, and its mask of 0 sends every value to bin 0.
    CHECK(one.t() == 1 && one.mask() == 0 && one.round_seeds().size() == 2);
}

TEST_CASE("worker copy sketches exactly as the sketcher") {
    FastSimilaritySketch sk(256, 9);
    // The worker is built from the size and the finished seeds instead of the seed number, so
    // equal sketches show that it needs nothing else from the sketcher.
    FastSimilaritySketch worker(sk.t(), sk.round_seeds());
    std::mt19937_64 rng(3);
    // The set sizes lie well below and above the 256 bins.
    for (std::size_t n : {1u, 10u, 1000u}) {
        auto v = random_u64(rng, n, 0);
        CHECK(sk.sketch_prehashed(v.data(), n) == worker.sketch_prehashed(v.data(), n));
    }
}

TEST_CASE("empty set fills every bin in phase 2, t = 4096 wraps the round field") {
    FastSimilaritySketch sk(4096, 1);
    auto s = sk.sketch_prehashed(nullptr, 0);
    // Bin b of an empty set holds round t + b above bit 52 and all low bits set. The field has 12
    // bits, so for t = 4096 the round 4096 + 5 is stored as 5.
    CHECK(s[0] == kLow52);
    // The last bin's round wraps to 4095, which sets every bit of the field, so a filled bin here
    // has the same value as kEmpty.
    CHECK(s[4095] == kEmpty);
    CHECK(s[5] == ((std::uint64_t{5} << 52) | kLow52));
    FastSimilaritySketch small(8, 1);
    auto e = small.sketch_prehashed(nullptr, 0);
    // With 8 bins the rounds are 8 to 15 and fit without wrapping.
    for (std::uint64_t b = 0; b < 8; ++b) CHECK(e[b] == (((8 + b) << 52) | kLow52));
}

namespace {

// Every vector form the CPU offers, whichever the dispatcher would pick.
std::vector<const detail::KernelOps*> vector_forms() {
    std::vector<const detail::KernelOps*> forms;
    // A null table means that the form cannot be used here, so it is left out.
    for (const detail::KernelOps* f : {detail::avx2_ops(), detail::avx512_ops()})
        if (f != nullptr) forms.push_back(f);
    return forms;
}

}  // namespace

TEST_CASE("dispatch picks the widest form the CPU offers") {
    const detail::KernelOps* expected = &detail::scalar_ops();
#ifndef VELMORA_FORCE_SCALAR
    // The wider form is looked at last so that it replaces the narrower one. In a forced scalar
    // build, expected stays on the scalar table.
    if (detail::avx2_ops() != nullptr) expected = detail::avx2_ops();
    if (detail::avx512_ops() != nullptr) expected = detail::avx512_ops();
#endif
    // Compares addresses, so each accessor has to return the same table object on every call.
    CHECK(&detail::active_ops() == expected);
    CHECK(std::string(kernel_name()) == expected->name);
}

TEST_CASE("every vector kernel form equals the scalar form") {
    const detail::KernelOps& scalar = detail::scalar_ops();
    const auto forms = vector_forms();
    // Without a vector form the loops below do nothing and the test passes, so the output states
    // which forms were really compared.
    std::printf("  vector forms exercised:");
    for (const auto* f : forms) std::printf(" %s", f->name);
    std::printf("%s\n",
                forms.empty() ? " none (neither AVX2 nor AVX-512 on this CPU and build)" : "");
    // Sizes on both sides of every form's thresholds (vector widths, the
    // round- and value-parallel splits, t) and a few large sets.
    const std::vector<std::size_t> sizes{0,  1,   2,   7,   8,   9,   31,  32,   33,   63,   64,
                                         65, 127, 128, 129, 255, 256, 257, 1000, 4099, 20000};
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(12345);
    for (const detail::KernelOps* simd : forms) {
        for (std::size_t n : sizes) {
            // prehash of 32-bit tokens
            std::vector<std::uint32_t> tokens(n);
            for (auto& x : tokens) x = static_cast<std::uint32_t>(rng());
            std::vector<std::uint64_t> a(n), b(n);
            scalar.prehash_u32(tokens.data(), n, a.data());
            simd->prehash_u32(tokens.data(), n, b.data());
            CHECK(a == b);

            // phase-2 minimum, with small alphabets too so ties occur
            for (std::uint64_t range : {std::uint64_t{0}, std::uint64_t{5}}) {
                // The second round draws only values 0 to 4, so larger sets are full of repeats.
                auto v = random_u64(rng, n, range);
                const std::uint64_t seed = rng();
                CHECK(scalar.min_hash(v.data(), n, seed) == simd->min_hash(v.data(), n, seed));

                // phase 1 from empty slots, with t below one vector, at the
                // scan/count split and at the largest size
                for (std::size_t t : {1u, 4u, 8u, 128u, 512u, 1024u, 4096u}) {
                    // Built only for its 2t round seeds; the kernels are called directly with t
                    // and the mask t - 1.
                    FastSimilaritySketch sk(t, seed);
                    // Both runs need their own slots, all empty, because phase 1 writes into them.
                    std::vector<std::uint64_t> s1(t, kEmpty), s2(t, kEmpty);
                    const bool done1 =
                        scalar.phase1(v.data(), n, t, t - 1, sk.round_seeds().data(), s1.data());
                    const bool done2 =
                        simd->phase1(v.data(), n, t, t - 1, sk.round_seeds().data(), s2.data());
                    CHECK(s1 == s2);
                    // The returned flag has to agree as well as the slots, so that both forms
                    // report the same outcome for the phase.
                    CHECK(done1 == done2);
                }
            }

            // the whole fill, on distinct values and on values with repeats
            for (std::int32_t t : {1, 2, 64, 128, 4096}) {
                FastSimilaritySketch sk(static_cast<std::uint64_t>(t), n);
                // Sets of more than 50 values must contain repeats in the second round, as the
                // values are below 50.
                for (std::uint64_t range : {std::uint64_t{0}, std::uint64_t{50}}) {
                    auto v = random_u64(rng, n, range);
                    std::vector<std::uint64_t> o1(t), o2(t);
                    // The two calls differ only in the kernel table and the output, so a
                    // difference can come only from the kernels.
                    detail::two_phase_fill(v.data(), n, t, sk.mask(), sk.round_seeds().data(),
                                           o1.data(), scalar);
                    detail::two_phase_fill(v.data(), n, t, sk.mask(), sk.round_seeds().data(),
                                           o2.data(), *simd);
                    CHECK(o1 == o2);
                }
            }
        }
    }
}

TEST_CASE("row routines equal single-set entries") {
    FastSimilaritySketch sk(64, 5);
    std::mt19937_64 rng(8);
    std::vector<std::uint32_t> tokens(500);
    for (auto& x : tokens) x = static_cast<std::uint32_t>(rng());
    // Row i runs from offsets[i] to offsets[i + 1], so the rows have 0, 1, 199 and 300 tokens and
    // the empty row comes first.
    const std::vector<std::uint64_t> offsets{0, 0, 1, 200, 500};
    std::vector<std::uint64_t> out(4 * 64);
    sketch_rows_u32(sk, tokens.data(), offsets.data(), 4, out.data());
    for (std::size_t i = 0; i < 4; ++i) {
        auto single = sk.sketch_tokens_u32(tokens.data() + offsets[i], offsets[i + 1] - offsets[i]);
        // Row i fills the 64 values from i * 64.
        CHECK(std::vector<std::uint64_t>(out.begin() + i * 64, out.begin() + (i + 1) * 64) ==
              single);
    }
}

TEST_CASE("byte-string entries equal the prehashed entry over their hashes") {
    FastSimilaritySketch sk(128, 42);
    // Includes an empty string, which still counts as a member of the set, as well as non-ASCII
    // bytes and a string longer than three 8-byte words.
    const std::vector<std::string> strings{"abc", "", "abcdefghi", "naïve", std::string(30, 'x')};
    std::vector<std::uint64_t> hashes;
    std::vector<const char*> data;
    std::vector<std::uint64_t> lengths;
    for (const auto& s : strings) {
        hashes.push_back(hash_of(s));
        // The pointers borrow from strings, which must stay unchanged until the last call below.
        data.push_back(s.data());
        lengths.push_back(s.size());
    }
    const auto expected = sk.sketch_prehashed(hashes.data(), hashes.size());
    CHECK(sk.sketch_byte_strings(strings) == expected);
    CHECK(sk.sketch_byte_views(data.data(), lengths.data(), data.size()) == expected);

    // Two rows: the first three strings, then the last two.
    const std::vector<std::uint64_t> offsets{0, 3, 5};
    std::vector<std::uint64_t> out(2 * 128);
    // The offsets count strings, not bytes, so the second row starts at string 3 and takes 2 of
    // them.
    sketch_rows_byte_views(sk, data.data(), lengths.data(), offsets.data(), 2, out.data());
    CHECK(std::vector<std::uint64_t>(out.begin(), out.begin() + 128) ==
          sk.sketch_prehashed(hashes.data(), 3));
    CHECK(std::vector<std::uint64_t>(out.begin() + 128, out.end()) ==
          sk.sketch_prehashed(hashes.data() + 3, 2));
}

// Core tests of the LSH index: band keys and seeds, the bucket table's storage
// rules and limits, and the index operations' argument checks.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "velmora/detail/bucket_table.hpp"
#include "velmora/lsh.hpp"

namespace {

using velmora::LSH;
using velmora::detail::BucketTable;
using velmora::detail::IdView;

// Odd 64-bit multiplier from which the expected band seeds and band keys are built. Products with
// it wrap modulo 2^64, which is defined for unsigned types, and because it is odd its multiples by
// 1 to 16 stay distinct and nonzero.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// MurmurHash3 finaliser written out from its definition, independent of the
// production helper.
std::uint64_t ref_fmix(std::uint64_t x) {
    // Every step can be undone (xor with a right shift, multiplication by an odd number), so
    // distinct inputs give distinct outputs and 0 maps to 0. The seed checks below depend on both
    // facts.
    x = x ^ (x >> 33);
    x = x * 0xff51afd7ed558ccdULL;
    x = x ^ (x >> 33);
    x = x * 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

std::vector<std::uint64_t> ids(const IdView& v) { return {v.begin(), v.end()}; }

// Gives "" when fn throws nothing, so a check that expects a message also fails if the call goes
// through. The text is copied into a string because what() points into an exception that ends with
// the handler.
template <class Fn>
std::string message_of(Fn fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST_CASE("band keys follow the chained fmix definition") {
    LSH lsh(4, 2);
    // The first seed mixes the default seed with 1 * kGolden. The two are equal, so the xor is 0
    // and the finaliser keeps it 0.
    CHECK(lsh.band_seeds()[0] == 0);  // fmix64(seed ^ seed) with the default seed
    const std::uint64_t row[4] = {11, 22, 33, 44};
    // A key starts as rows-per-band times kGolden, xored with the band seed; each value is then
    // xored in and the result finalised. With 4 values in 2 bands, the first band covers 11 and
    // 22.
    CHECK(velmora::band_key(lsh.band_seeds()[0], 2, row) ==
          ref_fmix(ref_fmix((2 * kGolden) ^ 11) ^ 22));
    const std::uint64_t s1 = lsh.band_seeds()[1];
    // The second band reads columns 2 and 3, hence row + 2, and starts from its own seed.
    CHECK(velmora::band_key(s1, 2, row + 2) == ref_fmix(ref_fmix((2 * kGolden ^ s1) ^ 33) ^ 44));
    const std::uint64_t swapped[2] = {22, 11};
    // The chaining makes the order of values count, and the seed keeps equal values in different
    // bands from sharing a key.
    CHECK(velmora::band_key(0, 2, swapped) != velmora::band_key(0, 2, row));
    CHECK(velmora::band_key(s1, 2, row) != velmora::band_key(0, 2, row));
    const std::uint64_t empty_slot = ~std::uint64_t{0};
    // A band of one value starts from 1 * kGolden, and a value with all bits set is mixed like any
    // other.
    CHECK(velmora::band_key(7, 1, &empty_slot) == ref_fmix((kGolden ^ 7) ^ empty_slot));
}

TEST_CASE("band seeds mix the seed with multiples of the golden ratio") {
    LSH zero(64, 16, 0);
    LSH deflt(64, 16);
    for (std::uint64_t i = 0; i < 16; ++i) {
        CHECK(zero.band_seeds()[i] == ref_fmix(kGolden * (i + 1)));
        CHECK(deflt.band_seeds()[i] == ref_fmix(kGolden ^ (kGolden * (i + 1))));
        // Index 0 is left out because the default seed cancels to 0 there. For later bands the xor
        // is of two different multiples, so the result cannot be 0.
        if (i > 0)
            CHECK(deflt.band_seeds()[i] != 0 && deflt.band_seeds()[i] != deflt.band_seeds()[i - 1]);
    }
}

// The small counts show the rounding up: 7 * 5/3 is 11.67 and gives 12. 2576980378 is the first n
// whose result passes 2^32, by one, and is cut back to it. For the largest n, the product with 5
// does not fit in 64 bits, so the limit must hold without relying on a wrapped product.
TEST_CASE("per-table reserve count is ceil(n * 5/3) limited to 2^32") {
    // clang-format off: (n, expected count) pairs
    const std::uint64_t cases[][2] = {
        {1, 2}, {2, 4}, {3, 5}, {6, 10}, {7, 12},
        {2576980378, 1ULL << 32}, {1ULL << 40, 1ULL << 32}, {~0ULL, 1ULL << 32},
    };
    // clang-format on
    for (const auto& c : cases) CHECK(velmora::table_reserve_count(c[0]) == c[1]);
}

TEST_CASE("a key with one small id needs no list; lists stay ascending") {
    BucketTable table;
    CHECK(table.find(5).empty());
    table.file(5, 3);
    table.file(6, 4);
    CHECK_RANGE_EQ(ids(table.find(5)), (std::vector<std::uint64_t>{3}));
    // size() counts keys, not ids, and a lone small id leaves the list count at 0.
    CHECK(table.num_lists() == 0 && table.size() == 2);
    std::vector<std::uint64_t> seen;
    // The callback is shown the ids filed under the key before the new one joins them. It copies
    // them out, so seen holds {3} after this call and {3, 9} after the next.
    table.file(5, 9, [&](const IdView& v) noexcept { seen.assign(v.begin(), v.end()); });
    table.file(5, 12, [&](const IdView& v) noexcept { seen.assign(v.begin(), v.end()); });
    CHECK_RANGE_EQ(seen, (std::vector<std::uint64_t>{3, 9}));
    CHECK_RANGE_EQ(ids(table.find(5)), (std::vector<std::uint64_t>{3, 9, 12}));
    // The second id under key 5 started one list and the third extended it; key 6 still has none.
    CHECK(table.num_lists() == 1 && table.size() == 2);
    CHECK(table.find(7).empty());
}

TEST_CASE("ids beyond 31 bits are stored exactly") {
    BucketTable table;
    // If ids were cut to 31 bits, big would read back as 0 and big + 1 as 1, so the comparisons
    // below would show the loss.
    const std::uint64_t big = (1ULL << 31), huge = ~0ULL - 1;
    table.file(1, (1ULL << 31) - 1);  // largest inline id
    table.file(2, big);
    // Key 1 goes from an inline id to a pair whose second id is too large to be inline.
    table.file(1, big + 1);
    table.file(2, huge);
    // A single id over the inline limit must still read back as a view of one entry.
    table.file(3, huge);
    CHECK_RANGE_EQ(ids(table.find(1)), (std::vector<std::uint64_t>{(1ULL << 31) - 1, big + 1}));
    CHECK_RANGE_EQ(ids(table.find(2)), (std::vector<std::uint64_t>{big, huge}));
    CHECK_RANGE_EQ(ids(table.find(3)), (std::vector<std::uint64_t>{huge}));
}

TEST_CASE("a full table refuses a new key but still files known keys") {
    BucketTable table(3);
    table.file(10, 0);
    table.file(11, 1);
    table.file(12, 2);
    // The limit is on distinct keys. Refusal is tried with a small and a large id, and neither
    // attempt may leave a trace: both keys stay unknown and the size stays 3.
    CHECK_THROWS(table.file(13, 3), std::overflow_error);
    CHECK_THROWS(table.file(14, 1ULL << 40), std::overflow_error);
    CHECK(table.find(13).empty() && table.find(14).empty() && table.size() == 3);
    table.file(11, 4);
    table.file(12, 1ULL << 40);
    CHECK_RANGE_EQ(ids(table.find(11)), (std::vector<std::uint64_t>{1, 4}));
    CHECK_RANGE_EQ(ids(table.find(12)), (std::vector<std::uint64_t>{2, 1ULL << 40}));
}

TEST_CASE("reserve never shrinks and clear keeps capacity") {
    BucketTable table;
    table.reserve(1000);
    const std::size_t room = table.max_load();
    CHECK(room >= 1000);
    table.reserve(10);
    CHECK(table.max_load() == room);
    for (std::uint64_t k = 0; k < 500; ++k) table.file(k * 7919, k);
    // A second id under key 0 creates a list, so clear() has lists as well as keys to drop.
    table.file(0, 600);
    table.clear();
    CHECK(table.max_load() == room && table.size() == 0 && table.num_lists() == 0);
    CHECK(table.find(0).empty() && table.find(7919).empty());
    BucketTable limited(100);
    limited.reserve(1ULL << 40);  // limited to the key limit, not refused
    // The request for 2^40 is cut to the limit of 100 keys; the upper bound shows that the table
    // was not sized for the request.
    CHECK(limited.max_load() >= 100 && limited.max_load() < 1000);
}

TEST_CASE("constructor checks run in order") {
    // These arguments break several rules at once, so the message tells which check came first.
    // The zero check has to precede the divisibility check, which would otherwise divide by zero.
    CHECK(message_of([] { LSH(0, 0, 0, 5); }) == "num_perm and num_bands must be > 0");
    CHECK(message_of([] { LSH(128, 3, 0, 5); }) == "num_perm must be divisible by num_bands");
    CHECK(message_of([] { LSH(128, 32, 0, 2); }) ==
          "OpenMP support is disabled; num_threads must be 0 or 1");
}

TEST_CASE("width is checked before anything is touched") {
    LSH lsh(4, 2);
    const std::uint64_t rows[6] = {1, 2, 3, 4, 5, 6};
    // The width is refused even with zero rows, so a wrong shape does not pass just because the
    // batch is empty.
    CHECK_THROWS(lsh.insert(rows, 0, 3), std::invalid_argument);
    // The outputs are filled beforehand so that a call which clears or resizes them before
    // checking the width is noticed.
    std::vector<std::uint64_t> flat{7}, indptr{8, 9};
    CHECK_THROWS(lsh.query_batch_csr(rows, 1, 3, flat, indptr), std::invalid_argument);
    CHECK(flat.size() == 1 && indptr.size() == 2);
    std::vector<std::uint8_t> flags{5};
    CHECK_THROWS(lsh.duplicates(rows, 1, 6, 0, flags), std::invalid_argument);
    CHECK_THROWS(lsh.insert_and_query_duplicates(rows, 0, 5, flags), std::invalid_argument);
    CHECK(flags.size() == 1 && flags[0] == 5);
    // No id was handed out by the refused inserts.
    CHECK(lsh.next_id() == 0);
}

TEST_CASE("single rows: exact length for rows of a list, at least num_perm for a query") {
    LSH lsh(4, 2);
    const std::uint64_t row[5] = {1, 2, 3, 4, 5};
    lsh.insert(row, 1, 4);
    const std::string short_row = "Row length must equal num_perm";
    CHECK(message_of([&] { lsh.check_row_length(3); }) == short_row);
    CHECK(message_of([&] { lsh.check_row_length(5); }) == short_row);
    lsh.check_row_length(4);
    CHECK(message_of([&] { lsh.check_width(5); }) == "t must equal num_perm");
    std::vector<std::uint64_t> out{9};
    CHECK(message_of([&] { lsh.query_into(row, 3, out); }) == short_row);
    // A refused query leaves the caller's vector as it was, while the accepted one below replaces
    // the old 9.
    CHECK(out.size() == 1 && out[0] == 9);
    // A longer row is read up to num_perm, as the pointer-only form reads it.
    lsh.query_into(row, 5, out);
    CHECK_RANGE_EQ(out, (std::vector<std::uint64_t>{0}));
}

TEST_CASE("matrix and row-list forms agree; both query shapes agree") {
    // With bands of two columns, row 1 shares only its first band with rows 0 and 3, row 2 shares
    // only its second, and rows 0 and 3 share both.
    const std::uint64_t data[4][4] = {{1, 2, 3, 4}, {1, 2, 9, 9}, {8, 8, 3, 4}, {1, 2, 3, 4}};
    const std::uint64_t* rows[4] = {data[0], data[1], data[2], data[3]};
    LSH by_matrix(4, 2), by_rows(4, 2);
    by_matrix.insert(&data[0][0], 4, 4);
    std::vector<std::uint8_t> flags;
    by_rows.insert_and_query_duplicates(rows, 4, 4, flags);
    // Row 0 is flagged although the rows it matches come after it in the batch.
    CHECK_RANGE_EQ(flags, (std::vector<std::uint8_t>{1, 1, 1, 1}));
    CHECK(by_matrix.next_id() == 4 && by_rows.next_id() == 4);
    std::vector<std::uint64_t> flat, indptr, one;
    by_rows.query_batch_csr(&data[0][0], 4, 4, flat, indptr);
    // Row 0 finds all 4 rows, rows 1 and 2 find 3 each, and row 3 finds 4. An id met in both bands
    // is listed once, or the counts would be higher.
    CHECK_RANGE_EQ(indptr, (std::vector<std::uint64_t>{0, 4, 7, 10, 14}));
    for (std::size_t i = 0; i < 4; ++i) {
        std::vector<std::uint64_t> expect(flat.begin() + indptr[i], flat.begin() + indptr[i + 1]);
        by_matrix.query_into(data[i], one);
        CHECK_RANGE_EQ(one, expect);
        CHECK_RANGE_EQ(by_matrix.query(data[i]), expect);
    }
    by_matrix.clear();
    CHECK(by_matrix.next_id() == 0 && by_matrix.query(data[0]).empty());
    // After clear() ids start again from 0, so row 2 is now id 0, and data[3] finds it through the
    // shared second band (3, 4).
    by_matrix.insert(rows + 2, 1, 4);
    CHECK_RANGE_EQ(by_matrix.query(data[3]), (std::vector<std::uint64_t>{0}));
}

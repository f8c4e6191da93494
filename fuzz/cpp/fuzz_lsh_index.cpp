// The LSH index against brute-force band comparison: batches of rows over a
// small alphabet (so that bands collide) are inserted in either form, with or
// without duplicate flags; then every row's candidates, the batch query and
// the self-query flags are compared with those found by comparing band keys
// of every pair of rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "velmora/lsh.hpp"

namespace {

using Row = std::vector<std::uint64_t>;

// The model of the index: it keeps the band keys of each row at the position equal to the row's id
// and answers queries by scanning them all. Rows must therefore be appended in the order in which
// the index hands out ids.
struct Brute {
    std::uint64_t num_perm, num_bands, band_size;
    std::vector<std::uint64_t> seeds;
    std::vector<Row> keys;  // band keys of every inserted row, by id

    Row keys_of(const std::uint64_t* row) const {
        Row k(num_bands);
        // Band b covers band_size consecutive values from b * band_size. With 8 values in 4 bands,
        // band 3 reads row[6] and row[7].
        for (std::uint64_t b = 0; b < num_bands; ++b)
            k[b] = velmora::band_key(seeds[b], band_size, row + b * band_size);
        return k;
    }
    bool collide(const Row& a, const Row& b) const {
        // Keys are compared only within the same band; equal keys in different bands are no
        // collision.
        for (std::uint64_t i = 0; i < num_bands; ++i)
            if (a[i] == b[i]) return true;
        return false;
    }
    Row candidates(const std::uint64_t* row) const {
        const Row k = keys_of(row);
        Row out;
        // Each id is added once, however many bands match, and in ascending order. The index's
        // answers are compared with this row exactly, so they must be sorted and free of repeats
        // too.
        for (std::uint64_t id = 0; id < keys.size(); ++id)
            if (collide(k, keys[id])) out.push_back(id);
        return out;
    }
    // Flag of a row given its own id (ids equal to it do not count).
    bool flagged(const std::uint64_t* row, std::uint64_t own) const {
        const Row k = keys_of(row);
        for (std::uint64_t id = 0; id < keys.size(); ++id)
            if (id != own && collide(k, keys[id])) return true;
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Pairs of row length and band count. The first is a multiple of the second, so t / bands
    // below is exact: {6, 3} gives bands of 2 values.
    static constexpr std::uint64_t kShapes[][2] = {{1, 1}, {2, 1}, {2, 2}, {4, 2},
                                                   {6, 3}, {8, 4}, {8, 8}};
    const auto& shape = kShapes[in.ConsumeIntegralInRange<std::size_t>(0, 6)];
    const std::uint64_t t = shape[0], bands = shape[1];
    velmora::LSH lsh(t, bands, in.ConsumeIntegral<std::uint64_t>());
    // The model takes the index's own band seeds, so both sides derive the same keys and can
    // differ only in how they match them.
    Brute brute{t, bands, t / bands, lsh.band_seeds(), {}};
    const std::uint64_t alphabet = in.ConsumeIntegralInRange<std::uint64_t>(1, 4);

    while (in.remaining_bytes() > 0) {
        // Zero rows is a valid draw, so empty batches go through the calls below as well.
        const std::size_t B = in.ConsumeIntegralInRange<std::size_t>(0, 40);
        Row matrix(B * t);
        for (auto& v : matrix) v = in.ConsumeIntegralInRange<std::uint64_t>(0, alphabet);
        std::vector<const std::uint64_t*> rows(B);
        for (std::size_t i = 0; i < B; ++i) rows[i] = matrix.data() + i * t;
        // Read before the insert, because row i of this batch receives id start + i.
        const std::uint64_t start = lsh.next_id();

        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
                lsh.insert(matrix.data(), B, t);
                break;
            case 1:
                lsh.insert(rows.data(), B, t);
                break;
            case 2:
            case 3: {
                std::vector<std::uint8_t> flags;
                if (in.ConsumeBool())
                    lsh.insert_and_query_duplicates(matrix.data(), B, t, flags);
                else
                    lsh.insert_and_query_duplicates(rows.data(), B, t, flags);
                // The whole batch enters the model before any flag is checked, since a row also
                // counts as a duplicate of a later row in its batch. Two equal rows inserted at
                // start = 10 get ids 10 and 11, and both must be flagged.
                for (std::size_t i = 0; i < B; ++i) brute.keys.push_back(brute.keys_of(rows[i]));
                FUZZ_CHECK(flags.size() == B);
                for (std::size_t i = 0; i < B; ++i)
                    FUZZ_CHECK(flags[i] == (brute.flagged(rows[i], start + i) ? 1 : 0));
                continue;
            }
            case 4: {
                std::vector<std::uint64_t> flat, indptr, one;
                lsh.query_batch_csr(matrix.data(), B, t, flat, indptr);
                FUZZ_CHECK(indptr.size() == B + 1 && indptr[0] == 0);
                for (std::size_t i = 0; i < B; ++i) {
                    const Row expected = brute.candidates(rows[i]);
                    // Row i's candidates lie in flat from indptr[i] up to indptr[i + 1]; offsets
                    // 0, 2, 2 mean two for row 0 and none for row 1.
                    FUZZ_CHECK(Row(flat.begin() + indptr[i], flat.begin() + indptr[i + 1]) ==
                               expected);
                    // The vector is reused from row to row, so query_into has to replace the
                    // previous answer, not append to it.
                    lsh.query_into(rows[i], one);
                    FUZZ_CHECK(one == expected);
                    FUZZ_CHECK(lsh.query(rows[i]) == expected);
                }
                continue;
            }
            case 5: {
                // These rows are only looked up, not inserted, so self_start need not match their
                // real ids. Row i ignores stored id self_start + i, whichever row that is; if no
                // such id is stored, nothing is ignored.
                const std::uint64_t self_start = in.ConsumeIntegralInRange<std::uint64_t>(0, 50);
                std::vector<std::uint8_t> flags;
                lsh.duplicates(matrix.data(), B, t, self_start, flags);
                FUZZ_CHECK(flags.size() == B);
                for (std::size_t i = 0; i < B; ++i)
                    FUZZ_CHECK(flags[i] == (brute.flagged(rows[i], self_start + i) ? 1 : 0));
                continue;
            }
        }
        // Reached only after the two plain inserts; the other cases continue the loop, having
        // updated the model themselves or stored nothing.
        for (std::size_t i = 0; i < B; ++i) brute.keys.push_back(brute.keys_of(rows[i]));
        FUZZ_CHECK(lsh.next_id() == brute.keys.size());
    }
    return 0;
}

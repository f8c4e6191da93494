// Core tests of the exact pass's seen texts (store/exact_seen.hpp) against a
// std::map model of "the first document of each key", over batches that hold
// copies within themselves and of earlier batches, keys that share their first
// 64 bits or their partition, tables grown from two slots, and several threads.
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "check.hpp"
#include "store/exact_seen.hpp"

using velmora::store::ExactSeen;

namespace {

struct Case {
    std::uint64_t high_mod;  // 0: any first 64 bits; else only this many values
    std::size_t first_slots;
    unsigned threads;
    std::size_t batch;
};

void check_against_model(const Case& c) {
    std::mt19937_64 rng(c.high_mod * 131 + c.first_slots * 7 + c.threads);
    // distinct keys, then a corpus drawing from them with replacement
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    // (few keys where they share a table's probe run: each lookup walks it)
    const int distinct = c.high_mod && c.high_mod < 100 ? 3000 : 40000;
    for (int k = 0; k < distinct; ++k) {
        std::uint64_t high = rng();
        if (c.high_mod) high %= c.high_mod;  // same partition and shared first 64 bits
        // only the top 32 bits of the second word are a part of the key
        keys.push_back({high, (rng() & 0xFFFFFFFF00000000ull) | (rng() & 0xFFFFFFFFull)});
    }
    const std::size_t docs = 70000;
    std::vector<std::uint64_t> hashes;
    for (std::size_t d = 0; d < docs; ++d) {
        auto [h, l] = keys[rng() % keys.size()];
        if (rng() % 2) l ^= 0x12345678u;  // low 32 bits differ: the same key
        hashes.push_back(h);
        hashes.push_back(l);
    }
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::int64_t> first_of;
    std::vector<std::int64_t> want(docs);
    for (std::size_t d = 0; d < docs; ++d) {
        auto key =
            std::make_pair(hashes[2 * d], static_cast<std::uint32_t>(hashes[2 * d + 1] >> 32));
        auto it = first_of.emplace(key, static_cast<std::int64_t>(d)).first;
        want[d] = it->second;
    }
    ExactSeen seen(c.first_slots);
    std::vector<std::int64_t> got(docs, -1);
    for (std::size_t start = 0; start < docs; start += c.batch) {
        const std::size_t n = std::min(c.batch, docs - start);
        seen.lookup(hashes.data() + 2 * start, n, start, got.data() + start, c.threads);
    }
    CHECK_RANGE_EQ(got, want);
    CHECK(seen.size() == first_of.size());
    CHECK(seen.bytes() >= seen.size() * 16);
}

}  // namespace

TEST_CASE("exact seen: first documents as a map gives them, whatever the tables and threads") {
    const Case cases[] = {
        {0, 64, 1, 1000},     // one thread, batches smaller than a parallel lookup
        {0, 2, 4, 65536},     // tables grown from two slots, on four threads
        {3, 2, 3, 7000},      // three first-64-bit values: one partition, long probe runs
        {3, 2, 3, 40000},     // the same with a second thread that has no keys
        {0, 64, 300, 70000},  // more threads than a batch's keys call for
        {1 << 20, 8, 2, 40000},
    };
    for (const Case& c : cases) check_against_model(c);
}

TEST_CASE("exact seen: document numbers beyond 40 bits are refused") {
    ExactSeen seen;
    const std::uint64_t hashes[4] = {1, 2, 3, 4};
    std::int64_t owner[2];
    seen.lookup(hashes, 2, ExactSeen::max_documents - 2, owner, 1);
    CHECK(owner[0] == static_cast<std::int64_t>(ExactSeen::max_documents - 2));
    bool refused = false;
    try {
        seen.lookup(hashes, 2, ExactSeen::max_documents - 1, owner, 1);
    } catch (const std::length_error&) {
        refused = true;
    }
    CHECK(refused);
}

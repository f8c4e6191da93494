#include "store/exact_seen.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

namespace velmora::store {

namespace {

constexpr std::uint64_t free_owner = ExactSeen::max_documents;
// A table grows before it is 4/5 full: linear probing then looks at a few
// slots, two or three cache lines, for a key it does not hold.
constexpr std::size_t load_num = 4, load_den = 5;
// Keys per thread a batch needs before another thread takes a share: starting a
// thread costs about what a few thousand lookups do, and on six loaded cores a
// batch of 4096 keys took three times as long on six threads as on one, one of
// 65536 half as long.
constexpr std::size_t keys_per_thread = 16384;
// Keys between a slot's prefetch and its lookup.
constexpr std::size_t prefetch_ahead = 16;

inline std::uint64_t owner_of(const ExactSeen::Slot& slot) {
    return (static_cast<std::uint64_t>(slot.word & 0xFF) << 32) | slot.owner;
}

// Where a key's probe starts: its bits after the partition's are uniform, so a
// multiply-shift maps them onto any table size.
inline std::size_t home(std::uint64_t rest, std::size_t size) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(rest) * size) >> 64);
}

ExactSeen::Slot free_slot() { return {0xFF, 0, 0xFFFFFFFFu}; }

}  // namespace

ExactSeen::ExactSeen(std::size_t first_slots) : tables_(partitions) {
    first_slots = std::max<std::size_t>(first_slots, 2);
    for (Table& table : tables_) table.slots.assign(first_slots, free_slot());
}

void ExactSeen::grow(Table& table) {
    const std::size_t size = table.slots.size();
    // by half: the tables' average fill stays near two thirds
    std::vector<Slot> slots(std::max(size + size / 2, size + 2), free_slot());
    for (const Slot& slot : table.slots) {
        if (owner_of(slot) == free_owner) continue;
        std::size_t at = home(slot.word & ~std::uint64_t{0xFF}, slots.size());
        while (owner_of(slots[at]) != free_owner) at = at + 1 == slots.size() ? 0 : at + 1;
        slots[at] = slot;
    }
    table.slots.swap(slots);
}

std::int64_t ExactSeen::find_or_add(Table& table, std::uint64_t high, std::uint32_t low,
                                    std::uint64_t document) {
    const std::uint64_t rest = high << partition_bits;
    std::size_t size = table.slots.size();
    std::size_t at = home(rest, size);
    for (;;) {
        Slot& slot = table.slots[at];
        const std::uint64_t held = owner_of(slot);
        if (held == free_owner) break;
        if ((slot.word & ~std::uint64_t{0xFF}) == rest && slot.low == low)
            return static_cast<std::int64_t>(held);
        at = at + 1 == size ? 0 : at + 1;
    }
    if ((table.used + 1) * load_den > size * load_num) {
        grow(table);
        size = table.slots.size();
        at = home(rest, size);
        while (owner_of(table.slots[at]) != free_owner) at = at + 1 == size ? 0 : at + 1;
    }
    table.slots[at] = {rest | (document >> 32), low, static_cast<std::uint32_t>(document)};
    ++table.used;
    return static_cast<std::int64_t>(document);
}

void ExactSeen::lookup_partitions(const std::uint64_t* hashes, std::size_t n, std::uint64_t first,
                                  std::int64_t* owner, unsigned part, unsigned stride) {
    for (std::size_t i = 0; i < n; ++i) {
        // Tables of millions of keys live in memory, not in the caches: the slot
        // a later key starts at is asked for now (a hint only; the tables are this
        // thread's own), so that lookups wait for memory side by side rather than
        // one after another. The cost per key then stays near that of a small table.
        if (i + prefetch_ahead < n) {
            const std::uint64_t ahead = hashes[2 * (i + prefetch_ahead)];
            const auto q = static_cast<unsigned>(ahead >> (64 - partition_bits));
            if (q % stride == part) {
                const Table& table = tables_[q];
                __builtin_prefetch(&table.slots[home(ahead << partition_bits, table.slots.size())]);
            }
        }
        const std::uint64_t high = hashes[2 * i];
        const auto p = static_cast<unsigned>(high >> (64 - partition_bits));
        if (p % stride != part) continue;
        const auto low = static_cast<std::uint32_t>(hashes[2 * i + 1] >> 32);
        owner[i] = find_or_add(tables_[p], high, low, first + i);
    }
}

void ExactSeen::lookup(const std::uint64_t* hashes, std::size_t n, std::uint64_t first,
                       std::int64_t* owner, unsigned threads) {
    if (first > max_documents || n > max_documents - first)
        throw std::length_error("the exact pass holds document numbers below 2**40 - 1");
    const auto most = static_cast<unsigned>(std::min<std::size_t>(n / keys_per_thread, partitions));
    const unsigned workers = std::clamp(threads, 1u, std::max(most, 1u));
    if (workers == 1) {
        lookup_partitions(hashes, n, first, owner, 0, 1);
        return;
    }
    // Each thread owns the partitions p with p % workers == its number and takes
    // their keys in batch order: no table is touched by two threads.
    // A table that cannot grow fails its thread's part: the first failure is
    // rethrown once every thread is done.
    std::vector<std::exception_ptr> failed(workers);
    auto part = [&, hashes, n, first, owner, workers](unsigned t) {
        try {
            lookup_partitions(hashes, n, first, owner, t, workers);
        } catch (...) {
            failed[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (unsigned t = 1; t < workers; ++t) pool.emplace_back(part, t);
    part(0);
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& error : failed)
        if (error) std::rethrow_exception(error);
}

std::size_t ExactSeen::size() const noexcept {
    std::size_t total = 0;
    for (const Table& table : tables_) total += table.used;
    return total;
}

std::size_t ExactSeen::bytes() const noexcept {
    std::size_t total = 0;
    for (const Table& table : tables_) total += table.slots.capacity() * sizeof(Slot);
    return total;
}

}  // namespace velmora::store

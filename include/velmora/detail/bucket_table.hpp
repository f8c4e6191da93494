// One band's bucket table: band key -> ascending list of item ids.
//
// In real deduplication almost every band key holds exactly one id, so the
// table is laid out for that case: each entry is a 12-byte (key, word) pair in
// a flat open-addressing map, and the 32-bit word either *is* the id (high bit
// clear) or indexes a separate list store (high bit set). A key costs a heap
// list only once it holds a second id, or when its id does not fit in 31 bits.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "velmora/constants.hpp"

namespace velmora::detail {

// A band key stored as two 32-bit halves: alignment 4 lets the map pack the
// key and its 32-bit word into 12 bytes instead of 16.
struct PackedKey {
    std::uint32_t lo;
    std::uint32_t hi;

    static PackedKey from(std::uint64_t key) noexcept {
        return {static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32)};
    }
    std::uint64_t value() const noexcept { return (std::uint64_t{hi} << 32) | lo; }
    friend bool operator==(PackedKey a, PackedKey b) noexcept {
        return a.lo == b.lo && a.hi == b.hi;
    }
};

// The recombined key, left to the map's own post-mixing (no is_avalanching
// mark): band keys are well mixed already, but the extra multiply keeps the
// table healthy even for keys crafted to share their high bits.
struct PackedKeyHash {
    std::size_t operator()(PackedKey k) const noexcept {
        return static_cast<std::size_t>(k.value());
    }
};

// Read-only view of one key's id list (ascending). An inline id lives in the
// view itself, so `begin()` is recomputed on every call rather than cached.
class IdView {
public:
    IdView() noexcept = default;
    static IdView single(std::uint64_t id) noexcept {
        IdView v;
        v.single_ = id;
        v.size_ = 1;
        return v;
    }
    static IdView list(const std::vector<std::uint64_t>& ids) noexcept {
        IdView v;
        v.list_ = ids.data();
        v.size_ = ids.size();
        return v;
    }

    const std::uint64_t* begin() const noexcept { return list_ != nullptr ? list_ : &single_; }
    const std::uint64_t* end() const noexcept { return begin() + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    const std::uint64_t* list_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t single_ = 0;
};

class BucketTable {
public:
    // High bit of an entry's word: set when the low 31 bits index `lists_`.
    static constexpr std::uint32_t kListBit = 0x80000000u;
    static constexpr std::uint32_t kIndexMask = 0x7FFFFFFFu;
    // Lists are indexed by 31 bits.
    static constexpr std::size_t kMaxLists = std::size_t{1} << 31;

    // `max_keys` exists so that tests can reach the key limit cheaply.
    explicit BucketTable(std::uint64_t max_keys = kMaxTableKeys) : max_keys_(max_keys) {}

    // The ids filed under `key`; empty when the key is absent. Never inserts.
    IdView find(std::uint64_t key) const noexcept {
        const auto it = map_.find(PackedKey::from(key));
        if (it == map_.end()) return {};
        return view_of(it->second);
    }

    // Appends `id` to the list of `key`, creating the entry if absent. `id`
    // must exceed every id already in the table (callers file in ascending
    // order), which keeps each list strictly ascending.
    void file(std::uint64_t key, std::uint64_t id) {
        file(key, id, [](const IdView&) noexcept {});
    }

    // As above, first showing `seen` the ids already under `key` (not called
    // for a new key). `seen` must not throw.
    template <class Seen>
    void file(std::uint64_t key, std::uint64_t id, Seen&& seen) {
        const PackedKey k = PackedKey::from(key);
        // Fast path: one probe that either creates the entry with its id
        // inline or finds the existing one.
        if (id <= kIndexMask && map_.size() < max_keys_) {
            auto [it, inserted] = map_.try_emplace(k, static_cast<std::uint32_t>(id));
            if (!inserted) append(it->second, id, seen);
            return;
        }
        auto it = map_.find(k);
        if (it != map_.end()) {
            append(it->second, id, seen);
            return;
        }
        if (map_.size() >= max_keys_)
            throw std::overflow_error("bucket table reached its maximum number of keys");
        if (id <= kIndexMask) {
            map_.emplace(k, static_cast<std::uint32_t>(id));
            return;
        }
        const std::uint32_t index = new_list(&id, 1);
        try {
            map_.emplace(k, kListBit | index);
        } catch (...) {
            lists_.pop_back();
            throw;
        }
    }

    // Room for `n` keys without rebuilding the bucket array. Limited to the
    // key limit; never shrinks, and leaves a table that already fits alone
    // (the map's own reserve would shrink a larger table).
    void reserve(std::uint64_t n) {
        n = std::min(n, max_keys_);
        if (n <= map_.max_load()) return;
        map_.reserve(static_cast<std::size_t>(n));
    }

    // Drops every key and list; the bucket array keeps its size.
    void clear() noexcept {
        map_.clear();
        lists_.clear();
    }

    std::size_t size() const noexcept { return map_.size(); }
    // Keys the table holds before it must rebuild its bucket array.
    std::size_t max_load() const noexcept { return map_.max_load(); }
    // Keys whose ids live in the list store.
    std::size_t num_lists() const noexcept { return lists_.size(); }

private:
    IdView view_of(std::uint32_t word) const noexcept {
        if ((word & kListBit) == 0) return IdView::single(word);
        return IdView::list(lists_[word & kIndexMask]);
    }

    template <class Seen>
    void append(std::uint32_t& word, std::uint64_t id, Seen& seen) {
        if ((word & kListBit) != 0) {
            std::vector<std::uint64_t>& ids = lists_[word & kIndexMask];
            seen(IdView::list(ids));
            ids.push_back(id);
            return;
        }
        // A key gains its second id: move both into the list store. The word
        // changes only once the list exists, so a failed allocation leaves
        // the entry as it was.
        const std::uint64_t pair[2] = {word, id};
        seen(IdView::single(word));
        word = kListBit | new_list(pair, 2);
    }

    std::uint32_t new_list(const std::uint64_t* ids, std::size_t n) {
        if (lists_.size() >= kMaxLists)
            throw std::overflow_error("bucket table reached its maximum number of id lists");
        lists_.emplace_back(ids, ids + n);
        return static_cast<std::uint32_t>(lists_.size() - 1);
    }

    boost::unordered_flat_map<PackedKey, std::uint32_t, PackedKeyHash> map_;
    std::vector<std::vector<std::uint64_t>> lists_;
    std::uint64_t max_keys_;
};

static_assert(sizeof(std::pair<const PackedKey, std::uint32_t>) == 12,
              "a bucket entry packs into 12 bytes");

}  // namespace velmora::detail

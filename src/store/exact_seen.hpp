// The texts a run has seen, for its exact-duplicate pass: each distinct 96-bit
// text key with the first document that holds it.
//
// Keys are split by their top bits into partitions, each an open-addressing
// table of its own, so that a batch is looked up by several threads at once
// (each owns whole partitions and takes their keys in batch order, which keeps
// the first copy of a text the first in input order), and a table that grows
// rehashes a 256th of what is held, not all of it. A lookup costs the same
// whatever the number of texts held: no level that grows with the corpus is
// searched or copied per batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::store {

class ExactSeen {
public:
    static constexpr unsigned partition_bits = 8;
    static constexpr std::size_t partitions = std::size_t{1} << partition_bits;
    // Document numbers are held in 40 bits (the partition's bits of each key are
    // known from its table and hold the top 8): the last value marks a free slot.
    static constexpr std::uint64_t max_documents = (std::uint64_t{1} << 40) - 1;

    // `first_slots`: each table's slots before it first grows (at least 2).
    explicit ExactSeen(std::size_t first_slots = 64);

    // For each i < n, the key of text hash i (`hashes[2i]`, the top 32 bits of
    // `hashes[2i + 1]`): owner[i] is the document that held it first, before
    // this batch or in it (document first + j of its first position j here);
    // the keys not held before are held from now on. Throws std::length_error
    // when a document number would reach max_documents.
    void lookup(const std::uint64_t* hashes, std::size_t n, std::uint64_t first,
                std::int64_t* owner, unsigned threads);

    std::size_t size() const noexcept;   // distinct keys held
    std::size_t bytes() const noexcept;  // memory of the tables

    struct Slot {
        std::uint64_t word;   // the key's 64 bits after the partition's, then owner bits 32-39
        std::uint32_t low;    // the key's last 32 bits
        std::uint32_t owner;  // owner bits 0-31
    };
    struct Table {
        std::vector<Slot> slots;
        std::size_t used = 0;
    };

private:
    static std::int64_t find_or_add(Table& table, std::uint64_t high, std::uint32_t low,
                                    std::uint64_t document);
    static void grow(Table& table);
    void lookup_partitions(const std::uint64_t* hashes, std::size_t n, std::uint64_t first,
                           std::int64_t* owner, unsigned part, unsigned stride);

    std::vector<Table> tables_;
};

}  // namespace velmora::store

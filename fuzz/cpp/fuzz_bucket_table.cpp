// The bucket table against a std::map model: filing with and without the
// `seen` callback, lookups, reserve, clear and the key limit, with ids that
// cross the 31-bit inline limit, over a sequence of operations read from the
// input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "fuzz_check.hpp"
#include "velmora/detail/bucket_table.hpp"

namespace {

using velmora::detail::BucketTable;
using velmora::detail::IdView;
using Model = std::map<std::uint64_t, std::vector<std::uint64_t>>;

// Holds a view to the model for one key. A key the model lacks must give an empty view; otherwise
// the ids must match element by element, so they have to come back in filing order and not just as
// the same set.
bool same(const IdView& view, const Model& model, std::uint64_t key) {
    const auto it = model.find(key);
    if (it == model.end()) return view.empty();
    return std::vector<std::uint64_t>(view.begin(), view.end()) == it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint64_t max_keys = in.ConsumeIntegralInRange<std::uint64_t>(1, 40);
    BucketTable table(max_keys);
    Model model;
    std::uint64_t next_id = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
    // Keys from a small pool collide often; raw keys rarely.
    auto key = [&in] {
        return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 12)
                                : in.ConsumeIntegral<std::uint64_t>();
    };

    // Each pass draws at least the operation number from the input, so the loop ends when the
    // bytes run out.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
            case 1: {
                const std::uint64_t k = key();
                const std::uint64_t id = next_id++;
                const bool is_new = model.find(k) == model.end();
                // The limit applies to new keys only: with max_keys = 3 and three keys filed, a
                // fourth key must throw, while another id for one of the three is still accepted.
                if (is_new && model.size() >= max_keys) {
                    bool refused = false;
                    try {
                        table.file(k, id);
                    } catch (const std::overflow_error&) {
                        refused = true;
                    }
                    FUZZ_CHECK(refused);
                    // The model stays untouched here, so the size check after the switch also
                    // shows that the refused call added no key.
                    break;
                }
                bool called = false;
                // The callback must see the bucket as it was before this id, which is why the
                // model gets the id only after the call. It runs for a key already present and not
                // for a new one.
                table.file(k, id, [&](const IdView& before) noexcept {
                    called = true;
                    FUZZ_CHECK(same(before, model, k));
                });
                FUZZ_CHECK(called == !is_new);
                model[k].push_back(id);
                break;
            }
            case 2:
                // Ids past 31 bits are stored in lists even for a single id.
                next_id += in.ConsumeBool() ? (std::uint64_t{1} << 31)
                                            : in.ConsumeIntegralInRange<std::uint64_t>(1, 1000);
                break;
            case 3: {
                const std::uint64_t k = key();
                FUZZ_CHECK(same(table.find(k), model, k));
                break;
            }
            case 4:
                table.reserve(in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 12));
                FUZZ_CHECK(table.max_load() >= std::min<std::uint64_t>(model.size(), max_keys));
                break;
            case 5:
                // Clearing on one draw in eight lets the table fill up between clears. next_id
                // keeps rising across a clear, so ids are not reused.
                if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
                    table.clear();
                    model.clear();
                }
                break;
        }
        FUZZ_CHECK(table.size() == model.size());
    }
    std::size_t lists = 0;
    for (const auto& [k, ids] : model) {
        FUZZ_CHECK(same(table.find(k), model, k));
        // Counts the keys whose ids need a list: {5} adds 0, {5, 9} adds 1, and a single id above
        // kIndexMask adds 1. ids[0] exists because a model entry is created only together with its
        // first id.
        lists += ids.size() > 1 || ids[0] > BucketTable::kIndexMask;
    }
    FUZZ_CHECK(table.num_lists() == lists);
    return 0;
}

// velmora_dedup._native.Frontier: which undecided items come first in every list
// they are in, kept up to date as items are decided.
//
// The keep-order visit (velmora_dedup.decide.representatives) decides an item
// once every item before it in each of its buckets is decided. Finding those
// items again over all rows each round costs the rows times the rounds, and a
// chain of near-duplicates needs a round per kept document. Here each list has
// a pointer to its first undecided member, moved forward only, so all the rounds
// together cost the rows once, and a round costs what it decides.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using BoolArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;

class Frontier {
public:
    // members[starts[l]:starts[l+1]] are list l's items in visiting order;
    // decided[i] marks items decided already (they block nothing).
    Frontier(const I64Array& starts, const I64Array& members, const BoolArray& decided) {
        if (starts.ndim() != 1 || members.ndim() != 1 || decided.ndim() != 1)
            throw py::value_error("starts, members and decided must be 1-dimensional");
        if (starts.size() < 1) throw py::value_error("starts needs at least one entry (0)");
        const auto n = static_cast<std::int64_t>(decided.size());
        const auto rows = static_cast<std::int64_t>(members.size());
        const std::int64_t* s = starts.data();
        const std::int64_t* m = members.data();
        lists_ = static_cast<std::size_t>(starts.size() - 1);
        if (s[0] != 0 || s[lists_] != rows)
            throw py::value_error("starts must run from 0 to len(members)");
        for (std::size_t l = 0; l < lists_; ++l)
            if (s[l + 1] < s[l]) throw py::value_error("starts must not decrease");
        for (std::int64_t r = 0; r < rows; ++r)
            if (m[r] < 0 || m[r] >= n)
                throw py::index_error("members[" + std::to_string(r) + "] names no item of the " +
                                      std::to_string(n) + " items");
        member_.assign(m, m + rows);
        decided_.assign(decided.data(), decided.data() + n);
        list_start_.assign(s, s + lists_ + 1);
        front_.assign(s, s + lists_);
        // each item's rows (a counting sort by item), and how many lists it is in
        item_start_.assign(static_cast<std::size_t>(n) + 1, 0);
        for (std::int64_t r = 0; r < rows; ++r) ++item_start_[static_cast<std::size_t>(m[r]) + 1];
        for (std::int64_t i = 0; i < n; ++i)
            item_start_[static_cast<std::size_t>(i) + 1] +=
                item_start_[static_cast<std::size_t>(i)];
        item_rows_.resize(static_cast<std::size_t>(rows));
        std::vector<std::int64_t> fill(item_start_.begin(), item_start_.end() - 1);
        for (std::int64_t r = 0; r < rows; ++r)
            item_rows_[fill[static_cast<std::size_t>(m[r])]++] = r;
        at_front_.assign(static_cast<std::size_t>(n), 0);
        for (std::size_t l = 0; l < lists_; ++l) advance(l);
        ready_.clear();  // found again below, with the items in no list
        for (std::int64_t i = 0; i < n; ++i)
            if (!decided_[static_cast<std::size_t>(i)] && is_ready(i)) ready_.push_back(i);
    }

    // The undecided items first in every list they are in, ascending, that no
    // earlier call returned (an item in no list is ready from the start).
    py::array_t<std::int64_t> take_ready() {
        std::sort(ready_.begin(), ready_.end());
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(ready_.size()));
        std::copy(ready_.begin(), ready_.end(), out.mutable_data());
        ready_.clear();
        return out;
    }

    // Marks items decided and moves the fronts they held past every decided member.
    void decide(const I64Array& items) {
        if (items.ndim() != 1) throw py::value_error("items must be 1-dimensional");
        const std::int64_t* it = items.data();
        const auto count = static_cast<std::size_t>(items.size());
        const auto n = static_cast<std::int64_t>(decided_.size());
        for (std::size_t k = 0; k < count; ++k)
            if (it[k] < 0 || it[k] >= n)
                throw py::index_error("item " + std::to_string(it[k]) + " is not one of the " +
                                      std::to_string(n) + " items");
        // all first, so that no front stops at an item decided in the same call
        for (std::size_t k = 0; k < count; ++k) decided_[static_cast<std::size_t>(it[k])] = true;
        for (std::size_t k = 0; k < count; ++k) {
            const auto i = static_cast<std::size_t>(it[k]);
            for (std::int64_t j = item_start_[i]; j < item_start_[i + 1]; ++j) {
                const std::int64_t r = item_rows_[static_cast<std::size_t>(j)];
                const std::size_t l = list_of(r);
                if (front_[l] == r) advance(l);
            }
        }
    }

    // Decides every item when every member of a list is alike to the others: in
    // visiting order, an item is removed when a kept member comes before it in one
    // of its lists, and kept otherwise. Returns the kept flag of every item (items
    // decided before this call count as removed and block nothing).
    py::array_t<bool> settle() {
        const std::size_t n = decided_.size();
        std::vector<char> kept(n, 0);
        std::vector<char> has_kept(lists_, 0);
        std::vector<std::int64_t> batch;
        while (!ready_.empty()) {
            batch.swap(ready_);
            ready_.clear();
            for (const std::int64_t i : batch) {
                // every member before it is decided, none after it is kept yet
                bool hit = false;
                const auto u = static_cast<std::size_t>(i);
                for (std::int64_t j = item_start_[u]; j < item_start_[u + 1] && !hit; ++j)
                    hit = has_kept[list_of(item_rows_[static_cast<std::size_t>(j)])];
                if (hit) continue;
                kept[u] = 1;
                for (std::int64_t j = item_start_[u]; j < item_start_[u + 1]; ++j)
                    has_kept[list_of(item_rows_[static_cast<std::size_t>(j)])] = 1;
            }
            I64Array items(static_cast<py::ssize_t>(batch.size()));
            std::copy(batch.begin(), batch.end(), items.mutable_data());
            decide(items);
        }
        py::array_t<bool> out(static_cast<py::ssize_t>(n));
        std::copy(kept.begin(), kept.end(), out.mutable_data());
        return out;
    }

    // The rows of the items, ascending, and how many members follow each in its list.
    py::tuple rows_after(const I64Array& items) const {
        if (items.ndim() != 1) throw py::value_error("items must be 1-dimensional");
        const std::int64_t* it = items.data();
        const auto count = static_cast<std::size_t>(items.size());
        std::vector<std::int64_t> found;
        for (std::size_t k = 0; k < count; ++k) {
            if (it[k] < 0 || it[k] >= static_cast<std::int64_t>(decided_.size()))
                throw py::index_error("item " + std::to_string(it[k]) + " is not an item");
            const auto i = static_cast<std::size_t>(it[k]);
            found.insert(found.end(), item_rows_.begin() + item_start_[i],
                         item_rows_.begin() + item_start_[i + 1]);
        }
        std::sort(found.begin(), found.end());
        py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(found.size()));
        py::array_t<std::int64_t> after(static_cast<py::ssize_t>(found.size()));
        std::int64_t* r = rows.mutable_data();
        std::int64_t* a = after.mutable_data();
        for (std::size_t k = 0; k < found.size(); ++k) {
            r[k] = found[k];
            a[k] = list_start_[list_of(found[k]) + 1] - found[k] - 1;
        }
        return py::make_tuple(rows, after);
    }

private:
    // The list of row r: the last list starting at or before it that is not empty.
    std::size_t list_of(std::int64_t r) const {
        const auto at = std::upper_bound(list_start_.begin(), list_start_.end(), r);
        return static_cast<std::size_t>(at - list_start_.begin()) - 1;
    }

    bool is_ready(std::int64_t i) const {
        const auto u = static_cast<std::size_t>(i);
        return at_front_[u] == item_start_[u + 1] - item_start_[u];
    }

    // Moves list l's front to its first undecided member; that member now leads
    // one more of its lists, and is ready when it leads them all.
    void advance(std::size_t l) {
        std::int64_t r = front_[l];
        const std::int64_t end = list_start_[l + 1];
        while (r < end && decided_[static_cast<std::size_t>(member_[static_cast<std::size_t>(r)])])
            ++r;
        front_[l] = r;
        if (r == end) return;
        const std::int64_t i = member_[static_cast<std::size_t>(r)];
        ++at_front_[static_cast<std::size_t>(i)];
        if (is_ready(i)) ready_.push_back(i);
    }

    std::size_t lists_ = 0;
    std::vector<std::int64_t> member_, list_start_, front_;
    std::vector<std::int64_t> item_start_, item_rows_, at_front_, ready_;
    std::vector<bool> decided_;
};

}  // namespace

void init_frontier(py::module_& m) {
    py::class_<Frontier>(m, "Frontier",
                         "The undecided items that come first in every list they are in.\n"
                         "members[starts[l]:starts[l+1]] are list l's items in visiting order;\n"
                         "decided marks items decided already.")
        .def(py::init<const I64Array&, const I64Array&, const BoolArray&>(), py::arg("starts"),
             py::arg("members"), py::arg("decided"))
        .def("take_ready", &Frontier::take_ready,
             "The undecided items now first in all their lists that no earlier call gave\n"
             "(int64, ascending).")
        .def("decide", &Frontier::decide, py::arg("items"),
             "Marks the items decided; the members after them may become ready.")
        .def("rows_after", &Frontier::rows_after, py::arg("items"),
             "(rows, after): the rows of the items in members, ascending, and how many\n"
             "members follow each row in its list.")
        .def("settle", &Frontier::settle,
             "Decides every item, each list's members all alike: an item is removed when\n"
             "a kept member comes before it in one of its lists. The kept flag per item.");
}

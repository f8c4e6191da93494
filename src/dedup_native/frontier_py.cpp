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
#include <variant>
#include <vector>

namespace py = pybind11;

namespace {

using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using I32Array = py::array_t<std::int32_t, py::array::c_style>;
using BoolArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// The frontier's state, its row and item numbers in T: int32 while they fit, as
// the rows (up to one per document and band) are the visit's largest arrays.
template <class T>
class Lists {
public:
    template <class M>
    Lists(const std::int64_t* s, std::size_t lists, const M* m, std::size_t rows,
          const bool* decided, std::size_t n)
        : lists_(lists),
          member_(m, m + rows),
          list_start_(s, s + lists + 1),
          front_(s, s + lists),
          item_start_(n + 1, 0),
          item_rows_(rows),
          at_front_(n, 0),
          decided_(decided, decided + n) {
        // each item's rows (a counting sort by item), and how many lists it is in
        for (std::size_t r = 0; r < rows; ++r) ++item_start_[static_cast<std::size_t>(m[r]) + 1];
        for (std::size_t i = 0; i < n; ++i) item_start_[i + 1] += item_start_[i];
        std::vector<T> fill(item_start_.begin(), item_start_.end() - 1);
        for (std::size_t r = 0; r < rows; ++r)
            item_rows_[static_cast<std::size_t>(fill[static_cast<std::size_t>(m[r])]++)] =
                static_cast<T>(r);
        for (std::size_t l = 0; l < lists_; ++l) advance(l);
        ready_.clear();  // found again below, with the items in no list
        for (std::size_t i = 0; i < n; ++i)
            if (!decided_[i] && is_ready(i)) ready_.push_back(static_cast<std::int64_t>(i));
    }

    std::size_t items() const { return decided_.size(); }

    py::array_t<std::int64_t> take_ready() {
        std::sort(ready_.begin(), ready_.end());
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(ready_.size()));
        std::copy(ready_.begin(), ready_.end(), out.mutable_data());
        ready_.clear();
        return out;
    }

    void decide(const std::int64_t* it, std::size_t count) {
        // all first, so that no front stops at an item decided in the same call
        for (std::size_t k = 0; k < count; ++k) decided_[static_cast<std::size_t>(it[k])] = true;
        for (std::size_t k = 0; k < count; ++k) {
            const auto i = static_cast<std::size_t>(it[k]);
            for (T j = item_start_[i]; j < item_start_[i + 1]; ++j) {
                const T r = item_rows_[static_cast<std::size_t>(j)];
                const std::size_t l = list_of(r);
                if (front_[l] == r) advance(l);
            }
        }
    }

    py::tuple rows_after(const std::int64_t* it, std::size_t count) const {
        std::vector<T> found;
        for (std::size_t k = 0; k < count; ++k) {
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
            a[k] = static_cast<std::int64_t>(list_start_[list_of(found[k]) + 1]) - found[k] - 1;
        }
        return py::make_tuple(rows, after);
    }

    py::array_t<bool> settle() {
        const std::size_t n = decided_.size();
        std::vector<char> kept(n, 0);
        std::vector<char> has_kept(lists_, 0);
        std::vector<std::int64_t> batch;
        // every undecided item ready now, those given out already included
        ready_.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (!decided_[i] && is_ready(i)) ready_.push_back(static_cast<std::int64_t>(i));
        while (!ready_.empty()) {
            batch.swap(ready_);
            ready_.clear();
            for (const std::int64_t i : batch) {
                // every member before it is decided, none after it is kept yet
                const auto u = static_cast<std::size_t>(i);
                bool hit = false;
                for (T j = item_start_[u]; j < item_start_[u + 1] && !hit; ++j)
                    hit = has_kept[list_of(item_rows_[static_cast<std::size_t>(j)])];
                if (hit) continue;
                kept[u] = 1;
                for (T j = item_start_[u]; j < item_start_[u + 1]; ++j)
                    has_kept[list_of(item_rows_[static_cast<std::size_t>(j)])] = 1;
            }
            decide(batch.data(), batch.size());
        }
        py::array_t<bool> out(static_cast<py::ssize_t>(n));
        std::copy(kept.begin(), kept.end(), out.mutable_data());
        return out;
    }

private:
    // The list of row r: the last list starting at or before it (an empty list
    // starts where the next one does).
    std::size_t list_of(T r) const {
        const auto at = std::upper_bound(list_start_.begin(), list_start_.end(), r);
        return static_cast<std::size_t>(at - list_start_.begin()) - 1;
    }

    bool is_ready(std::size_t i) const {
        return at_front_[i] == item_start_[i + 1] - item_start_[i];
    }

    // Moves list l's front to its first undecided member; that member now leads
    // one more of its lists, and is ready when it leads them all.
    void advance(std::size_t l) {
        T r = front_[l];
        const T end = list_start_[l + 1];
        while (r < end && decided_[static_cast<std::size_t>(member_[static_cast<std::size_t>(r)])])
            ++r;
        front_[l] = r;
        if (r == end) return;
        const auto i = static_cast<std::size_t>(member_[static_cast<std::size_t>(r)]);
        ++at_front_[i];
        if (is_ready(i)) ready_.push_back(static_cast<std::int64_t>(i));
    }

    std::size_t lists_;
    std::vector<T> member_, list_start_, front_, item_start_, item_rows_, at_front_;
    std::vector<bool> decided_;
    std::vector<std::int64_t> ready_;
};

class Frontier {
public:
    // members[starts[l]:starts[l+1]] are list l's items in visiting order, each
    // at most once in a list; decided[i] marks items decided already (they block
    // nothing).
    Frontier(const I64Array& starts, const py::array& members, const BoolArray& decided)
        : state_(!integers(members)          ? throw py::type_error("members must be integers")
                 : I32Array::check_(members) ? build(starts, I32Array::ensure(members), decided)
                                             : build(starts, I64Array::ensure(members), decided)) {}

    // The undecided items first in every list they are in, ascending, that no
    // earlier call returned (an item in no list is ready from the start).
    py::array_t<std::int64_t> take_ready() {
        return std::visit([](auto& lists) { return lists.take_ready(); }, state_);
    }

    // Marks items decided and moves the fronts they held past every decided member.
    void decide(const I64Array& items) {
        const std::size_t count = checked(items);
        std::visit([&](auto& lists) { lists.decide(items.data(), count); }, state_);
    }

    // The rows of the items, ascending, and how many members follow each in its list.
    py::tuple rows_after(const I64Array& items) const {
        const std::size_t count = checked(items);
        return std::visit([&](const auto& lists) { return lists.rows_after(items.data(), count); },
                          state_);
    }

    // Decides every item when every member of a list is alike to the others: in
    // visiting order, an item is removed when a kept member comes before it in one
    // of its lists, and kept otherwise. Returns the kept flag of every item (items
    // decided before this call count as removed and block nothing).
    py::array_t<bool> settle() {
        return std::visit([](auto& lists) { return lists.settle(); }, state_);
    }

private:
    static bool integers(const py::array& a) {
        const char kind = a.dtype().kind();
        return kind == 'i' || kind == 'u';
    }

    using State = std::variant<Lists<std::int32_t>, Lists<std::int64_t>>;

    template <class M>
    static State build(const I64Array& starts, const M& members, const BoolArray& decided) {
        if (!members) throw py::error_already_set();
        if (starts.ndim() != 1 || members.ndim() != 1 || decided.ndim() != 1)
            throw py::value_error("starts, members and decided must be 1-dimensional");
        if (starts.size() < 1) throw py::value_error("starts needs at least one entry (0)");
        const auto n = static_cast<std::int64_t>(decided.size());
        const auto rows = static_cast<std::size_t>(members.size());
        const std::int64_t* s = starts.data();
        const auto* m = members.data();
        const auto lists = static_cast<std::size_t>(starts.size() - 1);
        if (s[0] != 0 || s[lists] != static_cast<std::int64_t>(rows))
            throw py::value_error("starts must run from 0 to len(members)");
        for (std::size_t l = 0; l < lists; ++l)
            if (s[l + 1] < s[l]) throw py::value_error("starts must not decrease");
        for (std::size_t r = 0; r < rows; ++r)
            if (m[r] < 0 || m[r] >= n)
                throw py::index_error("members[" + std::to_string(r) + "] names no item of the " +
                                      std::to_string(n) + " items");
        const auto size = static_cast<std::size_t>(n);
        if (rows < INT32_MAX && size < INT32_MAX)
            return State(std::in_place_index<0>, s, lists, m, rows, decided.data(), size);
        return State(std::in_place_index<1>, s, lists, m, rows, decided.data(), size);
    }

    std::size_t checked(const I64Array& items) const {
        if (items.ndim() != 1) throw py::value_error("items must be 1-dimensional");
        const auto n = static_cast<std::int64_t>(
            std::visit([](const auto& lists) { return lists.items(); }, state_));
        const std::int64_t* it = items.data();
        for (py::ssize_t k = 0; k < items.size(); ++k)
            if (it[k] < 0 || it[k] >= n)
                throw py::index_error("item " + std::to_string(it[k]) + " is not one of the " +
                                      std::to_string(n) + " items");
        return static_cast<std::size_t>(items.size());
    }

    State state_;
};

}  // namespace

void init_frontier(py::module_& m) {
    py::class_<Frontier>(m, "Frontier",
                         "The undecided items that come first in every list they are in.\n"
                         "members[starts[l]:starts[l+1]] are list l's items in visiting order;\n"
                         "decided marks items decided already.")
        .def(py::init<const I64Array&, const py::array&, const BoolArray&>(), py::arg("starts"),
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

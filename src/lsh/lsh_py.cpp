// Python surface of the LSH index.
//
// Every method converts and validates its input with the interpreter lock
// held, then releases it only around the core call, which reads nothing but
// buffers this function keeps alive (the argument's own array, converted row
// arrays, or a temporary copy). The index's own reader/writer lock is taken by
// the core, i.e. only after the interpreter lock is gone, so a thread waiting
// for the index never blocks the interpreter.
#include "module/py_common.hpp"

#include "velmora/constants.hpp"
#include "velmora/lsh.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::py_bind {

namespace {

constexpr const char* kNotIntegers = "All items must be integers";
constexpr const char* kNot2dArray = "Input must be 2D (B,t) uint64 array";
constexpr const char* kInsertNot2dArray = "Input must be a 2D array of shape (B, t)";

// The interpreter's own unsigned 64-bit conversion: Python ints (bool
// included) from 0 to 2^64 - 1; anything else, NumPy scalars included, fails.
std::uint64_t to_u64(PyObject* value) {
    std::uint64_t v = 0;
    if (!int_to_u64(value, v)) {
        PyErr_Clear();
        fail(kNotIntegers);
    }
    return v;
}

// A fast sequence that cannot change under us: element conversions may run
// Python code (an iterable row's __iter__, an element's __array__), so a list
// is iterated through a tuple snapshot of its items.
py::object stable_sequence(py::handle obj, const char* not_iterable) {
    return frozen(fast_sequence(obj, not_iterable));
}

// Rows as the core reads them: a matrix of `count` rows of `width` values
// (row-major) when `matrix` is set, else `count` row pointers. Plain values
// only, so it may cross into the lock-free part.
struct CoreRows {
    const std::uint64_t* matrix = nullptr;
    const std::uint64_t* const* rows = nullptr;
    std::uint64_t count = 0;
    std::uint64_t width = 0;
};

// One converted row argument of insert / insert_and_query_duplicates: the
// rows and whatever keeps their memory alive until the call returns.
struct RowInput {
    CoreRows core;
    py::object matrix_owner;          // a 2-D array argument, read in place
    RowArrays<std::uint64_t> arrays;  // a list of 1-D arrays, read in place
    RowBuffer copy;                   // nested Python ints, copied once
};

// A 2-D uint64 array. Its width is checked by the core; `not_2d` is the
// method's message for any other shape.
RowInput matrix_input(const U64Array& data, const char* not_2d) {
    if (data.ndim() != 2) fail(not_2d);
    RowInput in;
    in.matrix_owner = data;
    in.core.matrix = data.data();
    in.core.count = static_cast<std::uint64_t>(data.shape(0));
    in.core.width = static_cast<std::uint64_t>(data.shape(1));
    return in;
}

// A list of 1-D rows, each converted to a uint64 array; an element that
// needed conversion exists only as its converted copy, which is kept.
RowInput array_list_input(const LSH& self, const py::list& rows) {
    py::object items = stable_sequence(rows, "rows must be a sequence");
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr()));
    RowInput in;
    in.arrays = RowArrays<std::uint64_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        in.arrays.add(PySequence_Fast_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)), NPY_UINT64,
                      "Each array must be 1D");
        self.check_row_length(in.arrays.lengths.back());
    }
    in.core.rows = in.arrays.rows.data();
    in.core.count = n;
    in.core.width = self.num_perm();
    return in;
}

// Nested sequences of Python ints, copied once into one row-major buffer.
RowInput int_rows_input(const LSH& self, py::handle rows) {
    const std::uint64_t num_perm = self.num_perm();
    py::object outer = stable_sequence(rows, "rows must be a sequence");
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(outer.ptr()));
    RowInput in;
    in.copy = alloc_rows(count, num_perm);
    for (std::size_t i = 0; i < count; ++i) {
        const py::object row =
            fast_sequence(PySequence_Fast_GET_ITEM(outer.ptr(), static_cast<Py_ssize_t>(i)),
                          "Each row must be a sequence");
        self.check_row_length(static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(row.ptr())));
        // Converting ints runs no Python code, so the row cannot change here.
        PyObject** values = PySequence_Fast_ITEMS(row.ptr());
        std::uint64_t* dst = in.copy.get() + i * num_perm;
        for (std::uint64_t j = 0; j < num_perm; ++j) dst[j] = to_u64(values[j]);
    }
    in.core.matrix = in.copy.get();
    in.core.count = count;
    in.core.width = num_perm;
    return in;
}

void insert(LSH& self, const RowInput& in) {
    without_gil([&self, rows = in.core] {
        if (rows.matrix != nullptr)
            self.insert(rows.matrix, rows.count, rows.width);
        else
            self.insert(rows.rows, rows.count, rows.width);
    });
}

py::array_t<std::uint8_t> insert_and_query_duplicates(LSH& self, const RowInput& in) {
    std::vector<std::uint8_t> flags;
    without_gil([&self, rows = in.core, &flags] {
        if (rows.matrix != nullptr)
            self.insert_and_query_duplicates(rows.matrix, rows.count, rows.width, flags);
        else
            self.insert_and_query_duplicates(rows.rows, rows.count, rows.width, flags);
    });
    return copy_to_u8_array(flags);
}

// Candidates of one row of `length` values, gathered into this thread's own
// buffer: the index's shared query buffer could be overwritten by another
// thread's query before the ids are copied out, and a per-thread buffer keeps
// its capacity across queries just as the shared one would.
py::list query_one(const LSH& self, const std::uint64_t* row, std::uint64_t length) {
    thread_local std::vector<std::uint64_t> candidates;
    without_gil([&self, row, length, out = &candidates] { self.query_into(row, length, *out); });
    return to_int_list(candidates.data(), candidates.size());
}

py::object query(const LSH& self, const py::object& input, const py::object& format) {
    if (is_ndarray(input)) {
        const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(input.ptr()));
        if (ndim == 1) {
            U64Array row(input);
            return query_one(self, row.data(), static_cast<std::uint64_t>(row.shape(0)));
        }
        if (ndim != 2) fail("NumPy input must be 1D (single query) or 2D (batch query)");
        U64Array data(input);
        bool csr = false;
        if (!format.is_none()) {
            if (format.cast<std::string>() != "csr") fail("format must be None or 'csr'");
            csr = true;
        }
        std::vector<std::uint64_t> flat;
        std::vector<std::uint64_t> indptr;
        const auto B = static_cast<std::uint64_t>(data.shape(0));
        without_gil([&self, rows = data.data(), B, t = static_cast<std::uint64_t>(data.shape(1)),
                     &flat, &indptr] { self.query_batch_csr(rows, B, t, flat, indptr); });
        if (csr) return py::make_tuple(copy_to_u64_array(flat), copy_to_u64_array(indptr));
        py::list out(B);
        for (std::uint64_t i = 0; i < B; ++i) {
            py::list ids = to_int_list(flat.data() + indptr[i], indptr[i + 1] - indptr[i]);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), ids.release().ptr());
        }
        return std::move(out);
    }

    std::vector<std::uint64_t> row;
    row.reserve(self.num_perm());
    for (py::handle item : py::iterable(input)) row.push_back(to_u64(item.ptr()));
    return query_one(self, row.data(), row.size());
}

py::array_t<std::uint8_t> duplicates(const LSH& self, const U64Array& data,
                                     std::uint64_t self_start) {
    const RowInput in = matrix_input(data, kNot2dArray);
    std::vector<std::uint8_t> flags;
    without_gil([&self, rows = in.core, self_start, &flags] {
        self.duplicates(rows.matrix, rows.count, rows.width, self_start, flags);
    });
    return copy_to_u8_array(flags);
}

}  // namespace

void init_lsh(py::module_& m) {
    py::class_<LSH> cls(m, "LSH");

    cls.def(py::init<std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t>(),
            py::arg("num_perm"), py::arg("num_bands"), py::arg("seed") = kDefaultLshSeed,
            py::arg("num_threads") = 0,
            "Initialize band-parallel LSH (num_threads<=0 uses OpenMP default)");

    cls.def_property_readonly(
        "num_threads", [](const LSH& self) { return self.num_threads(); },
        "Configured OpenMP thread count (0 means auto)");

    cls.def(
        "set_num_threads",
        [](LSH& self, std::int32_t num_threads) { self.set_num_threads(num_threads); },
        py::arg("num_threads"),
        "Update the OpenMP thread count (<=0 means auto, requires OpenMP for >1)");

    // reserve and clear change the index, so they wait for its exclusive
    // lock; that wait happens with the interpreter lock released.
    cls.def(
        "reserve", [](LSH& self, std::uint64_t n) { without_gil([&self, n] { self.reserve(n); }); },
        py::arg("expected_num_items"), "Reserve internal capacity for expected number of items");

    cls.def(
        "clear", [](LSH& self) { without_gil([&self] { self.clear(); }); },
        "Clear all tables and reset state");

    // Overloads are tried in this order: an exact uint64 C-contiguous matrix,
    // then a list (of arrays), then anything else as nested sequences of ints.
    cls.def(
        "insert",
        [](LSH& self, const U64Array& data) {
            insert(self, matrix_input(data, kInsertNot2dArray));
        },
        py::arg("data"), "Insert from 2D NumPy ndarray (uint64) with zero/low-copy");
    cls.def(
        "insert",
        [](LSH& self, const py::list& rows) { insert(self, array_list_input(self, rows)); },
        py::arg("rows"), "Insert from list of NumPy arrays (uint64, length t)");
    cls.def(
        "insert",
        [](LSH& self, const py::object& rows) { insert(self, int_rows_input(self, rows)); },
        py::arg("rows"), "Insert from list of Python lists (copied once into a temporary buffer)");

    cls.def("query", &query, py::arg("input"), py::arg("format") = py::none(),
            "Query candidates.\n"
            "  1D array or iterable \u2192 single query \u2192 list[int]\n"
            "  2D array + format=None \u2192 batch query \u2192 list[list[int]]\n"
            "  2D array + format='csr' \u2192 batch CSR \u2192 (flat, indptr)");

    cls.def("duplicates", &duplicates, py::arg("data"), py::arg("self_start") = 0,
            "Batch query returning duplicate flags as uint8 for self-query batches");

    cls.def(
        "insert_and_query_duplicates",
        [](LSH& self, const U64Array& data) {
            return insert_and_query_duplicates(self, matrix_input(data, kNot2dArray));
        },
        py::arg("data"),
        "Insert a 2D uint64 sketch matrix and return duplicate flags for the inserted rows");
    cls.def(
        "insert_and_query_duplicates",
        [](LSH& self, const py::list& rows) {
            return insert_and_query_duplicates(self, array_list_input(self, rows));
        },
        py::arg("rows"),
        "Insert a list of uint64 sketch rows and return duplicate flags for the inserted rows");
    cls.def(
        "insert_and_query_duplicates",
        [](LSH& self, const py::object& rows) {
            return insert_and_query_duplicates(self, int_rows_input(self, rows));
        },
        py::arg("rows"),
        "Insert Python integer rows and return duplicate flags for the inserted rows");

    cls.def_property_readonly("num_perm", [](const LSH& self) { return self.num_perm(); });
    cls.def_property_readonly("num_bands", [](const LSH& self) { return self.num_bands(); });
    cls.def_property_readonly("band_size", [](const LSH& self) { return self.band_size(); });
}

}  // namespace velmora::py_bind

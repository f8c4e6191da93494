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
#include <vector>

namespace velmora::py_bind {

namespace {

using U64Array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

constexpr const char* kRowLength = "Row length must equal num_perm";
constexpr const char* kNotIntegers = "All items must be integers";

// The interpreter's own unsigned 64-bit conversion: Python ints (bool
// included) from 0 to 2^64 - 1; anything else, NumPy scalars included, fails.
std::uint64_t to_u64(PyObject* value) {
    std::uint64_t v = 0;
    if (!int_to_u64(value, v)) {
        PyErr_Clear();
        throw py::value_error(kNotIntegers);
    }
    return v;
}

// A fast sequence that cannot change under us: element conversions may run
// Python code (an iterable row's __iter__, an element's __array__), so a list
// is iterated through a tuple snapshot of its items.
py::object stable_sequence(py::handle obj, const char* not_iterable) {
    return frozen(fast_sequence(obj, not_iterable));
}

// Nested sequences of Python ints copied once into one row-major buffer.
struct IntRows {
    RowBuffer data;
    std::size_t count = 0;
};

IntRows copy_int_rows(py::handle rows, std::uint64_t num_perm) {
    py::object outer = stable_sequence(rows, "rows must be a sequence");
    IntRows out;
    out.count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(outer.ptr()));
    out.data = alloc_rows(out.count, num_perm);
    for (std::size_t i = 0; i < out.count; ++i) {
        const py::object row = fast_sequence(
            PySequence_Fast_GET_ITEM(outer.ptr(), static_cast<Py_ssize_t>(i)),
            "Each row must be a sequence");
        if (static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(row.ptr())) != num_perm)
            throw py::value_error(kRowLength);
        // Converting ints runs no Python code, so the row cannot change here.
        PyObject** values = PySequence_Fast_ITEMS(row.ptr());
        std::uint64_t* dst = out.data.get() + i * num_perm;
        for (std::uint64_t j = 0; j < num_perm; ++j) dst[j] = to_u64(values[j]);
    }
    return out;
}

// A list of 1-D rows converted to uint64 arrays. The arrays are kept because
// an element that needed conversion exists only as its converted copy.
struct RowArrays {
    std::vector<U64Array> arrays;
    std::vector<const std::uint64_t*> rows;
};

RowArrays collect_row_arrays(const py::list& rows, std::uint64_t num_perm) {
    py::object items = stable_sequence(rows, "rows must be a sequence");
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr()));
    RowArrays out;
    out.arrays.reserve(n);
    out.rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        U64Array row(py::reinterpret_borrow<py::object>(
            PySequence_Fast_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i))));
        if (row.ndim() != 1) throw py::value_error("Each array must be 1D");
        if (static_cast<std::uint64_t>(row.shape(0)) != num_perm) throw py::value_error(kRowLength);
        out.rows.push_back(row.data());
        out.arrays.push_back(std::move(row));
    }
    return out;
}

// Python list of ints from `n` ids.
py::list id_list(const std::uint64_t* ids, std::size_t n) {
    py::list out(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PyLong_FromUnsignedLongLong(ids[i]);
        if (v == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v);
    }
    return out;
}

// Candidates of one row, gathered into this thread's own buffer: the index's
// shared query buffer could be overwritten by another thread's query before
// the ids are copied out, and a per-thread buffer keeps its capacity across
// queries just as the shared one would.
py::list query_one(const LSH& self, const std::uint64_t* row) {
    thread_local std::vector<std::uint64_t> candidates;
    {
        py::gil_scoped_release release;
        self.query_into(row, candidates);
    }
    return id_list(candidates.data(), candidates.size());
}

py::object query(const LSH& self, const py::object& input, const py::object& format) {
    const std::uint64_t num_perm = self.num_perm();
    if (is_ndarray(input)) {
        const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(input.ptr()));
        if (ndim == 1) {
            U64Array row(input);
            // The core reads num_perm values; a shorter row must not reach it.
            if (static_cast<std::uint64_t>(row.shape(0)) < num_perm)
                throw py::value_error(kRowLength);
            return query_one(self, row.data());
        }
        if (ndim != 2)
            throw py::value_error("NumPy input must be 1D (single query) or 2D (batch query)");
        U64Array data(input);
        bool csr = false;
        if (!format.is_none()) {
            if (format.cast<std::string>() != "csr")
                throw py::value_error("format must be None or 'csr'");
            csr = true;
        }
        std::vector<std::uint64_t> flat;
        std::vector<std::uint64_t> indptr;
        const auto B = static_cast<std::uint64_t>(data.shape(0));
        const auto t = static_cast<std::uint64_t>(data.shape(1));
        {
            py::gil_scoped_release release;
            self.query_batch_csr(data.data(), B, t, flat, indptr);
        }
        if (csr) return py::make_tuple(copy_to_u64_array(flat), copy_to_u64_array(indptr));
        py::list out(B);
        for (std::uint64_t i = 0; i < B; ++i) {
            py::list ids = id_list(flat.data() + indptr[i], indptr[i + 1] - indptr[i]);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), ids.release().ptr());
        }
        return std::move(out);
    }

    std::vector<std::uint64_t> row;
    row.reserve(num_perm);
    for (py::handle item : py::iterable(input)) row.push_back(to_u64(item.ptr()));
    if (row.size() < num_perm) throw py::value_error(kRowLength);
    return query_one(self, row.data());
}

// Shape check shared by the 2-D array forms of duplicate detection.
void require_matrix(const U64Array& data) {
    if (data.ndim() != 2) throw py::value_error("Input must be 2D (B,t) uint64 array");
}

py::array_t<std::uint8_t> duplicates(const LSH& self, const U64Array& data,
                                     std::uint64_t self_start) {
    require_matrix(data);
    std::vector<std::uint8_t> flags;
    {
        py::gil_scoped_release release;
        self.duplicates(data.data(), static_cast<std::uint64_t>(data.shape(0)),
                        static_cast<std::uint64_t>(data.shape(1)), self_start, flags);
    }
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
        "reserve",
        [](LSH& self, std::uint64_t expected_num_items) {
            py::gil_scoped_release release;
            self.reserve(expected_num_items);
        },
        py::arg("expected_num_items"), "Reserve internal capacity for expected number of items");

    cls.def(
        "clear",
        [](LSH& self) {
            py::gil_scoped_release release;
            self.clear();
        },
        "Clear all tables and reset state");

    cls.def(
        "insert",
        [](LSH& self, const U64Array& data) {
            if (data.ndim() != 2) throw py::value_error("Input must be a 2D array of shape (B, t)");
            const auto B = static_cast<std::uint64_t>(data.shape(0));
            const auto t = static_cast<std::uint64_t>(data.shape(1));
            if (t != self.num_perm()) throw py::value_error("t must equal num_perm");
            py::gil_scoped_release release;
            self.insert(data.data(), B, t);
        },
        py::arg("data"), "Insert from 2D NumPy ndarray (uint64) with zero/low-copy");

    cls.def(
        "insert",
        [](LSH& self, const py::list& rows) {
            if (rows.empty()) return;
            RowArrays arrays = collect_row_arrays(rows, self.num_perm());
            py::gil_scoped_release release;
            self.insert(arrays.rows.data(), arrays.rows.size(), self.num_perm());
        },
        py::arg("rows"), "Insert from list of NumPy arrays (uint64, length t)");

    cls.def(
        "insert",
        [](LSH& self, const py::object& rows) {
            IntRows copy = copy_int_rows(rows, self.num_perm());
            py::gil_scoped_release release;
            self.insert(copy.data.get(), copy.count, self.num_perm());
        },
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
            require_matrix(data);
            std::vector<std::uint8_t> flags;
            {
                py::gil_scoped_release release;
                self.insert_and_query_duplicates(data.data(),
                                                 static_cast<std::uint64_t>(data.shape(0)),
                                                 static_cast<std::uint64_t>(data.shape(1)), flags);
            }
            return copy_to_u8_array(flags);
        },
        py::arg("data"),
        "Insert a 2D uint64 sketch matrix and return duplicate flags for the inserted rows");

    cls.def(
        "insert_and_query_duplicates",
        [](LSH& self, const py::list& rows) {
            RowArrays arrays = collect_row_arrays(rows, self.num_perm());
            std::vector<std::uint8_t> flags;
            {
                py::gil_scoped_release release;
                self.insert_and_query_duplicates(arrays.rows.data(), arrays.rows.size(),
                                                 self.num_perm(), flags);
            }
            return copy_to_u8_array(flags);
        },
        py::arg("rows"),
        "Insert a list of uint64 sketch rows and return duplicate flags for the inserted rows");

    cls.def(
        "insert_and_query_duplicates",
        [](LSH& self, const py::object& rows) {
            IntRows copy = copy_int_rows(rows, self.num_perm());
            std::vector<std::uint8_t> flags;
            {
                py::gil_scoped_release release;
                self.insert_and_query_duplicates(copy.data.get(), copy.count, self.num_perm(),
                                                 flags);
            }
            return copy_to_u8_array(flags);
        },
        py::arg("rows"),
        "Insert Python integer rows and return duplicate flags for the inserted rows");

    cls.def_property_readonly("num_perm", [](const LSH& self) { return self.num_perm(); });
    cls.def_property_readonly("num_bands", [](const LSH& self) { return self.num_bands(); });
    cls.def_property_readonly("band_size", [](const LSH& self) { return self.band_size(); });
}

}  // namespace velmora::py_bind

// Python binding of FastSimilaritySketch: constructor and single-set call.
#include "sketch/sketch_py.hpp"

#include <string>
#include <vector>

#include "velmora/constants.hpp"
#include "velmora/sketch.hpp"

namespace velmora::py_bind {

namespace {

// Lets Python call a sketcher on one set of items and get the sketch back as a list of ints. The
// call picks a path by the prehashed flag, then by container, then by dtype or first element, and
// brings the items into uint32 tokens or 64-bit hashes while it holds the interpreter lock.
// Strings and bytes are hashed there and then join the path of prehashed values. The sketch is
// computed inside without_gil, and the result list is built afterwards. Bad input ends in fail or
// in the Python exception already set.
constexpr const char* kInitDoc =
    "Initialize FastSimilaritySketch with:\n"
    "  size: Number of sketch dimensions\n"
    "  seed: Random seed (default=42)";

constexpr const char* kCallDoc =
    "Compute sketch for items.\n"
    "  prehashed=False: items are tokens (np.uint32/int32, list[str/bytes/int], tuple[int])\n"
    "  prehashed=True:  items are pre-hashed uint64 values (np.uint64/int64, list[int])";

py::list result_list(const std::vector<std::uint64_t>& sketch) {
    return to_int_list(sketch.data(), sketch.size());
}

// Integer tokens of a list or tuple: Python ints (or objects with __index__)
// in 0 ..= 2^32 - 1. The size is re-read every step because __index__ may
// run Python code that changes the list.
std::vector<std::uint32_t> int_tokens(py::handle seq) {
    std::vector<std::uint32_t> tokens;
    // A first guess at the size, as the list may grow or shrink during the loop.
    tokens.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        PyObject* raw = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        std::uint64_t u = 0;
        if (PyLong_Check(raw)) {
            if (!int_to_u64(raw, u) || u > kMaxToken) {
                // Drops the exception a failed conversion may have left, so that the message below
                // is the one reported. When the value was just too large there is none, and
                // clearing does nothing.
                PyErr_Clear();
                fail("All items must be non-negative integers fitting in uint32");
            }
        } else {
            // Other objects may convert through __index__, which runs Python code.
            py::object item = py::reinterpret_borrow<py::object>(raw);
            // The call may run __index__, which could remove the object from the list; the
            // reference held by item keeps it alive until the conversion is done.
            const long long v = PyLong_AsLongLong(item.ptr());
            // -1 is both a possible value and the error mark, hence the PyErr_Occurred test. long
            // long covers the whole token range: 4294967295 passes, 4294967296 is refused, and a
            // value too big for long long comes back as -1 with an error set.
            if ((v == -1 && PyErr_Occurred()) || v < 0 || v > 0xFFFFFFFFLL) {
                PyErr_Clear();
                fail("All items must be non-negative integers fitting in uint32");
            }
            u = static_cast<std::uint64_t>(v);
        }
        tokens.push_back(static_cast<std::uint32_t>(u));
    }
    return tokens;
}

// The values are read without the interpreter lock, so the caller must keep their memory alive
// until this returns. Building the list creates Python objects and has to wait until the lock is
// held again.
py::list sketch_values(FastSimilaritySketch& self, const std::uint64_t* values, std::size_t n) {
    return result_list(
        without_gil([&self, values, n] { return self.sketch_prehashed(values, n); }));
}

py::list sketch_values(FastSimilaritySketch& self, const std::vector<std::uint64_t>& values) {
    return sketch_values(self, values.data(), values.size());
}

// Other Python threads may call the same sketcher while this one runs without the lock;
// sketch_tokens_u32 copes by using a local scratch when the shared one is taken.
py::list sketch_u32(FastSimilaritySketch& self, const std::uint32_t* tokens, std::size_t n) {
    return result_list(
        without_gil([&self, tokens, n] { return self.sketch_tokens_u32(tokens, n); }));
}

py::list call_prehashed(FastSimilaritySketch& self, py::handle items) {
    if (is_ndarray(items)) {
        auto* a = reinterpret_cast<PyArrayObject*>(items.ptr());
        if (PyArray_NDIM(a) != 1) fail("NumPy array must be 1-dimensional");
        if (PyArray_SIZE(a) == 0) fail("Array cannot be empty");
        // conv owns the array the pointer below refers to, so it has to outlive the sketch; the
        // size is read from it as well.
        OwnedArray conv = as_c_array(items, NPY_UINT64);
        return sketch_values(self, static_cast<const std::uint64_t*>(PyArray_DATA(conv.arr())),
                             static_cast<std::size_t>(PyArray_SIZE(conv.arr())));
    }
    const py::object seq = fast_sequence(items, "items must be a list or tuple of integers");
    PyObject* fast = seq.ptr();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    if (n == 0) fail("Items cannot be empty");
    std::vector<std::uint64_t> values(static_cast<std::size_t>(n));
    // The item pointer and n are read once, which is sound just because the loop cannot change the
    // list; int_tokens has to re-read both at each step.
    PyObject** objs = PySequence_Fast_ITEMS(fast);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Accepts only ints (no __index__), so no Python code runs here.
        if (!int_to_u64(objs[i], values[static_cast<std::size_t>(i)])) {
            PyErr_Clear();
            fail("All items must be non-negative integers fitting in uint64");
        }
    }
    return sketch_values(self, values);
}

py::list call_array(FastSimilaritySketch& self, py::handle items) {
    auto* a = reinterpret_cast<PyArrayObject*>(items.ptr());
    if (PyArray_NDIM(a) != 1) fail("NumPy array must be 1-dimensional");
    // Must come before the switch, as the object branch reads item 0 without a bounds check.
    if (PyArray_SIZE(a) == 0) fail("Array cannot be empty");
    // No integer type is widened or narrowed here: an int64 array, NumPy's usual default on 64-bit
    // Linux, falls to the last branch unless the caller passes prehashed=True.
    switch (PyArray_TYPE(a)) {
        case NPY_UINT32: {
            OwnedArray conv = as_c_array(items, NPY_UINT32);
            return sketch_u32(self, static_cast<const std::uint32_t*>(PyArray_DATA(conv.arr())),
                              static_cast<std::size_t>(PyArray_SIZE(conv.arr())));
        }
        case NPY_INT32: {
            OwnedArray conv = as_c_array(items, NPY_INT32);
            const auto* src = static_cast<const std::int32_t*>(PyArray_DATA(conv.arr()));
            const auto n = static_cast<std::size_t>(PyArray_SIZE(conv.arr()));
            std::vector<std::uint32_t> tokens(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Checked before the cast, which would turn -1 into the valid token 4294967295.
                if (src[i] < 0) fail("FastSimilaritySketch requires non-negative integers");
                tokens[i] = static_cast<std::uint32_t>(src[i]);
            }
            return sketch_u32(self, tokens.data(), n);
        }
        case NPY_OBJECT: {
            const npy_intp n = PyArray_SIZE(a);
            // Follows the array's stride, so a view such as a[::2] is read in place. The slot may
            // hold a null pointer, which NumPy treats as None.
            auto item_at = [a](npy_intp i) {
                return *reinterpret_cast<PyObject**>(PyArray_GETPTR1(a, i));
            };
            PyObject* first = item_at(0);
            // Tests just the first item, for a clear message; a later item that hash_str refuses
            // raises the Python exception it left set.
            if (first == nullptr || !PyUnicode_Check(first))
                fail("NumPy object array must contain strings");
            std::vector<std::uint64_t> hashes(static_cast<std::size_t>(n));
            for (npy_intp i = 0; i < n; ++i) {
                PyObject* item = item_at(i);
                if (!hash_str(item != nullptr ? item : Py_None,
                              hashes[static_cast<std::size_t>(i)]))
                    throw py::error_already_set();
            }
            return sketch_values(self, hashes);
        }
        default:
            fail("For numeric arrays, use np.int32 or np.uint32. For strings, use dtype=object.");
    }
}

py::list call_list(FastSimilaritySketch& self, py::handle items) {
    PyObject* list = items.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) fail("List cannot be empty");
    // The first item picks the path for the whole list, and reading it needs the empty check
    // above.
    PyObject* first = PyList_GET_ITEM(list, 0);
    // Hashing runs no Python code, so the list cannot change meanwhile.
    if (PyUnicode_Check(first)) {
        std::vector<std::uint64_t> hashes(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!hash_str(PyList_GET_ITEM(list, i), hashes[static_cast<std::size_t>(i)]))
                throw py::error_already_set();
        return sketch_values(self, hashes);
    }
    if (PyBytes_Check(first)) {
        std::vector<std::uint64_t> hashes(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            // A mixed list such as [b"a", "b"] stops here at its second item.
            if (!PyBytes_Check(item)) fail("All items must be bytes objects for fast path");
            if (!hash_bytes(item, hashes[static_cast<std::size_t>(i)])) {
                PyErr_Clear();
                fail("Failed to extract bytes data");
            }
        }
        return sketch_values(self, hashes);
    }
    // The first item must be a real int, while later ones may convert through __index__: [1,
    // np.int64(2)] is accepted, [np.int64(1), 2] is not.
    if (PyLong_Check(first)) {
        std::vector<std::uint32_t> tokens = int_tokens(items);
        // Uses the size of tokens rather than n, since the list may have changed length during the
        // conversion.
        return sketch_u32(self, tokens.data(), tokens.size());
    }
    fail("List items must be strings, bytes, or integers");
}

py::list call(FastSimilaritySketch& self, py::handle items, bool prehashed) {
    // Tested first, so that with the flag set integers count as finished hashes, not as tokens to
    // be hashed.
    if (prehashed) return call_prehashed(self, items);
    if (is_ndarray(items)) return call_array(self, items);
    if (PyTuple_Check(items.ptr())) {
        // PyTuple_GET_ITEM does no bounds check, so an empty tuple has to be refused before its
        // first item is read.
        if (PyTuple_GET_SIZE(items.ptr()) == 0) fail("Tuple cannot be empty");
        if (!PyLong_Check(PyTuple_GET_ITEM(items.ptr(), 0)))
            fail("For tuples, only integer elements are supported in fast path");
        std::vector<std::uint32_t> tokens = int_tokens(items);
        return sketch_u32(self, tokens.data(), tokens.size());
    }
    if (PyList_Check(items.ptr())) return call_list(self, items);
    fail("Input must be a numpy array, list, or tuple");
}

}  // namespace

void init_sketch(py::module_& m) {
    py::class_<FastSimilaritySketch> cls(m, "FastSimilaritySketch");
    // pybind11 turns the constructor's std::runtime_error into a Python RuntimeError, and refuses
    // a negative size or seed with a TypeError before the constructor runs.
    cls.def(py::init<std::uint64_t, std::uint64_t>(), kInitDoc,
            py::arg("size") = kDefaultSketchSize, py::arg("seed") = kDefaultSketchSeed);
    cls.def("__call__", &call, kCallDoc, py::arg("items"), py::arg("prehashed") = false);
    init_batch(cls);
}

}  // namespace velmora::py_bind

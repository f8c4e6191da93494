// The conversion layer shared by the binding files: NumPy C-API access, the
// one way to raise an input error, to view text and bytes, to hold rows read
// in place, to release the interpreter lock, and to build results.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

// One NumPy API table for the whole module; module.cpp fills it at import.
#define PY_ARRAY_UNIQUE_SYMBOL velmora_ARRAY_API
#ifndef VELMORA_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/common.hpp"
#include "velmora/lsh.hpp"
#include "velmora/sketch.hpp"

namespace velmora::py_bind {

namespace py = pybind11;

inline bool is_ndarray(py::handle h) noexcept { return PyArray_Check(h.ptr()) != 0; }

// Whether the array's dtype is equivalent to `typenum`: same kind, size and
// byte order.
inline bool dtype_equiv(PyArrayObject* a, int typenum) noexcept {
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    const bool eq = PyArray_EquivTypes(PyArray_DESCR(a), want) != 0;
    Py_DECREF(want);
    return eq;
}

// The items of `obj` as a list or tuple (PySequence_Fast; a TypeError with
// `message` when it is not iterable).
inline py::object fast_sequence(py::handle obj, const char* message) {
    PyObject* fast = PySequence_Fast(obj.ptr(), message);
    if (fast == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fast);
}

// A list replaced by a tuple of its items, anything else kept: for loops in
// which converting an item may run Python code that could resize the list.
inline py::object frozen(py::object seq) {
    if (!PyList_Check(seq.ptr())) return seq;
    PyObject* tuple = PyList_AsTuple(seq.ptr());
    if (tuple == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(tuple);
}

// UTF-8 bytes of a str: ASCII strings in their own storage, others through
// the UTF-8 form CPython caches in the str object. Returns false with a
// Python error pending (TypeError for a non-str, UnicodeEncodeError for a
// lone surrogate). Runs no Python code.
inline bool str_view(PyObject* item, const char*& p, Py_ssize_t& len) {
    if (PyUnicode_Check(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
        p = static_cast<const char*>(PyUnicode_DATA(item));
        len = PyUnicode_GET_LENGTH(item);
        return true;
    }
    p = PyUnicode_AsUTF8AndSize(item, &len);
    return p != nullptr;
}

// The bytes of a bytes object (subclasses included), in its own storage.
// Returns false with a Python error pending (TypeError for anything else).
// Runs no Python code.
inline bool bytes_view(PyObject* item, const char*& p, Py_ssize_t& len) {
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(item, &data, &len) != 0) return false;
    p = data;
    return true;
}

// The interpreter's unsigned 64-bit conversion of a Python int (bool
// included; no __index__): false, with the interpreter's error pending, for
// anything else, a negative int or one of 2^64 or more. Ints of up to three
// 30-bit digits are read straight from their digits: the interpreter's own
// conversion takes a slow general path for every value of 2^30 or more,
// which is most 32-bit token ids and every sketch value.
inline bool int_to_u64(PyObject* o, std::uint64_t& out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000 && PYLONG_BITS_IN_DIGIT == 30
    if (PyLong_Check(o)) {
        const auto* v = reinterpret_cast<const PyLongObject*>(o);
        const std::uintptr_t tag = v->long_value.lv_tag;
        const digit* d = v->long_value.ob_digit;
        switch (tag) {  // digit count << 3 | sign (0 positive, 1 zero, 2 negative)
            case (0 << _PyLong_NON_SIZE_BITS) | 1:
                out = 0;
                return true;
            case (1 << _PyLong_NON_SIZE_BITS) | 0:
                out = d[0];
                return true;
            case (2 << _PyLong_NON_SIZE_BITS) | 0:
                out = d[0] | (std::uint64_t{d[1]} << 30);
                return true;
            case (3 << _PyLong_NON_SIZE_BITS) | 0:
                if (d[2] < 16) {
                    out = d[0] | (std::uint64_t{d[1]} << 30) | (std::uint64_t{d[2]} << 60);
                    return true;
                }
                break;
            default:
                break;
        }
    }
#endif
    const unsigned long long r = PyLong_AsUnsignedLongLong(o);
    if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
    out = r;
    return true;
}

// A NumPy array this call holds a reference to.
struct OwnedArray {
    py::object obj;
    PyArrayObject* arr() const noexcept { return reinterpret_cast<PyArrayObject*>(obj.ptr()); }
};

// NumPy's forced cast to a C-contiguous, aligned array of `typenum`. An array
// that already is one is returned as it is (no copy). Throws the NumPy error.
inline OwnedArray as_c_array(py::handle h, int typenum) {
    PyObject* r =
        PyArray_FromAny(h.ptr(), PyArray_DescrFromType(typenum), 0, 0,
                        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr);
    if (r == nullptr) throw py::error_already_set();
    return OwnedArray{py::reinterpret_steal<py::object>(r)};
}

// Rows read in place by the core: 1-D arrays, each the caller's own array or
// NumPy's converted copy of it, kept alive here until the call returns, with
// a pointer to and the length of every row.
template <class T>
struct RowArrays {
    std::vector<py::object> keep;
    std::vector<const T*> rows;
    std::vector<std::uint64_t> lengths;

    explicit RowArrays(std::size_t expected = 0) {
        keep.reserve(expected);
        rows.reserve(expected);
        lengths.reserve(expected);
    }
    std::size_t count() const noexcept { return rows.size(); }

    // Appends `obj` converted to a C-contiguous, aligned array of `typenum`
    // (T's NumPy type); ValueError `not_1d` when the result is not 1-D.
    void add(py::handle obj, int typenum, const char* not_1d) {
        OwnedArray a = as_c_array(obj, typenum);
        if (PyArray_NDIM(a.arr()) != 1) fail(not_1d);
        rows.push_back(static_cast<const T*>(PyArray_DATA(a.arr())));
        lengths.push_back(static_cast<std::uint64_t>(PyArray_SIZE(a.arr())));
        keep.push_back(std::move(a.obj));
    }

    // Takes every row's pointer and length again, once the last conversion
    // is done. Converting an element may run Python code (its __array__ or
    // __buffer__) that resizes an array added earlier in place, which moves
    // or shrinks its memory; what add() recorded would then be stale.
    void reread(const char* not_1d) {
        for (std::size_t i = 0; i < keep.size(); ++i) {
            auto* a = reinterpret_cast<PyArrayObject*>(keep[i].ptr());
            if (PyArray_NDIM(a) != 1) fail(not_1d);
            rows[i] = static_cast<const T*>(PyArray_DATA(a));
            lengths[i] = static_cast<std::uint64_t>(PyArray_SIZE(a));
        }
    }
};

struct FreeRows {
    void operator()(std::uint64_t* p) const noexcept { std::free(p); }
};
using RowBuffer = std::unique_ptr<std::uint64_t[], FreeRows>;

// Room for B rows of t words, uninitialised; the size is overflow-checked so
// an impossible request fails like any allocation failure (MemoryError).
// Large buffers are aligned to 2 MiB and marked for transparent huge pages:
// a batch result is written once, front to back, and taking its memory in
// 2 MiB pages instead of 4 KiB ones removes most of the page faults.
inline RowBuffer alloc_rows(std::size_t B, std::size_t t) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (t != 0 && B > (std::numeric_limits<std::size_t>::max() - kHuge) / sizeof(std::uint64_t) / t)
        throw std::bad_alloc();
    const std::size_t bytes = std::max<std::size_t>(B * t * sizeof(std::uint64_t), 64);
    const std::size_t align = bytes >= 2 * kHuge ? kHuge : 64;
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (align == kHuge) madvise(p, rounded, MADV_HUGEPAGE);  // a hint; failure is harmless
#endif
    return RowBuffer(static_cast<std::uint64_t*>(p));
}

// Hands an owned buffer to NumPy without copying. The capsule's deleter frees
// it the way it was allocated, exactly once, with the array.
inline py::array wrap_owned(RowBuffer buf, std::vector<py::ssize_t> shape) {
    py::capsule owner(buf.get(), [](void* p) { FreeRows()(static_cast<std::uint64_t*>(p)); });
    std::uint64_t* data = buf.release();
    return py::array_t<std::uint64_t>(std::move(shape), data, owner);
}

inline py::array wrap_sketch_matrix(RowBuffer buf, std::size_t B, std::size_t t) {
    return wrap_owned(std::move(buf), {static_cast<py::ssize_t>(B), static_cast<py::ssize_t>(t)});
}

// A fresh uint64 1-D array holding a copy of `values`.
inline py::array copy_to_u64_array(const std::vector<std::uint64_t>& values) {
    auto buf = alloc_rows(values.size() == 0 ? 1 : values.size(), 1);
    std::copy(values.begin(), values.end(), buf.get());
    return wrap_owned(std::move(buf), {static_cast<py::ssize_t>(values.size())});
}

// A fresh uint8 1-D array holding a copy of `flags`.
inline py::array_t<std::uint8_t> copy_to_u8_array(const std::vector<std::uint8_t>& flags) {
    py::array_t<std::uint8_t> out(static_cast<py::ssize_t>(flags.size()));
    std::uint8_t* dst = out.mutable_data();
    for (std::size_t i = 0; i < flags.size(); ++i) dst[i] = flags[i];
    return out;
}

// A Python list of ints from 64-bit values.
inline py::list to_int_list(const std::uint64_t* values, std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(list);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PyLong_FromUnsignedLongLong(values[i]);
        if (v == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return result;
}

}  // namespace velmora::py_bind

namespace pybind11::detail {

// An instance made without __init__ (`LSH.__new__(LSH)`) holds no C++ object,
// and pybind11 would hand its methods uninitialised memory. The argument
// casters of the two classes refuse such an instance with TypeError, as
// pybind11 refuses a subclass whose __init__ skips the base's. The check runs
// for `self` of every method and property, before anything is read.
template <class T>
class initialised_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        const type_info* info = this->typeinfo;
        if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type) != 0) {
            auto* inst = reinterpret_cast<instance*>(src.ptr());
            if (!inst->get_value_and_holder(info).holder_constructed()) {
                throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                                 " object is not initialised: its __init__ was never called");
            }
        }
        return type_caster_base<T>::load(src, convert);
    }
};

template <>
class type_caster<velmora::LSH> : public initialised_caster<velmora::LSH> {};
template <>
class type_caster<velmora::FastSimilaritySketch>
    : public initialised_caster<velmora::FastSimilaritySketch> {};

}  // namespace pybind11::detail

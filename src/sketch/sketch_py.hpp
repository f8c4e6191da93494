// Helpers and registration hooks shared by the sketcher's binding files.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>

#include "velmora/hash.hpp"
#include "velmora/sketch.hpp"

namespace velmora::py_bind {

// Input errors of the sketcher's methods: ValueError with `message`.
[[noreturn]] inline void fail(const char* message) { throw pybind11::value_error(message); }

// Registers `batch` and `batch_csr` on the class, after `__call__`.
void init_batch(pybind11::class_<FastSimilaritySketch>& cls);

// UTF-8 bytes of a str: ASCII strings in their own storage, others through
// the UTF-8 form CPython caches in the str object. Returns false with a
// Python error pending (TypeError for a non-str, UnicodeEncodeError for a
// lone surrogate). Runs no Python code.
inline bool str_utf8(PyObject* item, const char*& p, Py_ssize_t& len) {
    if (PyUnicode_Check(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
        p = static_cast<const char*>(PyUnicode_DATA(item));
        len = PyUnicode_GET_LENGTH(item);
        return true;
    }
    p = PyUnicode_AsUTF8AndSize(item, &len);
    return p != nullptr;
}

// Text and byte strings are hashed while the interpreter lock is held and
// only their 64-bit values cross into the lock-free part: nothing then points
// into Python objects that another thread could change or free meanwhile.
inline bool hash_str(PyObject* item, std::uint64_t& out) {
    const char* p = nullptr;
    Py_ssize_t len = 0;
    if (!str_utf8(item, p, len)) return false;
    out = byte_string_hash(p, static_cast<std::size_t>(len));
    return true;
}

}  // namespace velmora::py_bind

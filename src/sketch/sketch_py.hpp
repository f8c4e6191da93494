// Shared by the sketcher's two binding files: string hashing and the hook that
// registers the bulk methods on the class.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>

#include "velmora/hash.hpp"
#include "velmora/sketch.hpp"

namespace velmora::py_bind {

// Registers `batch` and `batch_csr` on the class, after `__call__`.
void init_batch(pybind11::class_<FastSimilaritySketch>& cls);

// Hashes of text and byte strings taken while the interpreter lock is held,
// where only the 64-bit values cross into the lock-free part: `__call__`, and
// `batch` for items that may change (bytearray and other buffers) and for str
// and bytes when no other Python thread exists (docs/decisions.md).
inline bool hash_str(PyObject* item, std::uint64_t& out) {
    const char* p = nullptr;
    Py_ssize_t len = 0;
    if (!str_view(item, p, len)) return false;
    out = byte_string_hash(p, static_cast<std::size_t>(len));
    return true;
}

inline bool hash_bytes(PyObject* item, std::uint64_t& out) {
    const char* p = nullptr;
    Py_ssize_t len = 0;
    if (!bytes_view(item, p, len)) return false;
    out = byte_string_hash(p, static_cast<std::size_t>(len));
    return true;
}

}  // namespace velmora::py_bind

// The binding idiom both extension modules share (Velmora and
// velmora_dedup._native): the one way to raise an input error, the uint64
// array argument the core can read, and running a core call without the
// interpreter lock. It needs no NumPy C-API table, so a module that does not
// import one can include it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

namespace velmora::py_bind {

namespace py = pybind11;

// C-contiguous, aligned uint64 array argument; anything else is force-cast by
// NumPy. The core reads 64-bit words, so an array at an odd address (from a
// buffer at a byte offset) is copied like any other layout it cannot read.
using U64Array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast |
                                                py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// Input errors of every method: ValueError with `message`.
[[noreturn]] inline void fail(const char* message) { throw py::value_error(message); }

// Runs `core_call` with the interpreter lock released and returns its result.
// The callable must touch no Python object: it captures C++ values and raw
// pointers into buffers the caller keeps alive, nothing else. The lock is
// taken back before the result (or the core's exception) reaches the caller.
template <class CoreCall>
decltype(auto) without_gil(CoreCall&& core_call) {
    py::gil_scoped_release release;
    return std::forward<CoreCall>(core_call)();
}

}  // namespace velmora::py_bind

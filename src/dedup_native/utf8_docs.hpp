// UTF-8 documents for the passes' bindings (lines_py.cpp, ngrams_py.cpp): a
// bytes-like buffer and B + 1 int64 offsets, checked with the interpreter lock
// held and readable without it (the buffer export pins the bytes).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace velmora::py_bind {

namespace py = pybind11;

// Presents one buffer and its offsets as an array of text views, one per document, without copying
// the bytes. The constructor exports the buffer first and then checks the offsets against its
// length, so views are made only from positions inside the data. They point into the exported
// buffer and must not be used after this object is destroyed, since the destructor ends the
// export.
class Utf8Docs {
public:
    Utf8Docs(const py::object& data,
             const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& offsets)
        : offsets_(offsets) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
        // The destructor does not run when a constructor throws, so a failed check has to release
        // the export here.
        try {
            check();
        } catch (...) {
            PyBuffer_Release(&view_);
            throw;
        }
    }
    // Not copyable, because a copy would release the same export a second time.
    Utf8Docs(const Utf8Docs&) = delete;
    Utf8Docs& operator=(const Utf8Docs&) = delete;
    ~Utf8Docs() { PyBuffer_Release(&view_); }

    std::size_t size() const noexcept { return views_.size(); }
    const velmora::text::TextView* views() const noexcept { return views_.data(); }
    const velmora::text::TextView& operator[](std::size_t i) const noexcept { return views_[i]; }

private:
    void check() {
        // A single offset is valid and means no documents. An empty array is refused, which also
        // keeps count - 1 below from wrapping.
        if (offsets_.ndim() != 1 || offsets_.size() < 1)
            throw py::value_error("offsets must be a 1-D array of B + 1 positions");
        const std::int64_t* off = offsets_.data();
        const auto count = static_cast<std::size_t>(offsets_.size());
        const auto bytes = static_cast<std::int64_t>(view_.len);
        for (std::size_t i = 0; i < count; ++i) {
            // Ascending offsets keep the length subtraction below from going negative. Equal
            // neighbours are allowed and give an empty document: 0, 3, 3, 7 over 7 bytes makes
            // documents of 3, 0 and 4 bytes.
            if (off[i] < 0 || off[i] > bytes || (i > 0 && off[i] < off[i - 1]))
                throw py::value_error("offsets[" + std::to_string(i) +
                                      "] is negative, decreasing or past the end of the data");
        }
        const auto* base = static_cast<const char*>(view_.buf);
        views_.reserve(count - 1);
        for (std::size_t i = 0; i + 1 < count; ++i)
            views_.push_back(velmora::text::TextView{base + off[i],
                                                     static_cast<std::size_t>(off[i + 1] - off[i]),
                                                     velmora::text::Encoding::utf8});
    }

    Py_buffer view_{};
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> offsets_;
    std::vector<velmora::text::TextView> views_;
};

// Refused documents: ValueError naming the document by its number in the run.
[[noreturn]] inline void refuse_utf8(std::size_t doc, std::size_t offset) {
    throw py::value_error("document " + std::to_string(doc) + " is not valid UTF-8 (at byte " +
                          std::to_string(offset) + ")");
}

}  // namespace velmora::py_bind

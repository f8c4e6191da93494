// velmora_dedup._native.scan_jsonl_block: the JSON Lines screen over a bytes-like block.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "binding/common.hpp"
#include "text/jsonl.hpp"

namespace py = pybind11;

namespace {

// The exported bytes, released on every way out (the scan can throw bad_alloc).
struct HeldBuffer {
    // Zeroed first, then filled by the constructor; buf and len stay valid until the destructor
    // hands the export back.
    Py_buffer view{};
    explicit HeldBuffer(const py::object& data) {
        // PyBUF_SIMPLE asks for one contiguous run of bytes, so the scan can take a plain pointer
        // and length. When the request fails the constructor throws, the destructor does not run,
        // and no export is released that was never obtained.
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    // A copy would release the same export a second time.
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { PyBuffer_Release(&view); }
};

py::tuple scan_jsonl_block_py(const py::object& data) {
    std::vector<std::size_t> ends;
    // Lives outside the lambda because PyBuffer_Release needs the interpreter lock, which
    // without_gil has taken back by the time this goes out of scope.
    const HeldBuffer held(data);
    const velmora::text::JsonlScan scan = velmora::py_bind::without_gil([&] {
        return velmora::text::scan_jsonl_block(static_cast<const unsigned char*>(held.view.buf),
                                               static_cast<std::size_t>(held.view.len), &ends);
    });
    // Sized only after the scan, when the number of line ends is known; each size_t offset is
    // converted to int64 on the way.
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(ends.size()));
    std::copy(ends.begin(), ends.end(), out.mutable_data());
    return py::make_tuple(scan.plain, out, scan.longest_line);
}

}  // namespace

void init_jsonl(py::module_& m) {
    m.def("scan_jsonl_block", &scan_jsonl_block_py, py::arg("data"),
          "(plain, line_ends, longest_line) of a block of JSON Lines bytes. plain is False when\n"
          "a line is not one whole object (starting, after blanks, with '{' and ending with\n"
          "its closing brace), or the block holds a blank line, bytes that are not UTF-8, a\n"
          "byte-order mark, a bare N or I outside strings (NaN and infinity spellings),\n"
          "nesting deeper than 256 or a run of more than 4,000 digits: lines pyarrow's JSON\n"
          "reader would treat otherwise than json.loads, or crash on. Lines end at b'\\n';\n"
          "line_ends holds the offset just past each line (up to the first one that is not\n"
          "plain), longest_line counts the break.");
}

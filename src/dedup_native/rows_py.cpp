// velmora_dedup._native.read_rows: numbered rows of a work file or saved index.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "binding/common.hpp"
#include "store/rows.hpp"

namespace py = pybind11;

namespace {

// Binds two bulk row operations to Python: fetching numbered rows from a file descriptor and
// scoring pairs of rows from an in-memory matrix. Both follow one order: check shapes, allocate
// the NumPy result, take raw pointers, then run the core call with the interpreter lock released.
// The two share no state; arguments and results stay referenced by the calling frame while the
// core uses their memory.
py::object read_rows_py(
    int fd, std::uint64_t offset, std::uint64_t width,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& rows) {
    if (rows.ndim() != 1) throw py::value_error("rows must be 1-dimensional");
    if (width == 0) throw py::value_error("width must be > 0");
    const auto count = static_cast<std::size_t>(rows.size());
    py::array_t<std::uint64_t> out(
        {static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(width)});
    const std::int64_t* numbers = rows.data();
    auto* dst = reinterpret_cast<unsigned char*>(out.mutable_data());
    std::size_t done = 0;
    try {
        done = velmora::py_bind::without_gil([&] {
            // The core takes the row size in bytes while width counts uint64 words, so width 128
            // becomes 1024.
            return velmora::store::read_rows(fd, offset, width * sizeof(std::uint64_t), numbers,
                                             count, dst);
        });
    } catch (const std::system_error& error) {
        // PyErr_SetFromErrno reads errno, so the code carried by the exception must be put back
        // first.
        errno = error.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    // A short count means the tail of the array was never filled; with 3 of 5 rows read, the whole
    // result is dropped.
    if (done != count) return py::none();
    return out;
}

using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

py::array pair_similarity_py(const py::array_t<std::uint64_t, py::array::c_style>& rows,
                             const I64Array& a, const I64Array& b) {
    // Zero width is refused because the score divides by it; zero rows pass, and then only empty a
    // and b are accepted.
    if (rows.ndim() != 2 || rows.shape(1) == 0)
        throw py::value_error("rows must be a 2-dimensional (n, width) uint64 array, width > 0");
    if (a.ndim() != 1 || b.ndim() != 1 || a.size() != b.size())
        throw py::value_error("a and b must be 1-dimensional and of one length");
    const auto n = static_cast<std::int64_t>(rows.shape(0));
    const auto count = static_cast<std::size_t>(a.size());
    const std::int64_t* ia = a.data();
    const std::int64_t* ib = b.data();
    for (std::size_t k = 0; k < count; ++k) {
        // The core receives no row count, so bounds must be settled here. Indices stay signed, so
        // -1 is rejected instead of wrapping; with n = 3, a = [0, 3] fails at pair 1.
        if (ia[k] < 0 || ia[k] >= n || ib[k] < 0 || ib[k] >= n)
            throw py::index_error("pair " + std::to_string(k) + " names a row outside the " +
                                  std::to_string(n) + " rows");
    }
    py::array_t<double> out(static_cast<py::ssize_t>(count));
    const std::uint64_t* data = rows.data();
    const auto width = static_cast<std::size_t>(rows.shape(1));
    double* dst = out.mutable_data();
    velmora::py_bind::without_gil(
        [&] { velmora::store::pair_similarity(data, width, ia, ib, count, dst); });
    return out;
}

}  // namespace

// Kept outside the unnamed namespace so another source file can call it.
void init_rows(py::module_& m) {
    m.def("read_rows", &read_rows_py, py::arg("fd"), py::arg("offset"), py::arg("width"),
          py::arg("rows"),
          "The (len(rows), width) uint64 rows numbered `rows` of the open file `fd`, whose\n"
          "row 0 starts at byte `offset`, read with pread and without the interpreter lock;\n"
          "None when the file ends before one of them. Rows that follow each other are read\n"
          "with one call.");
    m.def("pair_similarity", &pair_similarity_py, py::arg("rows"), py::arg("a"), py::arg("b"),
          "The float64 fraction of equal positions of rows a[k] and b[k] of the (n, width)\n"
          "uint64 array `rows`, for every k: the sketches' Jaccard estimate, matches / width.\n"
          "Runs without the interpreter lock.");
}

// velmora_dedup.band_keys: the band keys of a batch of sketches as a NumPy array.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "binding/common.hpp"
#include "velmora/band_keys.hpp"
#include "velmora/constants.hpp"

namespace py = pybind11;

namespace {

using velmora::py_bind::U64Array;
using velmora::py_bind::without_gil;

py::array band_keys_py(const py::object& sketches, std::uint64_t num_bands, std::uint64_t seed) {
    // Only uint64 arrays: a cast from signed or float values would file rows
    // under keys no sketch can have and hide the caller's mistake.
    if (!py::isinstance<py::array>(sketches))
        throw py::type_error("sketches must be a NumPy uint64 array of shape (B, num_perm), got " +
                             std::string(py::str(py::type::of(sketches).attr("__name__"))));
    if (!py::array_t<std::uint64_t>::check_(sketches))
        throw py::type_error("sketches must have dtype uint64, got " +
                             std::string(py::str(sketches.attr("dtype"))));
    // A view when the array already is C-contiguous and aligned; a copy otherwise.
    U64Array rows = U64Array::ensure(sketches);
    if (!rows) throw py::error_already_set();
    if (rows.ndim() != 2)
        throw py::value_error("sketches must be 2-dimensional (B, num_perm), got " +
                              std::to_string(rows.ndim()) + " dimensions");
    const auto B = static_cast<std::uint64_t>(rows.shape(0));
    const auto num_perm = static_cast<std::uint64_t>(rows.shape(1));
    if (num_perm == 0 || num_bands == 0)
        throw py::value_error("num_perm (the sketch width) and num_bands must be > 0");
    if (num_perm % num_bands != 0)
        throw py::value_error("num_perm (" + std::to_string(num_perm) +
                              ") must be divisible by num_bands (" + std::to_string(num_bands) +
                              ")");

    py::array_t<std::uint64_t> out(
        {static_cast<py::ssize_t>(B), static_cast<py::ssize_t>(num_bands)});
    const std::uint64_t* in = rows.data();
    std::uint64_t* dst = out.mutable_data();
    without_gil([&] { velmora::band_keys(in, B, num_perm, num_bands, seed, dst); });
    return out;
}

}  // namespace

void init_band_keys(py::module_& m) {
    m.def("band_keys", &band_keys_py, py::arg("sketches"), py::arg("num_bands"),
          py::arg("seed") = velmora::kDefaultLshSeed,
          "The (B, num_bands) uint64 band keys of (B, num_perm) uint64 sketches: the keys an\n"
          "LSH(num_perm, num_bands, seed) files each row under, so two rows share a key in\n"
          "some band exactly when that index reports them as candidates. Runs without the\n"
          "interpreter lock.");
}

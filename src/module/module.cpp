// Module entry: NumPy C-API import, the version, and the order in which the
// binding files register their classes and functions.
#define VELMORA_IMPORT_NUMPY
#include "module/py_common.hpp"

namespace py = pybind11;

// The binding files' registration hooks, called below in this order.
namespace velmora::py_bind {
void init_sketch(py::module_& m);
void init_jaccard(py::module_& m);
void init_lsh(py::module_& m);
}  // namespace velmora::py_bind

namespace {

void import_numpy_c_api() {
    if (_import_array() < 0) {
        // Show the underlying failure, then fail the import with the
        // conventional NumPy message as the cause of "initialization failed".
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        throw py::error_already_set();
    }
}

}  // namespace

PYBIND11_MODULE(Velmora, m, py::multiple_interpreters::not_supported()) {
    import_numpy_c_api();
    m.attr("__version__") = VELMORA_VERSION;  // from pyproject.toml, set by CMake
    m.def(
        "omp_max_threads", []() { return 1; },
        "Return the maximum number of OpenMP threads available (1 if OpenMP disabled)");
    velmora::py_bind::init_sketch(m);
    velmora::py_bind::init_jaccard(m);
    velmora::py_bind::init_lsh(m);
}

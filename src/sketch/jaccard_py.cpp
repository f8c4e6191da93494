// Python binding of estimate_jaccard: the fraction of equal sketch positions.
#include "module/py_common.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::py_bind {

namespace {

// Per-thread scratch for sequence arguments, reused across calls. Converting
// sketch_b may run Python code (an iterator's __next__) that calls
// estimate_jaccard again on this thread; such a nested call must not reuse
// the outer call's scratch, so it gets call-local vectors instead.
struct JaccardScratch {
    std::vector<std::uint64_t> a, b;
    bool busy = false;
};

thread_local JaccardScratch tls_scratch;

struct SketchView {
    const std::uint64_t* data = nullptr;
    std::size_t n = 0;
    py::object keep;  // the array read in place, held until the call returns
};

SketchView to_view(py::handle obj, std::vector<std::uint64_t>& scratch) {
    SketchView view;
    if (is_ndarray(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj.ptr());
        if (dtype_equiv(a, NPY_UINT64)) {
            PyObject* c = reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(a));
            if (c == nullptr) throw py::error_already_set();
            view.keep = py::reinterpret_steal<py::object>(c);
            auto* ca = reinterpret_cast<PyArrayObject*>(c);
            if (PyArray_NDIM(ca) != 1) throw py::value_error("Sketch arrays must be 1-dimensional");
            view.data = static_cast<const std::uint64_t*>(PyArray_DATA(ca));
            view.n = static_cast<std::size_t>(PyArray_SIZE(ca));
            return view;
        }
    }
    const py::object seq = fast_sequence(obj, "Sketch must be a sequence of integers");
    PyObject* fast = seq.ptr();
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast));
    scratch.resize(n);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    for (std::size_t i = 0; i < n; ++i) {
        if (!int_to_u64(items[i], scratch[i])) {
            PyErr_Clear();
            throw py::value_error("Sketch entries must fit in uint64");
        }
    }
    view.data = scratch.data();
    view.n = n;
    return view;
}

std::size_t count_equal(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) noexcept {
    std::size_t matches = 0;
    for (std::size_t i = 0; i < n; ++i) matches += (a[i] == b[i]);
    return matches;
}

double estimate(py::handle sketch_a, py::handle sketch_b, std::vector<std::uint64_t>& sa,
                std::vector<std::uint64_t>& sb) {
    const SketchView a = to_view(sketch_a, sa);
    const SketchView b = to_view(sketch_b, sb);
    if (a.n != b.n) throw py::value_error("Sketches must have identical length");
    if (a.n == 0) throw py::value_error("Sketch length must be greater than zero");
    return static_cast<double>(count_equal(a.data, b.data, a.n)) / static_cast<double>(a.n);
}

double estimate_jaccard(py::object sketch_a, py::object sketch_b) {
    JaccardScratch& tls = tls_scratch;
    if (tls.busy) {
        std::vector<std::uint64_t> sa, sb;
        return estimate(sketch_a, sketch_b, sa, sb);
    }
    tls.busy = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{tls.busy};
    return estimate(sketch_a, sketch_b, tls.a, tls.b);
}

}  // namespace

void init_jaccard(py::module_& m) {
    m.def("estimate_jaccard", &estimate_jaccard,
          "Estimate Jaccard similarity between two 1-D uint64 sketches.", py::arg("sketch_a"),
          py::arg("sketch_b"));
}

}  // namespace velmora::py_bind

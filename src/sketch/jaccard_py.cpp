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
};

// A uint64 array is read in place (kept alive in `arrays` until the call
// returns); any other sketch is read as a sequence of ints into `scratch`.
SketchView to_view(py::handle obj, RowArrays<std::uint64_t>& arrays,
                   std::vector<std::uint64_t>& scratch) {
    if (is_ndarray(obj) && dtype_equiv(reinterpret_cast<PyArrayObject*>(obj.ptr()), NPY_UINT64)) {
        arrays.add(obj, NPY_UINT64, "Sketch arrays must be 1-dimensional");
        return {arrays.rows.back(), static_cast<std::size_t>(arrays.lengths.back())};
    }
    const py::object seq = fast_sequence(obj, "Sketch must be a sequence of integers");
    PyObject* fast = seq.ptr();
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast));
    scratch.resize(n);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    for (std::size_t i = 0; i < n; ++i) {
        if (!int_to_u64(items[i], scratch[i])) {
            PyErr_Clear();
            fail("Sketch entries must fit in uint64");
        }
    }
    return {scratch.data(), n};
}

std::size_t count_equal(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) noexcept {
    std::size_t matches = 0;
    for (std::size_t i = 0; i < n; ++i) matches += (a[i] == b[i]);
    return matches;
}

double estimate(py::handle sketch_a, py::handle sketch_b, std::vector<std::uint64_t>& sa,
                std::vector<std::uint64_t>& sb) {
    RowArrays<std::uint64_t> arrays(2);
    const SketchView a = to_view(sketch_a, arrays, sa);
    const SketchView b = to_view(sketch_b, arrays, sb);
    if (a.n != b.n) fail("Sketches must have identical length");
    if (a.n == 0) fail("Sketch length must be greater than zero");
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

// velmora_dedup._native.ExactSeen: the exact pass's seen texts (src/store/exact_seen).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "binding/common.hpp"
#include "store/exact_seen.hpp"

namespace py = pybind11;

namespace {

using velmora::store::ExactSeen;

// The table and the lock that keeps two callers from growing it at once (the
// engine looks batches up one at a time, in order; the lock makes any other
// use safe rather than corrupt).
struct Seen {
    ExactSeen seen;
    // Held for a whole lookup, since a lookup adds new keys to the tables as well as reading them.
    std::mutex lock;
    explicit Seen(std::size_t first_slots) : seen(first_slots) {}
};

// Checks the input with the interpreter lock held, then fills one owner per row with it released.
// Row i stands for document first + i: with first = 100, a key not held before that appears in
// rows 0 and 2 gives 100 for both.
py::array lookup_py(Seen& self, const py::object& hashes, std::uint64_t first,
                    long long num_threads) {
    // check_ compares the dtype without converting, so a signed or float array is refused instead
    // of being cast.
    if (!py::isinstance<py::array>(hashes) || !py::array_t<std::uint64_t>::check_(hashes))
        throw py::type_error("hashes must be a NumPy uint64 array of shape (B, 2)");
    auto rows = velmora::py_bind::U64Array::ensure(hashes);
    if (!rows) throw py::error_already_set();
    // The number of dimensions is tested first, because shape(1) is out of range for a 1-D array.
    if (rows.ndim() != 2 || rows.shape(1) != 2)
        throw py::value_error("hashes must be 2-dimensional (B, 2)");
    if (num_threads < 0 || num_threads > 65535)
        throw py::value_error("num_threads must be 0 (one) or a count from 1 to 65535");
    const auto n = static_cast<std::size_t>(rows.shape(0));
    py::array_t<std::int64_t> owner(static_cast<py::ssize_t>(n));
    const std::uint64_t* in = rows.data();
    std::int64_t* out = owner.mutable_data();
    try {
        // The mutex is taken after the interpreter lock is let go and freed before that lock is
        // taken back. Waiting for the mutex with the interpreter lock held could deadlock against
        // a mutex holder that wants the interpreter.
        velmora::py_bind::without_gil([&] {
            std::lock_guard<std::mutex> held(self.lock);
            self.seen.lookup(in, n, first, out, static_cast<unsigned>(num_threads));
        });
    } catch (const std::length_error& error) {
        throw py::value_error(error.what());
    }
    return owner;
}

}  // namespace

void init_exact(py::module_& m) {
    py::class_<Seen>(m, "ExactSeen",
                     "The distinct text keys a run has seen (the first 64 bits of a text hash\n"
                     "and the top 32 of the next), each with its first document, in tables\n"
                     "split by the keys' top bits.")
        .def(py::init<std::size_t>(), py::arg("first_slots") = 64,
             "`first_slots`: each table's slots before it first grows.")
        .def("lookup", &lookup_py, py::arg("hashes"), py::arg("first"), py::arg("num_threads") = 1,
             "The int64 first document of each of the (B, 2) uint64 text `hashes` of\n"
             "documents first, first + 1, ...: one seen before, or the first position here\n"
             "(as a document number). Keys not seen before are held from now on. Looked\n"
             "up without the interpreter lock, on up to `num_threads` threads.")
        .def("__len__", [](Seen& self) { return self.seen.size(); })
        .def_property_readonly(
            "nbytes", [](Seen& self) { return self.seen.bytes(); }, "Memory of the tables.");
}

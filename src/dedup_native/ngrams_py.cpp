// velmora_dedup._native.ReferenceIndex: the reference n-grams of
// velmora_dedup.decontaminate and the containment count of corpus batches
// (src/text/ngrams.hpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "binding/common.hpp"
#include "dedup_native/utf8_docs.hpp"
#include "text/ngrams.hpp"

namespace py = pybind11;
using velmora::py_bind::Utf8Docs;
using velmora::text::BatchFault;
using velmora::text::DocStatus;

namespace {

using Offsets = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Gives Python an n-gram index that works in two phases: add feeds it reference items until the
// first match, or the first read of ngrams, builds it and closes adding. Both batch calls check
// their input through Utf8Docs with the interpreter lock held and run the index with the lock
// released. A refused document comes back from that part as a plain BatchFault, so the ValueError
// is raised only once the lock is held again.
class PyReferenceIndex {
public:
    explicit PyReferenceIndex(long long ngram) : index_(checked(ngram)) {}

    // Adds the items data[offsets[i]:offsets[i+1]]; returns their distinct n-gram counts.
    py::array_t<std::int64_t> add(const py::object& data, const Offsets& offsets,
                                  std::size_t index_base) {
        // built_ is set by ngrams(), so reading that property ends adding just as a match does.
        if (built_) throw py::value_error("add after the first match");
        const Utf8Docs docs(data, offsets);
        py::array_t<std::int64_t> totals(static_cast<py::ssize_t>(docs.size()));
        // The raw pointer is taken while the lock is held; the loop below then writes the counts
        // without touching a Python object.
        std::int64_t* out = totals.mutable_data();
        const BatchFault fault = velmora::py_bind::without_gil([&] {
            for (std::size_t i = 0; i < docs.size(); ++i) {
                std::size_t total = 0;
                std::size_t offset = 0;
                const DocStatus s = index_.add(docs[i], total, offset);
                // Stops at the first refused item. The items before it have already been handed to
                // index_, and the totals are dropped because refuse_utf8 throws.
                if (s != DocStatus::ok) return BatchFault{s, i, offset};
                out[i] = static_cast<std::int64_t>(total);
            }
            return BatchFault{};
        });
        // index_base shifts the batch position to the caller's numbering: with index_base 1000, a
        // fault in item 3 is reported as document 1003.
        if (fault.status != DocStatus::ok)
            velmora::py_bind::refuse_utf8(index_base + fault.doc, fault.offset);
        return totals;
    }

    // (doc, item, matched) of the contaminated pairs of these documents,
    // doc counted from 0 within the batch.
    py::tuple match(const py::object& data, const Offsets& offsets, double min_overlap,
                    long long num_threads, std::size_t index_base) {
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(min_overlap > 0.0 && min_overlap <= 1.0))
            throw py::value_error("min_overlap must be above 0 and at most 1");
        // This range check also makes the later cast to unsigned lossless.
        if (num_threads < 0 || num_threads > 65535)
            throw py::value_error(
                "num_threads must be 0 (one per core) or a count from 1 to 65535");
        const Utf8Docs docs(data, offsets);
        // A plain vector, so it can be filled without the interpreter lock; the NumPy arrays are
        // created from it afterwards.
        std::vector<velmora::text::NgramMatch> found;
        // Built under the lock: another thread's match must not read a half-built map.
        ngrams();
        const BatchFault fault = velmora::py_bind::without_gil([&] {
            return index_.match_batch(docs.views(), docs.size(), min_overlap,
                                      static_cast<unsigned>(num_threads), found);
        });
        if (fault.status != DocStatus::ok)
            velmora::py_bind::refuse_utf8(index_base + fault.doc, fault.offset);
        // The three arrays run in parallel: entry j of each describes the same found pair.
        const auto n = static_cast<py::ssize_t>(found.size());
        py::array_t<std::int64_t> doc(n);
        py::array_t<std::int64_t> item(n);
        py::array_t<std::int64_t> matched(n);
        for (py::ssize_t j = 0; j < n; ++j) {
            const auto& f = found[static_cast<std::size_t>(j)];
            doc.mutable_at(j) = static_cast<std::int64_t>(f.doc);
            item.mutable_at(j) = f.item;
            matched.mutable_at(j) = f.matched;
        }
        return py::make_tuple(doc, item, matched);
    }

    std::size_t items() const noexcept { return index_.items(); }
    // Builds on the first call only. built_ is set after build() returns, so if build() throws,
    // the flag stays false and the next call tries again.
    std::size_t ngrams() {
        if (!built_) {
            index_.build();
            built_ = true;
        }
        return index_.ngrams();
    }

private:
    // Runs in the initializer list, before index_ is constructed. The parameter is signed so that
    // -1 is refused here instead of turning into a huge size_t.
    static std::size_t checked(long long ngram) {
        if (ngram < 1) throw py::value_error("ngram must be at least 1");
        return static_cast<std::size_t>(ngram);
    }

    velmora::text::ReferenceIndex index_;
    bool built_ = false;
};

}  // namespace

void init_ngrams(py::module_& m) {
    py::class_<PyReferenceIndex>(m, "ReferenceIndex",
                                 "Word n-grams of reference items, for containment in documents.")
        .def(py::init<long long>(), py::arg("ngram"))
        .def("add", &PyReferenceIndex::add, py::arg("data"), py::arg("offsets"),
             py::arg("index_base") = 0,
             "Adds the UTF-8 items data[offsets[i]:offsets[i+1]]; returns each one's number of "
             "distinct n-grams (an item of fewer words is one n-gram of them all).")
        .def("match", &PyReferenceIndex::match, py::arg("data"), py::arg("offsets"),
             py::arg("min_overlap"), py::arg("num_threads") = 0, py::arg("index_base") = 0,
             "(doc, item, matched): the documents holding at least min_overlap of an item's "
             "distinct n-grams; no item can be added afterwards.")
        .def_property_readonly("items", &PyReferenceIndex::items)
        .def_property_readonly("ngrams", &PyReferenceIndex::ngrams,
                               "Distinct n-grams over all items (ends adding).");
}

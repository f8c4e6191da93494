// velmora_dedup._native.LineCounter and LineFilter: the two passes of
// velmora_dedup.lines over batches of UTF-8 documents (src/text/lines.hpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/common.hpp"
#include "dedup_native/utf8_docs.hpp"
#include "text/lines.hpp"

namespace py = pybind11;
using velmora::py_bind::Utf8Docs;
using velmora::text::BatchFault;
using velmora::text::DocStatus;
using velmora::text::LineUnit;

namespace {

using Offsets = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Copies, so the array owns its memory and the vector may die afterwards. It allocates a Python
// object and must run with the interpreter lock held; an empty vector gives an array of length 0.
template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// The match is exact, so "Line" is refused. Both classes call this while constructing their
// members, which means a bad unit raises before a Python object exists.
LineUnit parse_unit(const std::string& unit) {
    if (unit == "line") return LineUnit::line;
    if (unit == "paragraph") return LineUnit::paragraph;
    throw py::value_error("unit must be line or paragraph, not " +
                          py::repr(py::str(unit)).cast<std::string>());
}

class PyLineCounter {
public:
    explicit PyLineCounter(const std::string& unit) : unit_(parse_unit(unit)) {}

    // Counts the documents data[offsets[i]:offsets[i+1]]; returns how many
    // units with a word they hold.
    std::uint64_t add(const py::object& data, const Offsets& offsets, std::size_t index_base) {
        // Built while the lock is still held, because it takes Python objects; the loop below
        // reads only raw pointers and lengths from it.
        const Utf8Docs docs(data, offsets);
        std::uint64_t units = 0;
        const BatchFault fault = velmora::py_bind::without_gil([&] {
            for (std::size_t i = 0; i < docs.size(); ++i) {
                std::size_t offset = 0;
                const auto* p = static_cast<const char*>(docs[i].data);
                const DocStatus s =
                    split_units(p, docs[i].length, unit_, shingler_, spans_, offset);
                // Stops at the first faulty document. Those before it have already gone into
                // counter_ and stay there: a fault in document 3 leaves documents 0 to 2 counted.
                if (s != DocStatus::ok) return BatchFault{s, i, offset};
                // Emptied for each document so that add_document receives the hashes of one
                // document at a time; clear keeps the capacity for the next one.
                hashes_.clear();
                // Units without a word are dropped here and reach neither the total nor the table.
                // Spans with 3, 0 and 5 words give two hashes and add 2 to units.
                for (const auto& span : spans_)
                    if (span.words != 0) hashes_.push_back(span.hash);
                // Repeats within a document count here, since equal hashes are both pushed. The
                // size is read before add_document gets the vector, so the total does not depend
                // on what that call does with it.
                units += hashes_.size();
                counter_.add_document(hashes_);
            }
            // A default BatchFault has to carry DocStatus::ok, because the check after the lambda
            // treats every other status as an error.
            return BatchFault{};
        });
        // Raised only once the lock is back, since building a Python exception needs it. The index
        // is moved to the caller's numbering: with index_base 1000, a fault in document 7 is
        // reported as 1007.
        if (fault.status != DocStatus::ok)
            velmora::py_bind::refuse_utf8(index_base + fault.doc, fault.offset);
        return units;
    }

    std::size_t size() const noexcept { return counter_.size(); }

    py::tuple drain() {
        // Read before the drain, which empties the table. Both arrays get exactly this many
        // entries, and their data pointers are fetched before the lock is released.
        const auto n = static_cast<py::ssize_t>(counter_.size());
        py::array_t<std::uint64_t> keys(n);
        py::array_t<std::uint64_t> counts(n);
        std::uint64_t* k = keys.mutable_data();
        std::uint64_t* c = counts.mutable_data();
        velmora::py_bind::without_gil([&] { counter_.drain(k, c); });
        return py::make_tuple(keys, counts);
    }

private:
    LineUnit unit_;
    velmora::text::LineCounter counter_;
    velmora::text::Shingler shingler_;
    // This vector and hashes_ are working space for add, kept as members so that their allocations
    // carry over from one document and one call to the next.
    std::vector<velmora::text::LineSpan> spans_;
    std::vector<std::uint64_t> hashes_;
};

class PyLineFilter {
public:
    // The argument type makes NumPy deliver contiguous uint64 words, so data() and size() describe
    // the whole array whatever its shape.
    PyLineFilter(const velmora::py_bind::U64Array& boilerplate, const std::string& unit,
                 bool keep_first)
        : filter_(boilerplate.data(), static_cast<std::size_t>(boilerplate.size()),
                  parse_unit(unit), keep_first) {}

    py::tuple filter(const py::object& data, const Offsets& offsets, std::uint64_t first_doc) {
        const Utf8Docs docs(data, offsets);
        const std::size_t B = docs.size();
        // One string collects the text left from all documents of the batch. Its length after
        // document i becomes out_offsets[i + 1], so documents that leave 10 and 0 bytes give the
        // offsets 0, 10, 10. An empty batch gives the single offset 0.
        std::string out;
        std::vector<std::int64_t> out_offsets(B + 1, 0);
        std::vector<std::int64_t> words(B, 0);
        std::vector<std::int64_t> removed(B, 0);
        std::vector<velmora::text::FirstLine> firsts;
        const BatchFault fault = velmora::py_bind::without_gil([&] {
            for (std::size_t i = 0; i < B; ++i) {
                std::size_t offset = 0;
                std::size_t w = 0;
                std::size_t r = 0;
                const auto* p = static_cast<const char*>(docs[i].data);
                // Documents are numbered across batches: with first_doc 500, the third document
                // here is passed as 502.
                const DocStatus s =
                    filter_.filter(p, docs[i].length, first_doc + i, out, w, r, firsts, offset);
                // The text, offsets and counts gathered so far are locals, so a fault discards the
                // output of the whole batch and the caller gets only the error.
                if (s != DocStatus::ok) return BatchFault{s, i, offset};
                words[i] = static_cast<std::int64_t>(w);
                removed[i] = static_cast<std::int64_t>(r);
                out_offsets[i + 1] = static_cast<std::int64_t>(out.size());
            }
            return BatchFault{};
        });
        if (fault.status != DocStatus::ok)
            velmora::py_bind::refuse_utf8(first_doc + fault.doc, fault.offset);
        const auto F = static_cast<py::ssize_t>(firsts.size());
        py::array_t<std::uint64_t> first_hash(F);
        py::array_t<std::int64_t> first_in(F);
        py::array_t<std::int64_t> first_begin(F);
        py::array_t<std::int64_t> first_end(F);
        // Spreads the records over four parallel arrays: entry j of each describes the same
        // record. The lock is held here, as the arrays are Python objects.
        for (py::ssize_t j = 0; j < F; ++j) {
            const auto& f = firsts[static_cast<std::size_t>(j)];
            first_hash.mutable_at(j) = f.hash;
            first_in.mutable_at(j) = static_cast<std::int64_t>(f.doc);
            first_begin.mutable_at(j) = static_cast<std::int64_t>(f.begin);
            first_end.mutable_at(j) = static_cast<std::int64_t>(f.end);
        }
        // The bytes object is a copy of out. first_in, the sixth element, is what the docstring
        // calls first_doc.
        return py::make_tuple(py::bytes(out), to_array(out_offsets), to_array(words),
                              to_array(removed), first_hash, first_in, first_begin, first_end);
    }

private:
    // Belongs to the Python object and not to a call, so successive batches go through the same
    // filter instance.
    velmora::text::LineFilter filter_;
};

}  // namespace

void init_lines(py::module_& m) {
    py::class_<PyLineCounter>(m, "LineCounter",
                              "Distinct documents per normalised line hash (first pass).")
        .def(py::init<const std::string&>(), py::arg("unit"))
        .def("add", &PyLineCounter::add, py::arg("data"), py::arg("offsets"),
             py::arg("index_base") = 0,
             "Counts the UTF-8 documents data[offsets[i]:offsets[i+1]]; returns the units with "
             "a word they hold.")
        .def("__len__", &PyLineCounter::size)
        .def("drain", &PyLineCounter::drain,
             "(keys, counts) of every line hash counted, in no order; empties the table.")
        .def_property_readonly_static("bytes_per_line", [](const py::object&) {
            // A static property getter is handed the class itself, which is ignored; the value can
            // be read from Python without creating a counter.
            return velmora::text::LineCounter::kBytesPerLine;
        });
    py::class_<PyLineFilter>(m, "LineFilter", "Cuts boilerplate lines out (second pass).")
        .def(py::init<const velmora::py_bind::U64Array&, const std::string&, bool>(),
             py::arg("boilerplate"), py::arg("unit"), py::arg("keep_first"))
        .def("filter", &PyLineFilter::filter, py::arg("data"), py::arg("offsets"),
             py::arg("first_doc"),
             "(data, offsets, words, removed, first_hash, first_doc, first_begin, first_end): "
             "the documents without their boilerplate units, the words and units left and cut, "
             "and where each boilerplate line was first met.");
}

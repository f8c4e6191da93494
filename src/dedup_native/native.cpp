// velmora_dedup._native: the binding of the native text path.
//
// Converts a sequence of str, or a UTF-8 byte buffer with offsets, into
// TextView arrays with the interpreter lock held, checks everything, releases
// the lock around the core batch call (src/text), and builds the result
// arrays. velmora_dedup.sketch dispatches the input forms to these functions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "binding/common.hpp"
#include "text/text.hpp"
#include "text/token_hash.hpp"
#include "velmora/sketch.hpp"

namespace py = pybind11;
using velmora::text::BatchFault;
using velmora::text::DocStatus;
using velmora::text::Encoding;
using velmora::text::ShingleMode;
using velmora::text::ShingleParams;
using velmora::text::TextView;

namespace {

// Formats in two passes: the first snprintf writes nothing and returns the length, the second
// fills a string of exactly that size. The arguments go through C varargs, so pass plain numbers
// and char pointers, not std::string, and match each conversion to its type.
template <class... Args>
std::string format(const char* fmt, Args... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string s(static_cast<std::size_t>(n), '\0');
    // The size passed is one more than the string's, for the terminator that snprintf writes. It
    // lands on the string's own closing zero: "offsets[3]" has n = 10 and is written with a limit
    // of 11.
    std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return s;
}

// Matches the exact lower-case names. The error path calls repr, a Python operation, so this has
// to run while the interpreter lock is held.
ShingleMode parse_mode(const std::string& mode) {
    if (mode == "word") return ShingleMode::word;
    if (mode == "char") return ShingleMode::character;
    if (mode == "whitespace") return ShingleMode::whitespace;
    throw py::value_error("mode must be one of word, char, whitespace, not " +
                          py::repr(py::str(mode)).cast<std::string>());
}

unsigned thread_count(long long num_threads) {
    // The count arrives signed and wide so that a negative or huge value reaches this message.
    // After the check, the cast to unsigned cannot change it; 0 is passed on as it is.
    if (num_threads < 0 || num_threads > 65535)
        throw py::value_error("num_threads must be 0 (one per core) or a count from 1 to 65535");
    return static_cast<unsigned>(num_threads);
}

// Documents that stay readable while the lock is released: a tuple snapshot
// of the caller's sequence owns a reference to every str, so another thread
// emptying the list meanwhile frees nothing we read.
struct StrBatch {
    // Has to live as long as the views, which point into the str objects this tuple refers to.
    py::object owner;
    std::vector<TextView> views;
};

// Builds one view per str without copying any text. The views take each string's storage in the
// width Python chose for it, so the core decodes according to the encoding tag set here.
StrBatch str_batch(py::handle texts) {
    // Accepts any iterable and returns a new reference. For an exact tuple CPython hands back the
    // same object, which is enough because a tuple's items do not change.
    PyObject* tuple = PySequence_Tuple(texts.ptr());
    if (tuple == nullptr) throw py::error_already_set();
    // Takes over the new reference at once, so a throw for a bad item further down still frees the
    // tuple.
    StrBatch batch{py::reinterpret_steal<py::object>(tuple), {}};
    const auto B = static_cast<std::size_t>(PyTuple_GET_SIZE(tuple));
    batch.views.reserve(B);
    for (std::size_t i = 0; i < B; ++i) {
        // A borrowed reference, kept alive by the tuple. Nothing here may release it.
        PyObject* s = PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(i));
        // Subclasses of str pass too. The index in the message is the position in the caller's
        // sequence.
        if (!PyUnicode_Check(s)) {
            throw py::type_error(format("texts[%zu] is %s, expected str", i,
                                        s == Py_None ? "None" : Py_TYPE(s)->tp_name));
        }
        // Counts characters, not bytes: a four-character string stored in 4-byte units has length
        // 4, not 16.
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
        Encoding encoding;
        // Has to be asked before the kind, because an ASCII string also reports the 1-byte kind
        // and would otherwise be tagged latin1.
        if (PyUnicode_IS_ASCII(s)) {
            encoding = Encoding::utf8;  // ASCII characters are their own UTF-8 bytes
        } else {
            // Python stores a string at the width its largest character needs: "é" (U+00E9) is the
            // single byte E9, which is latin1 and not valid UTF-8; "€" (U+20AC) takes 2-byte
            // units; a character past U+FFFF makes the whole string 4-byte. The 2-byte form has no
            // surrogate pairs, so a surrogate found there is a lone one.
            switch (PyUnicode_KIND(s)) {
                case PyUnicode_1BYTE_KIND:
                    encoding = Encoding::latin1;
                    break;
                case PyUnicode_2BYTE_KIND:
                    encoding = Encoding::ucs2;
                    break;
                default:
                    encoding = Encoding::ucs4;
                    break;
            }
        }
        batch.views.push_back(TextView{PyUnicode_DATA(s), length, encoding});
    }
    return batch;
}

// A UTF-8 buffer and its B + 1 offsets: document i is data[offsets[i]:offsets[i+1]].
struct Utf8Batch {
    Py_buffer data{};
    // True once the export succeeded; the destructor must not release a buffer that was not
    // obtained.
    bool held = false;
    py::array offsets;
    std::vector<TextView> views;

    Utf8Batch() = default;
    // A copy would release the same buffer export a second time, so functions fill a batch by
    // reference instead of returning one.
    Utf8Batch(const Utf8Batch&) = delete;
    Utf8Batch& operator=(const Utf8Batch&) = delete;
    // Releasing a buffer needs the interpreter lock. The bindings keep the batch as a local, so
    // this runs after the core call has returned and the lock is held again.
    ~Utf8Batch() {
        if (held) PyBuffer_Release(&data);
    }
};

// Checks the offsets before making any view. A first offset of at least 0, no decrease and a last
// offset within the data together put every document inside the buffer. The first need not be 0
// nor the last the end, so a slice of a larger buffer works. The count must be at least 1.
template <class Offset>
void check_offsets(const Offset* off, std::size_t count, std::size_t bytes,
                   std::vector<TextView>& views, const char* base) {
    if (off[0] < 0)
        throw py::value_error(
            format("offsets[0] = %lld is negative", static_cast<long long>(off[0])));
    for (std::size_t i = 1; i < count; ++i) {
        // Equal neighbours are allowed and mean an empty document: offsets 0, 3, 3, 7 give lengths
        // 3, 0 and 4.
        if (off[i] < off[i - 1]) {
            throw py::value_error(format("offsets[%zu] = %lld is less than offsets[%zu] = %lld", i,
                                         static_cast<long long>(off[i]), i - 1,
                                         static_cast<long long>(off[i - 1])));
        }
    }
    // The cast to unsigned is sound here because the checks above have shown the last offset to be
    // at least 0.
    if (static_cast<unsigned long long>(off[count - 1]) > bytes) {
        throw py::value_error(format("offsets[%zu] = %lld is past the end of the %zu-byte data",
                                     count - 1, static_cast<long long>(off[count - 1]), bytes));
    }
    views.reserve(count - 1);
    // Writing i + 1 < count makes B views from B + 1 offsets; a single offset gives an empty
    // batch.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        views.push_back(
            TextView{base + off[i], static_cast<std::size_t>(off[i + 1] - off[i]), Encoding::utf8});
    }
}

// Fills the caller's batch in place. The order matters: the buffer is pinned, the array's form is
// checked, and after that its raw entries are read.
void utf8_batch(py::handle data, const py::array& offsets, Utf8Batch& batch) {
    // The export pins the bytes: a bytearray cannot be resized while it is held.
    if (PyObject_GetBuffer(data.ptr(), &batch.data, PyBUF_SIMPLE) != 0)
        throw py::error_already_set();
    // Set before the checks below, so that when one of them throws, the caller's batch still
    // releases the buffer.
    batch.held = true;
    const auto itemsize = offsets.itemsize();
    // The entries are read through a plain pointer, so a strided array would yield wrong offsets.
    // Unsigned dtypes are refused as well, since their kind is 'u'.
    if (offsets.ndim() != 1 || offsets.dtype().kind() != 'i' || (itemsize != 4 && itemsize != 8) ||
        !(offsets.flags() & py::array::c_style)) {
        throw py::type_error("offsets must be a contiguous 1-D int32 or int64 array");
    }
    if (offsets.size() < 1) throw py::value_error("offsets must hold at least one entry");
    batch.offsets = offsets;
    const auto* base = static_cast<const char*>(batch.data.buf);
    const auto bytes = static_cast<std::size_t>(batch.data.len);
    const auto count = static_cast<std::size_t>(offsets.size());
    // The item size picks the pointer type; both widths go through the same checks and give the
    // same views.
    if (itemsize == 4)
        check_offsets(static_cast<const std::int32_t*>(offsets.data()), count, bytes, batch.views,
                      base);
    else
        check_offsets(static_cast<const std::int64_t*>(offsets.data()), count, bytes, batch.views,
                      base);
}

// `base`: the batch's first position in the caller's input (Arrow chunks).
[[noreturn]] void raise_fault(const BatchFault& fault, const std::vector<TextView>& views,
                              std::size_t base) {
    // The message adds base to the document's index, while the views are indexed without it: with
    // base 1000, a fault in document 3 is reported as texts[1003].
    if (fault.status == DocStatus::invalid_utf8) {
        throw py::value_error(format("texts[%zu] is not valid UTF-8 (at byte %zu of the document)",
                                     base + fault.doc, fault.offset));
    }
    const TextView& v = views[fault.doc];
    // A surrogate needs at least 16 bits, so ASCII and latin1 text cannot hold one and the two
    // wide encodings are the cases left. The offset counts units, which are whole characters in
    // Python's storage: "a" followed by U+D800 is reported at character 1.
    const unsigned unit = v.encoding == Encoding::ucs2
                              ? static_cast<const std::uint16_t*>(v.data)[fault.offset]
                              : static_cast<const std::uint32_t*>(v.data)[fault.offset];
    throw py::value_error(format(
        "texts[%zu] holds the lone surrogate U+%04X at character %zu, which has no UTF-8 form "
        "(whitespace shingles keep the text as it is)",
        base + fault.doc, unit, fault.offset));
}

// (sketches, has_shingles, too_short): the too-short rule is decided in the
// sketching pass; with min_words 0, too_short marks exactly the documents
// without a word, the rows are those of a batch without the rule.
py::tuple sketch_views(const std::vector<TextView>& views, std::uint64_t size, std::uint64_t seed,
                       long long ngram, const std::string& mode, long long num_threads,
                       long long min_words, std::size_t base) {
    // Tested before the cast to size_t below, where -1 would become a huge width.
    if (ngram < 1) throw py::value_error("ngram must be at least 1");
    if (min_words < 0) throw py::value_error("min_words must not be negative");
    // The shingles are hashed with a seed derived from the sketch seed. The module exposes the
    // same derivation as shingle_hash_seed, so Python code can reproduce the hashes with
    // token_hash.
    const ShingleParams params{static_cast<std::size_t>(ngram), parse_mode(mode),
                               velmora::text::shingle_hash_seed(seed)};
    const unsigned threads = thread_count(num_threads);
    const velmora::FastSimilaritySketch sketcher(size, seed);  // size checked by the caller
    const std::size_t B = views.size();
    // Arrays are created and their pointers taken while the interpreter lock is held; the core
    // then writes through the raw pointers alone.
    py::array_t<std::uint64_t> sketches(
        {static_cast<py::ssize_t>(B), static_cast<py::ssize_t>(size)});
    py::array_t<bool> has_shingles(static_cast<py::ssize_t>(B));
    py::array_t<bool> too_short(static_cast<py::ssize_t>(B));
    std::uint64_t* out = sketches.mutable_data();
    // NumPy stores a bool in one byte, so the core can write the flags as uint8 values of 0 or 1.
    auto* has = reinterpret_cast<std::uint8_t*>(has_shingles.mutable_data());
    auto* short_out = reinterpret_cast<std::uint8_t*>(too_short.mutable_data());
    // A new NumPy array is not initialised, so both flag arrays start out as false.
    std::fill(has, has + B, 0);
    std::fill(short_out, short_out + B, 0);
    const auto least = static_cast<std::size_t>(min_words);
    // Nothing in this lambda may touch a Python object. The text stays readable because the
    // binding that called us still holds the batch, and a fault comes back as a value to be raised
    // once the lock is held again.
    const BatchFault fault = velmora::py_bind::without_gil([&] {
        return velmora::text::sketch_texts(sketcher, views.data(), B, params, least, threads, out,
                                           has, short_out);
    });
    // On a fault the arrays are dropped with the exception, so the caller gets no partly filled
    // result.
    if (fault.status != DocStatus::ok) raise_fault(fault, views, base);
    return py::make_tuple(sketches, has_shingles, too_short);
}

// Follows the steps of sketch_views: parse the arguments and allocate under the interpreter lock,
// count without it, then raise any fault. The mode is passed to the core because it takes part in
// the counting.
py::array_t<std::int64_t> count_views(const std::vector<TextView>& views, const std::string& mode,
                                      long long num_threads, std::size_t base) {
    const ShingleMode m = parse_mode(mode);
    const unsigned threads = thread_count(num_threads);
    const std::size_t B = views.size();
    py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(B));
    std::int64_t* out = counts.mutable_data();
    const BatchFault fault = velmora::py_bind::without_gil(
        [&] { return velmora::text::word_counts(views.data(), B, m, threads, out); });
    if (fault.status != DocStatus::ok) raise_fault(fault, views, base);
    return counts;
}

// (B, 2) uint64: the 128-bit hash of each document's normalised text.
py::array_t<std::uint64_t> hash_views(const std::vector<TextView>& views, const std::string& mode,
                                      long long num_threads, std::size_t base) {
    const ShingleMode m = parse_mode(mode);
    const unsigned threads = thread_count(num_threads);
    const std::size_t B = views.size();
    // Two words per document, row after row, so document i fills out[2 * i] and out[2 * i + 1].
    // ExactSeen.lookup takes this shape and dtype.
    py::array_t<std::uint64_t> hashes({static_cast<py::ssize_t>(B), py::ssize_t{2}});
    std::uint64_t* out = hashes.mutable_data();
    const BatchFault fault = velmora::py_bind::without_gil(
        [&] { return velmora::text::text_hashes(views.data(), B, m, threads, out); });
    if (fault.status != DocStatus::ok) raise_fault(fault, views, base);
    return hashes;
}

}  // namespace

// Declared by hand, without a shared header, so a changed signature must be changed here too or
// linking fails.
void init_band_keys(py::module_& m);  // band_keys_py.cpp
void init_exact(py::module_& m);      // exact_py.cpp
void init_frontier(py::module_& m);   // frontier_py.cpp
void init_jsonl(py::module_& m);      // jsonl_py.cpp
void init_lines(py::module_& m);      // lines_py.cpp
void init_ngrams(py::module_& m);     // ngrams_py.cpp
void init_rows(py::module_& m);       // rows_py.cpp

// The name must match the extension file's, because Python looks for the init function
// PyInit__native when it imports the module.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Native text path of velmora_dedup (use velmora_dedup.sketch_texts).";
    m.attr("unicode_version") = velmora::text::unicode_version();

    m.def(
        "sketch_str",
        [](py::handle texts, std::uint64_t size, std::uint64_t seed, long long ngram,
           const std::string& mode, long long num_threads, long long min_words) {
            // The batch is a local of the binding so that it outlives the call below, including
            // the part that runs without the interpreter lock.
            StrBatch batch = str_batch(texts);
            // The whole sequence is one batch, so the positions in errors need no base.
            return sketch_views(batch.views, size, seed, ngram, mode, num_threads, min_words, 0);
        },
        py::arg("texts"), py::arg("size"), py::arg("seed"), py::arg("ngram"), py::arg("mode"),
        py::arg("num_threads"), py::arg("min_words") = 0,
        "(sketches, has_shingles, too_short) of a sequence of str; a document of fewer than "
        "min_words words, or of none, is too short and is not shingled.");
    m.def(
        "sketch_utf8",
        [](py::handle data, const py::array& offsets, std::uint64_t size, std::uint64_t seed,
           long long ngram, const std::string& mode, long long num_threads, std::size_t index_base,
           long long min_words) {
            // Constructed empty before it is filled, so its destructor releases the buffer on
            // every way out, including a throw from utf8_batch.
            Utf8Batch batch;
            utf8_batch(data, offsets, batch);
            // index_base changes the positions named in errors and not the results, so a caller
            // can pass its input in chunks and still report positions in the whole.
            return sketch_views(batch.views, size, seed, ngram, mode, num_threads, min_words,
                                index_base);
        },
        py::arg("data"), py::arg("offsets"), py::arg("size"), py::arg("seed"), py::arg("ngram"),
        py::arg("mode"), py::arg("num_threads"), py::arg("index_base") = 0,
        py::arg("min_words") = 0,
        "As sketch_str, for the UTF-8 documents data[offsets[i]:offsets[i+1]]; errors name "
        "them from index_base on.");
    m.def(
        "word_counts_str",
        [](py::handle texts, const std::string& mode, long long num_threads) {
            StrBatch batch = str_batch(texts);
            return count_views(batch.views, mode, num_threads, 0);
        },
        py::arg("texts"), py::arg("mode"), py::arg("num_threads"),
        "Word counts of a sequence of str.");
    m.def(
        "word_counts_utf8",
        [](py::handle data, const py::array& offsets, const std::string& mode,
           long long num_threads, std::size_t index_base) {
            Utf8Batch batch;
            utf8_batch(data, offsets, batch);
            return count_views(batch.views, mode, num_threads, index_base);
        },
        py::arg("data"), py::arg("offsets"), py::arg("mode"), py::arg("num_threads"),
        py::arg("index_base") = 0,
        "As word_counts_str, for the UTF-8 documents data[offsets[i]:offsets[i+1]].");
    m.def(
        "text_hashes_str",
        [](py::handle texts, const std::string& mode, long long num_threads) {
            StrBatch batch = str_batch(texts);
            return hash_views(batch.views, mode, num_threads, 0);
        },
        py::arg("texts"), py::arg("mode"), py::arg("num_threads"),
        "(B, 2) uint64 hashes of the normalised texts of a sequence of str.");
    m.def(
        "text_hashes_utf8",
        [](py::handle data, const py::array& offsets, const std::string& mode,
           long long num_threads, std::size_t index_base) {
            Utf8Batch batch;
            utf8_batch(data, offsets, batch);
            return hash_views(batch.views, mode, num_threads, index_base);
        },
        py::arg("data"), py::arg("offsets"), py::arg("mode"), py::arg("num_threads"),
        py::arg("index_base") = 0,
        "As text_hashes_str, for the UTF-8 documents data[offsets[i]:offsets[i+1]].");
    m.def(
        "token_hash",
        [](const py::bytes& data, std::uint64_t seed) {
            // A view of the bytes object's own memory, not a copy. The length goes along with it,
            // so zero bytes inside the data are hashed like any others.
            const std::string_view bytes = data;
            return velmora::text::token_hash(bytes.data(), bytes.size(), seed);
        },
        py::arg("data"), py::arg("seed"),
        "The application's token hash (XXH3-64 with the seed) of a bytes object.");
    m.def("shingle_hash_seed", &velmora::text::shingle_hash_seed, py::arg("sketch_seed"),
          "The token hash's seed for the shingles of sketches made with sketch_seed.");
    // Each call adds its functions or classes to this same module, so their Python names share one
    // namespace with those above.
    init_band_keys(m);
    init_exact(m);
    init_frontier(m);
    init_jsonl(m);
    init_lines(m);
    init_ngrams(m);
    init_rows(m);
}

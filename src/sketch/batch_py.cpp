// Python binding of the bulk entry points `batch` and `batch_csr`.
//
// Every element is checked and converted with the interpreter lock held; the
// rows are then sketched with the lock released, reading only buffers this
// call owns, or NumPy arrays, str and bytes objects it holds a reference to.
#include "sketch/sketch_py.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "velmora/constants.hpp"
#include "velmora/hash.hpp"
#include "velmora/sketch.hpp"

namespace velmora::py_bind {

namespace {

constexpr const char* kBatchDoc =
    "Compute sketches for a batch.\n"
    "  prehashed=False: batches are list of token sets (arrays/lists of ints or bytes/str).\n"
    "  prehashed=True: batches are list of pre-hashed uint64 arrays.\n"
    "  num_threads: 0 uses all threads (if OpenMP enabled). 1 forces single-thread.";

constexpr const char* kBatchCsrDoc =
    "CSR batch sketch.\n"
    "  prehashed=False: data is np.uint32, indptr is np.uint64 (length B+1).\n"
    "  prehashed=True:  data is np.uint64 (pre-hashed), indptr is np.uint64.\n"
    "Returns np.ndarray (B, t) of uint64.";

// Rows per chunk of the single-thread str path.
constexpr std::size_t kStrChunkRows = 128;
// How many items ahead the conversion loops prefetch Python objects.
constexpr Py_ssize_t kPrefetchAhead = 24;
// Hashes per chunk of the path for mutable items: 512 KiB, about an L2 cache.
constexpr std::size_t kChunkHashes = 65536;
// Items per chunk of the str and bytes paths: their short text objects
// (about 100 bytes each) stay in cache between being located under the lock
// and hashed without it.
constexpr std::size_t kChunkTexts = 4096;
// How far ahead the loop that only reads str and bytes headers prefetches:
// it does little work per item, so more misses are kept in flight.
constexpr Py_ssize_t kHeaderPrefetchAhead = 64;

using Offsets = std::vector<std::uint64_t>;

// Element i of `batches`, owned. The length was taken at the start; Python
// code run during conversion may shrink the list, which then raises IndexError.
py::object element(py::handle batches, std::size_t i) {
    PyObject* item = PyList_GetItem(batches.ptr(), static_cast<Py_ssize_t>(i));
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(item);
}

// The batch's elements as fast sequences, collected first so that a
// non-iterable element is reported before any item is examined. Python code
// may still run in this pass (an element's iterator), so row sizes are read
// afterwards, once no Python code can run any more.
class ElementSequences {
public:
    ElementSequences(py::handle batches, std::size_t B, const char* message) {
        seqs_.reserve(B);
        for (std::size_t i = 0; i < B; ++i)
            seqs_.push_back(fast_sequence(element(batches, i), message));
    }
    std::size_t count() const noexcept { return seqs_.size(); }
    PyObject** items(std::size_t i) const { return PySequence_Fast_ITEMS(seqs_[i].ptr()); }
    Py_ssize_t size(std::size_t i) const { return PySequence_Fast_GET_SIZE(seqs_[i].ptr()); }
    Offsets offsets() const {
        Offsets out(count() + 1, 0);
        for (std::size_t i = 0; i < count(); ++i)
            out[i + 1] = out[i] + static_cast<std::uint64_t>(size(i));
        return out;
    }
    // Used where converting an item may run Python code (a buffer exporter
    // written in Python) that could resize a list.
    void freeze() {
        for (auto& s : seqs_) s = frozen(std::move(s));
    }

private:
    std::vector<py::object> seqs_;
};

// The B x t result, allocated before the lock is released and handed to
// NumPy after it is taken back.
struct SketchMatrix {
    RowBuffer values;
    std::size_t B, t;
    SketchMatrix(std::size_t b, std::size_t width) : values(alloc_rows(b, width)), B(b), t(width) {}
    std::uint64_t* row(std::size_t i) const noexcept { return values.get() + i * t; }
    py::array to_array() { return wrap_sketch_matrix(std::move(values), B, t); }
};

std::size_t width(const FastSimilaritySketch& self) { return static_cast<std::size_t>(self.t()); }

// Every element converted to a 1-D array of T, read in place.
template <class T>
RowArrays<T> element_arrays(py::handle batches, std::size_t B, int typenum) {
    RowArrays<T> arrays(B);
    for (std::size_t i = 0; i < B; ++i)
        arrays.add(element(batches, i), typenum, "All arrays must be 1D");
    arrays.reread("All arrays must be 1D");
    return arrays;
}

// Rows read in place from 1-D arrays of T, sketched by the core's row-pointer
// form `sketch_rows`.
template <class T>
using RowPointerSketch = void (*)(const FastSimilaritySketch&, const T* const*,
                                  const std::uint64_t*, std::size_t, std::uint64_t*);

template <class T>
py::array batch_arrays(const FastSimilaritySketch& self, py::handle batches, std::size_t B,
                       int typenum, RowPointerSketch<T> sketch_rows) {
    const auto arrays = element_arrays<T>(batches, B, typenum);
    SketchMatrix out(B, width(self));
    without_gil([&self, sketch_rows, rows = arrays.rows.data(), lengths = arrays.lengths.data(), B,
                 dst = out.row(0)] { sketch_rows(self, rows, lengths, B, dst); });
    return out.to_array();
}

// Rows of 32-bit tokens in one buffer, sketched without the lock.
py::array sketch_token_rows(const FastSimilaritySketch& self,
                            const std::vector<std::uint32_t>& tokens, const Offsets& offsets) {
    const std::size_t B = offsets.size() - 1;
    SketchMatrix out(B, width(self));
    without_gil([&self, items = tokens.data(), offs = offsets.data(), B, dst = out.row(0)] {
        sketch_rows_u32(self, items, offs, B, dst);
    });
    return out.to_array();
}

py::array batch_i32_arrays(const FastSimilaritySketch& self, py::handle batches, std::size_t B) {
    // All shape errors are reported before any value is looked at.
    const auto arrays = element_arrays<std::int32_t>(batches, B, NPY_INT32);
    Offsets offsets(B + 1, 0);
    for (std::size_t i = 0; i < B; ++i) offsets[i + 1] = offsets[i] + arrays.lengths[i];
    std::vector<std::uint32_t> tokens(offsets[B]);
    for (std::size_t i = 0; i < B; ++i) {
        const std::int32_t* src = arrays.rows[i];
        std::uint32_t* dst = tokens.data() + offsets[i];
        for (std::uint64_t j = 0; j < arrays.lengths[i]; ++j) {
            if (src[j] < 0) fail("FastSimilaritySketch requires non-negative integers");
            dst[j] = static_cast<std::uint32_t>(src[j]);
        }
    }
    return sketch_token_rows(self, tokens, offsets);
}

py::array batch_int_lists(const FastSimilaritySketch& self, py::handle batches, std::size_t B) {
    ElementSequences seqs(batches, B, "Each batch element must be a sequence of integers");
    // From here on no Python code runs: only ints are accepted (no __index__).
    const Offsets offsets = seqs.offsets();
    std::vector<std::uint32_t> tokens(offsets[B]);
    std::uint32_t* dst = tokens.data();
    for (std::size_t i = 0; i < B; ++i) {
        PyObject** items = seqs.items(i);
        const std::uint64_t n = offsets[i + 1] - offsets[i];
        for (std::uint64_t j = 0; j < n; ++j) {
            if (j + kPrefetchAhead < n) __builtin_prefetch(items[j + kPrefetchAhead]);
            std::uint64_t v = 0;
            if (!int_to_u64(items[j], v)) {
                PyErr_Clear();
                fail("All inner items must be integers");
            }
            if (v > kMaxToken) fail("Integer exceeds uint32 range");
            *dst++ = static_cast<std::uint32_t>(v);
        }
    }
    return sketch_token_rows(self, tokens, offsets);
}

// Hash of an item of the mixed family: str (subclasses too), bytes (subclasses
// too), bytearray or any buffer exporter. The buffer is released right after
// hashing, so nothing is held into the lock-free part.
bool hash_mixed_item(PyObject* item, std::uint64_t& out) {
    if (PyUnicode_Check(item)) return hash_str(item, out);
    if (PyBytes_Check(item)) return hash_bytes(item, out);
    if (PyByteArray_Check(item) || PyObject_CheckBuffer(item)) {
        Py_buffer view;
        if (PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) != 0) return false;
        out = byte_string_hash(static_cast<const char*>(view.buf),
                               static_cast<std::size_t>(view.len));
        PyBuffer_Release(&view);
        return true;
    }
    fail("All inner items must be str/bytes/bytearray or buffer");
}

enum class ByteKind { exact_str, exact_bytes, mixed };

// Items are scattered objects; fetching a few ahead overlaps the misses.
inline void prefetch_item(PyObject* const* items, Py_ssize_t j, Py_ssize_t n, Py_ssize_t distance) {
    if (j + distance < n) {
        const char* ahead = reinterpret_cast<const char*>(items[j + distance]);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 63);  // short text spills into the next line
    }
}

// The chunk of the family that may hold mutable items (bytearray, buffer
// exporters): each item is hashed while the lock is held, and only the hashes
// cross into the lock-free part, since another thread could resize or rewrite
// a buffer while the core read it.
class HashedChunk {
public:
    explicit HashedChunk(std::size_t capacity) { hashes_.reserve(capacity); }
    void clear() noexcept { hashes_.clear(); }
    std::size_t size() const noexcept { return hashes_.size(); }

    // Hashes the n items of one row; false with a Python error pending.
    bool add_row(PyObject* const* items, Py_ssize_t n) {
        const std::size_t base = hashes_.size();
        hashes_.resize(base + static_cast<std::size_t>(n));
        for (Py_ssize_t j = 0; j < n; ++j) {
            prefetch_item(items, j, n, kPrefetchAhead);
            if (!hash_mixed_item(items[j], hashes_[base + static_cast<std::size_t>(j)]))
                return false;
        }
        return true;
    }
    void sketch(const FastSimilaritySketch& self, const Offsets& offsets,
                std::uint64_t* dst) const {
        without_gil([&self, items = hashes_.data(), offs = offsets.data(),
                     rows = offsets.size() - 1,
                     dst] { sketch_rows_prehashed(self, items, offs, rows, dst); });
    }

private:
    std::vector<std::uint64_t> hashes_;
};

// Whether a Python thread other than the caller exists in this interpreter:
// only then can another thread want the lock while a chunk is hashed.
bool other_threads_exist() noexcept {
    PyThreadState* first = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
    return first != nullptr && PyThreadState_Next(first) != nullptr;
}

// The chunk of the immutable families, str and bytes. Where no other Python
// thread exists, the items are hashed while the lock is held, in the pass
// that fetches them: the hashing then overlaps the cache misses on the
// scattered objects and costs almost nothing, and no thread is kept waiting.
// Where another thread may want the lock, only each item's header is read
// with the lock held: where its UTF-8 (or byte) contents are and how long
// they are; the item gets a reference, and the contents are hashed and
// sketched without the lock. A str or bytes object never changes, and a str's
// cached UTF-8 form lives as long as the str, so the references keep every
// view valid even if another thread empties the lists meanwhile. They are
// dropped with the lock held, before the next chunk is taken. The choice is
// made again for every chunk.
template <ByteKind kKind>
class TextChunk {
    static_assert(kKind != ByteKind::mixed, "mutable items are hashed under the lock");

public:
    explicit TextChunk(std::size_t capacity) {
        data_.reserve(capacity);
        lengths_.reserve(capacity);
        held_.reserve(capacity);
        hashes_.reserve(capacity);
    }
    TextChunk(const TextChunk&) = delete;
    TextChunk& operator=(const TextChunk&) = delete;
    ~TextChunk() { drop(); }

    void clear() {
        drop();
        data_.clear();
        lengths_.clear();
        hashes_.clear();
        hash_now_ = !other_threads_exist();
    }
    std::size_t size() const noexcept { return hash_now_ ? hashes_.size() : data_.size(); }

    // The n items of one row, hashed or viewed; false with a Python error
    // pending.
    bool add_row(PyObject* const* items, Py_ssize_t n) {
        if (hash_now_) {
            const std::size_t base = hashes_.size();
            hashes_.resize(base + static_cast<std::size_t>(n));
            for (Py_ssize_t j = 0; j < n; ++j) {
                prefetch_item(items, j, n, kPrefetchAhead);
                const char* p = nullptr;
                std::size_t len = 0;
                if (!view(items[j], p, len)) return false;
                hashes_[base + static_cast<std::size_t>(j)] = byte_string_hash(p, len);
            }
            return true;
        }
        for (Py_ssize_t j = 0; j < n; ++j) {
            prefetch_item(items, j, n, kHeaderPrefetchAhead);
            PyObject* item = items[j];
            const char* p = nullptr;
            std::size_t len = 0;
            if (!view(item, p, len)) return false;
            held_.push_back(Py_NewRef(item));
            data_.push_back(p);
            lengths_.push_back(len);
        }
        return true;
    }

    void sketch(const FastSimilaritySketch& self, const Offsets& offsets, std::uint64_t* dst) {
        if (hash_now_) {
            without_gil([&self, hashes = hashes_.data(), offs = offsets.data(),
                         rows = offsets.size() - 1,
                         dst] { sketch_rows_prehashed(self, hashes, offs, rows, dst); });
            return;
        }
        // Only the views are read without the lock; the references stay here.
        hashes_.resize(data_.size());
        without_gil([&self, data = data_.data(), lengths = lengths_.data(), n = data_.size(),
                     hashes = hashes_.data(), offs = offsets.data(), rows = offsets.size() - 1,
                     dst] {
            for (std::size_t i = 0; i < n; ++i) {
                if (i + kPrefetchAhead < n) {
                    __builtin_prefetch(data[i + kPrefetchAhead]);
                    __builtin_prefetch(data[i + kPrefetchAhead] + lengths[i + kPrefetchAhead] - 1);
                }
                hashes[i] = branch_free_byte_string_hash(data[i], lengths[i]);
            }
            sketch_rows_prehashed(self, hashes, offs, rows, dst);
        });
    }

private:
    // Where an item's contents are; false with a Python error pending.
    static bool view(PyObject* item, const char*& p, std::size_t& len) {
        Py_ssize_t size = 0;
        if constexpr (kKind == ByteKind::exact_str) {
            // The common case inline: an exact, compact ASCII str, whose
            // characters follow its header and are its UTF-8 bytes.
            if (Py_IS_TYPE(item, &PyUnicode_Type) && PyUnicode_IS_COMPACT_ASCII(item)) {
                const auto* ascii = reinterpret_cast<const PyASCIIObject*>(item);
                p = reinterpret_cast<const char*>(ascii + 1);
                size = ascii->length;
            } else if (!str_view(item, p, size)) {
                return false;
            }
        } else {
            if (!PyBytes_CheckExact(item)) fail("All items must be bytes");
            p = PyBytes_AS_STRING(item);
            size = PyBytes_GET_SIZE(item);
        }
        len = static_cast<std::size_t>(size);
        return true;
    }

    void drop() noexcept {
        for (PyObject* item : held_) Py_DECREF(item);
        held_.clear();
    }

    bool hash_now_ = true;
    std::vector<const char*> data_;
    std::vector<std::uint64_t> lengths_;
    std::vector<PyObject*> held_;
    std::vector<std::uint64_t> hashes_;
};

// Rows are taken with the lock held and sketched without it, a chunk of rows
// at a time: the chunk's items stay in cache between the two steps, and the
// lock is given up regularly. Sizes are read when a chunk is taken, since
// other threads may change the lists while the lock is released.
template <class Chunk>
py::array sketch_byte_rows(const FastSimilaritySketch& self, const ElementSequences& seqs,
                           std::size_t max_rows, std::size_t max_items) {
    const std::size_t B = seqs.count();
    SketchMatrix out(B, width(self));
    Chunk chunk(max_items);
    Offsets offsets;
    offsets.reserve(std::min(B, max_rows) + 1);
    for (std::size_t s = 0; s < B;) {
        offsets.assign(1, 0);
        chunk.clear();
        std::size_t r = s;
        for (; r < B && r - s < max_rows && chunk.size() < max_items; ++r) {
            if (!chunk.add_row(seqs.items(r), seqs.size(r))) throw py::error_already_set();
            offsets.push_back(chunk.size());
        }
        chunk.sketch(self, offsets, out.row(s));
        s = r;
    }
    return out.to_array();
}

// Rows of text or byte strings. Single-thread batches of str lists are
// sketched in chunks of kStrChunkRows rows with the exact-str loop; any other
// batch in chunks of up to B rows with the loop its first item calls for.
py::array batch_byte_strings(const FastSimilaritySketch& self, py::handle batches, std::size_t B,
                             bool single_thread_str) {
    ElementSequences seqs(batches, B, "Each batch element must be a sequence");
    using StrChunk = TextChunk<ByteKind::exact_str>;
    if (single_thread_str)
        return sketch_byte_rows<StrChunk>(self, seqs, kStrChunkRows, kChunkTexts);
    if (seqs.size(0) > 0) {
        PyObject* first = seqs.items(0)[0];
        if (PyUnicode_CheckExact(first))
            return sketch_byte_rows<StrChunk>(self, seqs, B, kChunkTexts);
        if (PyBytes_CheckExact(first))
            return sketch_byte_rows<TextChunk<ByteKind::exact_bytes>>(self, seqs, B, kChunkTexts);
    }
    seqs.freeze();
    return sketch_byte_rows<HashedChunk>(self, seqs, B, kChunkHashes);
}

// Read through element(): the first element's __len__ and __iter__ have run
// since B was taken, and may have shrunk the list.
bool all_lists(py::handle batches, std::size_t B) {
    for (std::size_t i = 0; i < B; ++i)
        if (!PyList_Check(element(batches, i).ptr())) return false;
    return true;
}

py::object batch(const FastSimilaritySketch& self, const py::list& batches, bool prehashed,
                 int num_threads) {
    const auto B = static_cast<std::size_t>(PyList_GET_SIZE(batches.ptr()));
    if (B == 0) fail("batches cannot be empty");
    if (prehashed)
        return batch_arrays<std::uint64_t>(self, batches, B, NPY_UINT64,
                                           sketch_rows_prehashed_ptrs);

    py::object first = element(batches, 0);
    if (is_ndarray(first)) {
        auto* a = reinterpret_cast<PyArrayObject*>(first.ptr());
        if (dtype_equiv(a, NPY_UINT32))
            return batch_arrays<std::uint32_t>(self, batches, B, NPY_UINT32, sketch_rows_u32_ptrs);
        if (dtype_equiv(a, NPY_INT32)) return batch_i32_arrays(self, batches, B);
        fail("Only int32/uint32 NumPy arrays are supported in batch");
    }
    PyObject* it = PyObject_GetIter(first.ptr());
    if (it == nullptr) {
        PyErr_Clear();
        fail("Each batch element must be an iterable (array/list/tuple/set)");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    const Py_ssize_t len = PyObject_Size(first.ptr());
    if (len < 0) throw py::error_already_set();
    if (len == 0) fail("Inner iterable cannot be empty");
    PyObject* item0 = PyIter_Next(it);
    if (item0 == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // Claims items but yields none: no first item to choose a family from.
        fail("Inner iterable cannot be empty");
    }
    py::object first_item = py::reinterpret_steal<py::object>(item0);
    const bool bytes_like = PyBytes_Check(item0) || PyUnicode_Check(item0) ||
                            PyObject_HasAttrString(item0, "__bytes__");
    if (!bytes_like) return batch_int_lists(self, batches, B);
    const bool single_thread_str =
        num_threads == 1 && PyUnicode_CheckExact(item0) && all_lists(batches, B);
    return batch_byte_strings(self, batches, B, single_thread_str);
}

py::array batch_csr(const FastSimilaritySketch& self, py::object data, U64Array indptr,
                    bool prehashed, int /*num_threads*/) {
    // indptr is checked before data is converted, and its shape taken again
    // after: converting data may run Python code (its __array__ or
    // __buffer__) that resizes the caller's indptr in place.
    auto row_count = [&indptr] {
        if (indptr.ndim() != 1) fail("indptr must be a 1D array");
        if (indptr.shape(0) < 2) fail("indptr must have length >= 2");
        return static_cast<std::size_t>(indptr.shape(0) - 1);
    };
    row_count();
    OwnedArray arr = as_c_array(data, prehashed ? NPY_UINT64 : NPY_UINT32);
    if (PyArray_NDIM(arr.arr()) != 1) fail("data must be a 1D array");
    const auto n = static_cast<std::uint64_t>(PyArray_SIZE(arr.arr()));
    const std::size_t B = row_count();

    // A private copy: another thread may write to the caller's indptr while the
    // lock is released, and the offsets must stay the ones checked here, so no
    // item outside `data` is ever read.
    Offsets offsets(indptr.data(), indptr.data() + B + 1);
    for (std::size_t i = 0; i < B; ++i)
        if (offsets[i + 1] < offsets[i]) fail("indptr entries must be non-decreasing");
    if (offsets[B] > n) fail("indptr entries must not exceed the length of data");

    SketchMatrix out(B, width(self));
    without_gil([&self, prehashed, items = PyArray_DATA(arr.arr()), offs = offsets.data(), B,
                 dst = out.row(0)] {
        if (prehashed)
            sketch_rows_prehashed(self, static_cast<const std::uint64_t*>(items), offs, B, dst);
        else
            sketch_rows_u32(self, static_cast<const std::uint32_t*>(items), offs, B, dst);
    });
    return out.to_array();
}

}  // namespace

void init_batch(py::class_<FastSimilaritySketch>& cls) {
    cls.def("batch", &batch, kBatchDoc, py::arg("batches"), py::arg("prehashed") = false,
            py::arg("num_threads") = 0);
    cls.def("batch_csr", &batch_csr, kBatchCsrDoc, py::arg("data"), py::arg("indptr"),
            py::arg("prehashed") = false, py::arg("num_threads") = 0);
}

}  // namespace velmora::py_bind

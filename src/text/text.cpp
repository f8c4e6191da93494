// Normalising, shingling and hashing documents, and the threaded batch loops.
#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "text/nfc.hpp"
#include "text/text_hash.hpp"
#include "text/token_hash.hpp"
#include "text/unicode_tables.hpp"
#include "text/utf8.hpp"

namespace velmora::text {

namespace {

using detail::kCasedFlag;
using detail::kCaseIgnorableFlag;
using detail::kFlagBits;
using detail::kSpaceFlag;
using detail::kUnspacedFlag;
using detail::kWordFlag;
using detail::utf8_sequence;

// The two characters whose lowercase no table entry gives (see
// gen_unicode_tables.py): U+0130 becomes two code points, U+03A3 a final or a
// medial sigma depending on its neighbours.
constexpr std::uint32_t kDottedCapitalI = 0x130;
constexpr std::uint32_t kCombiningDotAbove = 0x307;
constexpr std::uint32_t kCapitalSigma = 0x3A3;
constexpr std::uint32_t kFinalSigma = 0x3C2;
constexpr std::uint32_t kSmallSigma = 0x3C3;

constexpr std::int32_t table_record(std::uint32_t cp) noexcept {
    const std::size_t block = detail::kStage1[cp >> detail::kBlockShift];
    const std::uint32_t within = cp & ((1u << detail::kBlockShift) - 1);
    return detail::kRecords[detail::kStage2[(block << detail::kBlockShift) | within]];
}

// ASCII is most of most corpora: one load instead of three.
constexpr std::array<std::int32_t, 128> kAsciiRecords = [] {
    std::array<std::int32_t, 128> r{};
    for (std::uint32_t c = 0; c < 128; ++c) r[c] = table_record(c);
    return r;
}();

inline std::int32_t record_of(std::uint32_t cp) noexcept {
    return cp < 128 ? kAsciiRecords[cp] : table_record(cp);
}

// ASCII letters and digits (1) and their lowercase, for the branch-free step.
constexpr std::array<std::uint8_t, 128> kAsciiWord = [] {
    std::array<std::uint8_t, 128> r{};
    for (std::uint32_t c = 0; c < 128; ++c) r[c] = (kAsciiRecords[c] & kWordFlag) != 0;
    return r;
}();
constexpr std::array<std::uint8_t, 128> kAsciiSpace = [] {
    std::array<std::uint8_t, 128> r{};
    for (std::uint32_t c = 0; c < 128; ++c) r[c] = (kAsciiRecords[c] & kSpaceFlag) != 0;
    return r;
}();
constexpr std::array<char, 128> kAsciiLower = [] {
    std::array<char, 128> r{};
    for (std::uint32_t c = 0; c < 128; ++c)
        r[c] = static_cast<char>(static_cast<std::int32_t>(c) + (kAsciiRecords[c] >> kFlagBits));
    return r;
}();

inline bool is_surrogate(std::uint32_t cp) noexcept { return cp - 0xD800u < 0x800u; }

// Writes cp (a scalar value, never a surrogate) as UTF-8; returns its length.
inline std::size_t put_utf8(char* out, std::uint32_t cp) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline bool case_ignorable(std::uint32_t cp) noexcept {
    return (record_of(cp) & kCaseIgnorableFlag) != 0;
}
inline bool cased(std::uint32_t cp) noexcept { return (record_of(cp) & kCasedFlag) != 0; }

// Whether the U+03A3 at units[i] lowercases to a final sigma, by the rule of
// str.lower(): a cased character before it and none after it, skipping
// case-ignorable ones on both sides.
template <class Unit>
bool final_sigma(const Unit* units, std::size_t n, std::size_t i) noexcept {
    std::size_t j = i;
    std::uint32_t c = 0;
    bool found = false;
    while (j > 0) {
        c = units[--j];
        if (!case_ignorable(c)) {
            found = true;
            break;
        }
    }
    if (!found || !cased(c)) return false;
    for (j = i + 1; j < n; ++j) {
        c = units[j];
        if (!case_ignorable(c)) return !cased(c);
    }
    return true;
}

// The same over UTF-8: the sigma's bytes are [i, next).
bool final_sigma_utf8(const unsigned char* p, std::size_t n, std::size_t i,
                      std::size_t next) noexcept {
    std::size_t j = i;
    std::uint32_t c = 0;
    bool found = false;
    while (j > 0) {
        --j;
        while (j > 0 && (p[j] & 0xC0) == 0x80) --j;
        c = p[j];
        if (c >= 0x80) utf8_sequence(p + j, n - j, c);  // valid: decoded already
        if (!case_ignorable(c)) {
            found = true;
            break;
        }
    }
    if (!found || !cased(c)) return false;
    for (j = next; j < n;) {
        c = p[j];
        std::size_t len = 1;
        if (c >= 0x80) {
            len = utf8_sequence(p + j, n - j, c);
            if (len == 0) return true;  // the decoder refuses the document there anyway
        }
        if (!case_ignorable(c)) return !cased(c);
        j += len;
    }
    return true;
}

inline bool special(std::uint32_t cp) noexcept {
    return cp == kDottedCapitalI || cp == kCapitalSigma;
}

// U+0130 or U+03A3 as str.lower() writes it: the code point to feed the sink
// next, after feeding it the i of U+0130 (a lowercasing sink never refuses a
// character). The sink stays inlined in the hot loop, its state in registers.
template <class Sink, class IsFinal>
inline std::uint32_t lower_special(Sink& sink, std::uint32_t cp, IsFinal&& is_final) {
    if (cp == kCapitalSigma) return is_final() ? kFinalSigma : kSmallSigma;
    sink('i');
    return kCombiningDotAbove;
}

// Whether the NFC check must look at cp: nothing below U+0300 needs it, and
// above only the marks, the characters NFC never keeps and those that may
// compose with what precedes them (a bit of the record the sink reads anyway).
inline bool needs_nfc_check(std::uint32_t cp) noexcept {
    return cp >= detail::kNfcCheckFrom && (table_record(cp) & detail::kNfcCheckFlag) != 0;
}

// Feeds every code point of doc to sink, which returns ok to go on. On any
// other status `offset` is the code unit where it happened. With kCheckNfc,
// a code point after which the text is no longer in NFC stops the reading
// with status ok and `uncomposed` set: the text must be composed and read
// again (Shingler::read). Latin-1 needs no check: nothing below U+0300 does.
template <bool kCheckNfc = false, class Sink>
DocStatus decode(const TextView& doc, Sink& sink, std::size_t& offset, bool* uncomposed = nullptr) {
    NfcCheck check;
    auto fixed = [&](auto* units) {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(units)>>;
        for (std::size_t i = 0; i < doc.length; ++i) {
            auto cp = static_cast<std::uint32_t>(units[i]);
            if constexpr (kCheckNfc && sizeof(Unit) > 1) {
                if (needs_nfc_check(cp) &&
                    !check.stays(cp, i, i + 1, [&](std::size_t j, std::uint32_t& c) {
                        c = units[j - 1];
                        return j - 1;
                    })) {
                    *uncomposed = true;
                    return DocStatus::ok;
                }
            }
            if (Sink::kLowercases && sizeof(Unit) > 1 && special(cp))
                cp = lower_special(sink, cp, [&] { return final_sigma(units, doc.length, i); });
            const DocStatus s = sink(cp);
            if (s != DocStatus::ok) {
                offset = i;
                return s;
            }
        }
        return DocStatus::ok;
    };
    switch (doc.encoding) {
        case Encoding::latin1:
            return fixed(static_cast<const std::uint8_t*>(doc.data));
        case Encoding::ucs2:
            return fixed(static_cast<const std::uint16_t*>(doc.data));
        case Encoding::ucs4:
            return fixed(static_cast<const std::uint32_t*>(doc.data));
        case Encoding::utf8:
            break;
    }
    const auto* p = static_cast<const unsigned char*>(doc.data);
    const std::size_t n = doc.length;
    std::size_t i = 0;
    while (i < n) {
        std::uint32_t cp = p[i];
        std::size_t len = 1;
        if (cp >= 0x80) {
            len = utf8_sequence(p + i, n - i, cp);
            if (len == 0) {
                offset = i;
                return DocStatus::invalid_utf8;
            }
            if constexpr (kCheckNfc) {
                if (needs_nfc_check(cp) &&
                    !check.stays(cp, i, i + len, [&](std::size_t j, std::uint32_t& c) {
                        // Decoded already, so valid: back over the continuation bytes.
                        std::size_t k = j - 1;
                        while ((p[k] & 0xC0) == 0x80) --k;
                        c = p[k];
                        if (c >= 0x80) utf8_sequence(p + k, n - k, c);
                        return k;
                    })) {
                    *uncomposed = true;
                    return DocStatus::ok;
                }
            }
            if (Sink::kLowercases && special(cp))
                cp = lower_special(sink, cp, [&] { return final_sigma_utf8(p, n, i, i + len); });
        }
        const DocStatus s = sink(cp);
        if (s != DocStatus::ok) {
            offset = i;
            return s;
        }
        i += len;
    }
    return DocStatus::ok;
}

// What the shingling sinks write: the units joined by single spaces (len
// bytes), and where each unit starts.
struct SinkOutput {
    char* text;
    std::size_t* starts;
    std::size_t len = 0;
    std::size_t units = 0;
    std::size_t words = 0;  // character mode only: the other modes' units are words
    bool in_word = false;
};

// Word and character modes: lowercase, and keep runs of letters and digits
// joined by single spaces. `starts` receives where each word begins (word
// mode) or where each code point begins, spaces included (character mode).
// In word mode a letter of a script written without spaces (kUnspacedFlag) is
// a word by itself; character mode keeps such runs whole. ASCII has none.
template <bool kChars>
struct NormaliseSink : SinkOutput {
    static constexpr bool kLowercases = true;

    DocStatus operator()(std::uint32_t cp) noexcept {
        if (cp < 0x80) {
            // Branch-free: whether a character starts, continues or ends a word
            // changes every few bytes, too often to predict. Bytes written but
            // not counted are overwritten by the next step.
            const std::size_t w = kAsciiWord[cp];
            const std::size_t begin = w & !in_word;
            const std::size_t space = begin & (len != 0);
            if (kChars) {
                starts[units] = len;
                units += space;
                words += begin;
            }
            text[len] = ' ';
            len += space;
            starts[units] = len;
            units += kChars ? w : begin;
            text[len] = kAsciiLower[cp];
            len += w;
            in_word = w != 0;
            return DocStatus::ok;
        }
        const std::int32_t rec = record_of(cp);
        if (!kChars && (rec & kUnspacedFlag)) {
            // Never lowercased: none of these scripts has case.
            if (len != 0) text[len++] = ' ';
            starts[units++] = len;
            len += put_utf8(text + len, cp);
            in_word = false;  // the next letter starts a word of its own
            return DocStatus::ok;
        }
        if (rec & kWordFlag) {
            if (!in_word) {
                in_word = true;
                if (kChars) ++words;
                if (len != 0) {
                    if (kChars) starts[units++] = len;
                    text[len++] = ' ';
                }
                if (!kChars) starts[units++] = len;
            }
            if (kChars) starts[units++] = len;
            len += put_utf8(text + len, static_cast<std::uint32_t>(static_cast<std::int32_t>(cp) +
                                                                   (rec >> kFlagBits)));
            return DocStatus::ok;
        }
        in_word = false;
        return DocStatus::ok;
    }
};

// Whitespace mode: the tokens of str.split() as they are, joined by single
// spaces. A lone surrogate has no UTF-8 form, so a token holding one has no
// shingle value; the reference fails on it the same way. kSurrogatePass
// writes it in its three-byte form instead, for hashing the whole text.
template <bool kSurrogatePass>
struct TokenSinkT : SinkOutput {
    static constexpr bool kLowercases = false;

    DocStatus operator()(std::uint32_t cp) noexcept {
        if (cp < 0x80) {  // branch-free, as in NormaliseSink
            const std::size_t w = !kAsciiSpace[cp];
            const std::size_t begin = w & !in_word;
            text[len] = ' ';
            len += begin & (len != 0);
            starts[units] = len;
            units += begin;
            text[len] = static_cast<char>(cp);
            len += w;
            in_word = w != 0;
            return DocStatus::ok;
        }
        if (record_of(cp) & kSpaceFlag) {
            in_word = false;
            return DocStatus::ok;
        }
        if (!kSurrogatePass && is_surrogate(cp)) return DocStatus::unencodable_surrogate;
        if (!in_word) {
            in_word = true;
            if (len != 0) text[len++] = ' ';
            starts[units++] = len;
        }
        len += put_utf8(text + len, cp);
        return DocStatus::ok;
    }
};

using TokenSink = TokenSinkT<false>;

// Collects the canonical decomposition of every code point, for composing a
// text that is not in NFC.
struct DecomposeSink {
    static constexpr bool kLowercases = false;
    std::vector<std::uint32_t>* out = nullptr;

    DocStatus operator()(std::uint32_t cp) {
        append_decomposition(cp, *out);
        return DocStatus::ok;
    }
};

// Counts runs of word characters (character mode), the same with each
// unspaced letter a word of its own (word mode, as NormaliseSink<false>
// splits them), or runs of non-space characters (whitespace mode; str.split()
// needs no encoding, so a lone surrogate counts like any other character).
template <bool kTokens, bool kSplitUnspaced = false>
struct CountSink {
    static constexpr bool kLowercases = !kTokens;
    std::size_t words = 0;
    bool in_word = false;

    DocStatus operator()(std::uint32_t cp) noexcept {
        bool w;
        if (cp < 0x80) {
            w = kTokens ? !kAsciiSpace[cp] : kAsciiWord[cp] != 0;
        } else {
            const std::int32_t rec = record_of(cp);
            if (kSplitUnspaced && (rec & kUnspacedFlag)) {
                ++words;
                in_word = false;
                return DocStatus::ok;
            }
            w = kTokens ? !(rec & kSpaceFlag) : (rec & kWordFlag) != 0;
        }
        words += w & !in_word;  // branch-free, as in NormaliseSink
        in_word = w;
        return DocStatus::ok;
    }
};

// Bytes of normalised text a document can need at most: a code point grows by
// at most one byte when lowercased (U+023A, two bytes, becomes U+2C65, three),
// and each joining space replaces at least one separator of one byte or more.
// Plus 8 spare bytes of headroom past the text's end.
std::size_t text_bound(const TextView& doc) noexcept {
    static constexpr std::size_t kBytesPerUnit[] = {2, 3, 4, 5};  // utf8, latin1, ucs2, ucs4
    return doc.length * kBytesPerUnit[static_cast<int>(doc.encoding)] + 8;
}

template <class T>
void grow(std::unique_ptr<T[]>& buf, std::size_t& capacity, std::size_t need) {
    if (need <= capacity) return;
    const std::size_t cap = std::max(need, capacity + capacity / 2);
    buf.reset(new T[cap]);
    capacity = cap;
}

// Runs process(shingler, i, offset) for every document on `workers` threads.
// Documents are handed out in small chunks from one counter, so long and
// short documents even out. After a refused document no worker starts a
// later one, but the earlier ones still run, so the fault returned is always
// the one with the lowest index, whatever the timing.
template <class Process>
BatchFault run_batch(std::size_t B, unsigned workers, Process&& process) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> stop_at{std::numeric_limits<std::size_t>::max()};
    std::mutex mutex;
    BatchFault fault;
    std::exception_ptr error;
    const std::size_t chunk = std::clamp<std::size_t>(B / (std::size_t{workers} * 16), 1, 64);

    auto work = [&]() {
        try {
            Shingler shingler;
            for (;;) {
                const std::size_t start = next.fetch_add(chunk, std::memory_order_relaxed);
                if (start >= B || start >= stop_at.load(std::memory_order_relaxed)) return;
                const std::size_t end = std::min(B, start + chunk);
                for (std::size_t i = start; i < end; ++i) {
                    if (i >= stop_at.load(std::memory_order_relaxed)) return;
                    std::size_t offset = 0;
                    const DocStatus s = process(shingler, i, offset);
                    if (s == DocStatus::invalid_utf8 || s == DocStatus::unencodable_surrogate) {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (i < stop_at.load(std::memory_order_relaxed)) {
                            fault = BatchFault{s, i, offset};
                            stop_at.store(i, std::memory_order_relaxed);
                        }
                        return;
                    }
                }
            }
        } catch (...) {
            // Memory exhaustion: stop everyone and hand it to the caller.
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
            stop_at.store(0, std::memory_order_relaxed);
        }
    };

    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for still finish the batch
        }
    }
    work();
    for (auto& th : threads) th.join();
    if (error) std::rethrow_exception(error);
    return fault;
}

// Automatic thread counts leave small batches on the calling thread: starting
// a thread costs about as much as normalising a few tens of kilobytes.
constexpr std::size_t kUnitsPerAutoThread = 64 * 1024;

unsigned batch_workers(const TextView* docs, std::size_t B, unsigned num_threads) noexcept {
    if (num_threads != 0) return worker_count(num_threads, B);
    std::size_t units = 0;
    for (std::size_t i = 0; i < B; ++i) units += docs[i].length;
    const std::size_t by_size = std::max<std::size_t>(1, units / kUnitsPerAutoThread);
    return worker_count(0, std::min(B, by_size));
}

}  // namespace

void Shingler::reserve(std::size_t text_bytes, std::size_t units) {
    grow(text_, text_capacity_, text_bytes);
    if (units > unit_capacity_) {
        std::size_t cap = unit_capacity_;
        grow(starts_, cap, units);
        grow(hashes_, unit_capacity_, units);
    }
}

template <class Sink>
DocStatus Shingler::read(const TextView& doc, std::size_t units_per_code_unit, Sink& sink,
                         std::size_t& offset) {
    auto start = [&](const TextView& view) {
        sink = Sink{};
        if constexpr (std::is_base_of_v<SinkOutput, Sink>) {
            reserve(text_bound(view), units_per_code_unit * view.length + 2);
            sink.text = text_.get();
            sink.starts = starts_.get();
        }
    };
    start(doc);
    if constexpr (!Sink::kLowercases) {
        return decode(doc, sink, offset);
    } else {
        // The normalising modes read the text composed (NFC). Nearly every text
        // is already: it is read in place, and the check costs a table lookup
        // per code point from U+0300 up. Any other is composed into composed_
        // and read from there, from the start.
        bool uncomposed = false;
        const DocStatus s = decode<true>(doc, sink, offset, &uncomposed);
        if (!uncomposed) return s;
        composed_.clear();
        composed_.reserve(doc.length + doc.length / 4);
        DecomposeSink decomposer{&composed_};
        const DocStatus d = decode(doc, decomposer, offset);  // refuses invalid UTF-8 as above
        if (d != DocStatus::ok) return d;
        compose_decomposed(composed_);
        const TextView view{composed_.data(), composed_.size(), Encoding::ucs4};
        start(view);
        return decode(view, sink, offset);
    }
}

DocStatus Shingler::shingle(const TextView& doc, const ShingleParams& params, std::size_t& offset) {
    std::size_t words = 0;
    return shingle(doc, params, 0, words, offset);
}

DocStatus Shingler::shingle(const TextView& doc, const ShingleParams& params, std::size_t min_words,
                            std::size_t& words, std::size_t& offset) {
    // A code point makes at most one unit, except in character mode where a
    // letter after a separator makes two (the space and itself) and U+0130
    // is a letter followed by a separator. Two spare starts: the branch-free
    // step writes one entry past the count.
    const std::size_t per_unit = params.mode == ShingleMode::character ? 2 : 1;
    count_ = 0;
    text_length_ = 0;
    std::size_t units = 0;
    words = 0;
    auto run = [&](auto sink) {
        const DocStatus s = read(doc, per_unit, sink, offset);
        units = sink.units;
        words = params.mode == ShingleMode::character ? sink.words : sink.units;
        text_length_ = sink.len;
        return s;
    };
    std::size_t sep = 1;  // bytes between two units in the normalised text
    DocStatus status;
    switch (params.mode) {
        case ShingleMode::character:
            status = run(NormaliseSink<true>{});
            sep = 0;
            break;
        case ShingleMode::whitespace:
            status = run(TokenSink{});
            break;
        case ShingleMode::word:
        default:
            status = run(NormaliseSink<false>{});
            break;
    }
    // Hashing is most of the work left: a too-short document skips it.
    if (status != DocStatus::ok || units == 0 || words < min_words) return status;

    // Every shingle is a contiguous slice of the normalised text: from the
    // start of its first unit to the end of its last, separators included.
    const char* text = text_.get();
    std::uint64_t* hashes = hashes_.get();
    const std::size_t n = params.ngram;
    const std::uint64_t seed = params.hash_seed;
    if (units <= n) {
        hashes[0] = token_hash(text, text_length_, seed);
        count_ = 1;
        return status;
    }
    const std::size_t* starts = starts_.get();
    const std::size_t last = units - n;
    for (std::size_t k = 0; k < last; ++k)
        hashes[k] = token_hash(text + starts[k], starts[k + n] - sep - starts[k], seed);
    hashes[last] = token_hash(text + starts[last], text_length_ - starts[last], seed);
    count_ = last + 1;
    return status;
}

DocStatus Shingler::normalise(const TextView& doc, ShingleMode mode, std::size_t& offset) {
    const std::size_t per_unit = mode == ShingleMode::character ? 2 : 1;
    count_ = 0;
    auto run = [&](auto sink) {
        const DocStatus s = read(doc, per_unit, sink, offset);
        text_length_ = sink.len;
        return s;
    };
    switch (mode) {
        case ShingleMode::character:
            return run(NormaliseSink<true>{});
        case ShingleMode::whitespace:
            return run(TokenSinkT<true>{});
        case ShingleMode::word:
        default:
            return run(NormaliseSink<false>{});
    }
}

DocStatus Shingler::count_words(const TextView& doc, ShingleMode mode, std::size_t& count,
                                std::size_t& offset) {
    auto run = [&](auto sink) {
        const DocStatus status = read(doc, 1, sink, offset);
        count = sink.words;
        return status;
    };
    switch (mode) {
        case ShingleMode::whitespace:
            return run(CountSink<true>{});
        case ShingleMode::character:
            return run(CountSink<false>{});
        case ShingleMode::word:
        default:
            return run(CountSink<false, true>{});
    }
}

// The cores this process may run on: its affinity mask (taskset, a container's
// cpuset) can hold fewer than the machine has, and a thread more than those
// only waits for one.
unsigned usable_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned worker_count(unsigned requested, std::size_t docs) noexcept {
    unsigned n = requested;
    if (n == 0) n = usable_cores();
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(n, docs)));
}

BatchFault sketch_texts(const FastSimilaritySketch& sketcher, const TextView* docs, std::size_t B,
                        const ShingleParams& params, unsigned num_threads, std::uint64_t* out,
                        std::uint8_t* has_shingles) {
    // min_words 0 changes nothing: a document without a word has no shingle.
    return sketch_texts(sketcher, docs, B, params, 0, num_threads, out, has_shingles, nullptr);
}

BatchFault sketch_texts(const FastSimilaritySketch& sketcher, const TextView* docs, std::size_t B,
                        const ShingleParams& params, std::size_t min_words, unsigned num_threads,
                        std::uint64_t* out, std::uint8_t* has_shingles, std::uint8_t* too_short) {
    const std::size_t t = static_cast<std::size_t>(sketcher.t());
    // No word means no shingle: such documents would all share the empty-set
    // sketch, so they count as too short whatever min_words says.
    const std::size_t least = std::max<std::size_t>(min_words, 1);
    return run_batch(B, batch_workers(docs, B, num_threads),
                     [&](Shingler& shingler, std::size_t i, std::size_t& offset) {
                         std::size_t words = 0;
                         DocStatus s = shingler.shingle(docs[i], params, least, words, offset);
                         if (s == DocStatus::unencodable_surrogate) {
                             // The token sink stopped at the surrogate, before the words
                             // after it: count them all (str.split() needs no encoding),
                             // and refuse the document only if it would be shingled.
                             std::size_t unused = 0;
                             shingler.count_words(docs[i], params.mode, words, unused);
                             if (words >= least) return s;
                             s = DocStatus::ok;
                         }
                         if (s != DocStatus::ok) return s;
                         const bool is_short = words < least;
                         if (too_short != nullptr) too_short[i] = is_short;
                         const std::size_t count = is_short ? 0 : shingler.count();
                         sketcher.fill_prehashed(shingler.hashes(), count, out + i * t);
                         has_shingles[i] = count != 0;
                         return s;
                     });
}

BatchFault word_counts(const TextView* docs, std::size_t B, ShingleMode mode, unsigned num_threads,
                       std::int64_t* counts) {
    return run_batch(B, batch_workers(docs, B, num_threads),
                     [&](Shingler& shingler, std::size_t i, std::size_t& offset) {
                         std::size_t count = 0;
                         const DocStatus s = shingler.count_words(docs[i], mode, count, offset);
                         counts[i] = static_cast<std::int64_t>(count);
                         return s;
                     });
}

BatchFault text_hashes(const TextView* docs, std::size_t B, ShingleMode mode, unsigned num_threads,
                       std::uint64_t* out) {
    return run_batch(B, batch_workers(docs, B, num_threads),
                     [&](Shingler& shingler, std::size_t i, std::size_t& offset) {
                         const DocStatus s = shingler.normalise(docs[i], mode, offset);
                         if (s == DocStatus::ok)
                             text_hash128(shingler.text(), shingler.text_length(), out + 2 * i);
                         return s;
                     });
}

const char* unicode_version() noexcept { return detail::kUnicodeVersion; }

}  // namespace velmora::text

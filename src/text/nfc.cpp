// Canonical decomposition, ordering and composition (NFC).
#include "text/nfc.hpp"

#include <algorithm>
#include <iterator>

namespace velmora::text {

namespace {

// Hangul syllables are composed and decomposed by arithmetic over the
// leading consonant (L), vowel (V) and optional trailing consonant (T) jamo.
constexpr std::uint32_t kHangulS = 0xAC00;
constexpr std::uint32_t kHangulL = 0x1100;
constexpr std::uint32_t kHangulV = 0x1161;
constexpr std::uint32_t kHangulT = 0x11A7;  // one before the first trailing consonant
constexpr std::uint32_t kHangulLCount = 19;
constexpr std::uint32_t kHangulVCount = 21;
constexpr std::uint32_t kHangulTCount = 28;
constexpr std::uint32_t kHangulNCount = kHangulVCount * kHangulTCount;
constexpr std::uint32_t kHangulSCount = kHangulLCount * kHangulNCount;

constexpr std::uint64_t pair_key(std::uint32_t first, std::uint32_t second) noexcept {
    return (std::uint64_t{first} << 21) | second;
}

static_assert(std::size(detail::kComposeKeys) == std::size(detail::kComposeValues));
static_assert(std::size(detail::kDecompStarts) == std::size(detail::kDecompKeys) + 1);

// Nothing below kNfcCheckFrom has a combining class or composes with what
// precedes it: most of most text takes no table lookup here either.
std::uint16_t record(std::uint32_t cp) noexcept {
    return cp < detail::kNfcCheckFrom ? 0 : detail::nfc_record(cp);
}

unsigned ccc(std::uint32_t cp) noexcept { return detail::combining_class(record(cp)); }

}  // namespace

std::uint32_t compose_pair(std::uint32_t first, std::uint32_t second) noexcept {
    if (first - kHangulL < kHangulLCount && second - kHangulV < kHangulVCount)
        return kHangulS +
               ((first - kHangulL) * kHangulVCount + (second - kHangulV)) * kHangulTCount;
    if (first - kHangulS < kHangulSCount && (first - kHangulS) % kHangulTCount == 0 &&
        second - (kHangulT + 1) < kHangulTCount - 1)
        return first + (second - kHangulT);
    if (first >= 1u << 21 || second >= 1u << 21) return 0;
    const std::uint64_t key = pair_key(first, second);
    const auto* end = std::end(detail::kComposeKeys);
    const auto* it = std::lower_bound(std::begin(detail::kComposeKeys), end, key);
    if (it == end || *it != key) return 0;
    return detail::kComposeValues[it - std::begin(detail::kComposeKeys)];
}

void append_decomposition(std::uint32_t cp, std::vector<std::uint32_t>& out) {
    if (cp < 0xC0) {  // the first character with a decomposition is U+00C0
        out.push_back(cp);
        return;
    }
    if (cp - kHangulS < kHangulSCount) {
        const std::uint32_t s = cp - kHangulS;
        out.push_back(kHangulL + s / kHangulNCount);
        out.push_back(kHangulV + (s % kHangulNCount) / kHangulTCount);
        if (s % kHangulTCount != 0) out.push_back(kHangulT + s % kHangulTCount);
        return;
    }
    if (!(detail::nfc_record(cp) & detail::kDecomposesFlag)) {
        out.push_back(cp);
        return;
    }
    const auto* keys = std::begin(detail::kDecompKeys);
    const auto* it = std::lower_bound(keys, std::end(detail::kDecompKeys), cp);
    const std::size_t k = static_cast<std::size_t>(it - keys);
    out.insert(out.end(), detail::kDecompData + detail::kDecompStarts[k],
               detail::kDecompData + detail::kDecompStarts[k + 1]);
}

void compose_decomposed(std::vector<std::uint32_t>& cps) {
    const std::size_t n = cps.size();
    std::uint32_t* s = cps.data();
    // Canonical order: each run of marks sorted by class, equal classes keeping
    // their order. A stable sort, not insertion: a run can be as long as the
    // document.
    for (std::size_t i = 0; i < n;) {
        if (ccc(s[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool sorted = true;
        while (j < n && ccc(s[j]) != 0) {
            sorted = sorted && ccc(s[j - 1]) <= ccc(s[j]);
            ++j;
        }
        if (!sorted)
            std::stable_sort(s + i, s + j,
                             [](std::uint32_t a, std::uint32_t b) { return ccc(a) < ccc(b); });
        i = j;
    }
    if (n == 0) return;
    // Composition: a character joins the last starter when nothing between
    // them blocks it, that is when the character written just before it is the
    // starter itself or a mark of a lower class. 256 stands for "no starter
    // yet": a text may begin with marks, which compose with nothing.
    std::size_t starter = 0;
    unsigned last_class = ccc(s[0]) == 0 ? 0 : 256;
    std::size_t out = 1;
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t c = s[i];
        const std::uint16_t rec = record(c);
        const unsigned cls = detail::combining_class(rec);
        // Only a character that is the second of some composition can join.
        if ((rec & detail::kNfcMaybeFlag) && last_class != 256 &&
            (last_class == 0 || last_class < cls)) {
            const std::uint32_t composite = compose_pair(s[starter], c);
            if (composite != 0) {
                s[starter] = composite;
                continue;
            }
        }
        if (cls == 0) {
            starter = out;
            last_class = 0;
        } else if (last_class != 256) {
            last_class = cls;
        }
        s[out++] = c;
    }
    cps.resize(out);
}

std::vector<std::uint32_t> nfc(const std::uint32_t* cps, std::size_t n) {
    std::vector<std::uint32_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) append_decomposition(cps[i], out);
    compose_decomposed(out);
    return out;
}

}  // namespace velmora::text

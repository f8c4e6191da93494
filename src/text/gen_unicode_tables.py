"""Write unicode_tables.hpp: the character classes of the native text path.

    .venv/bin/python src/text/gen_unicode_tables.py [HEADER [PYTHON_MODULE]]

The native path must split and lowercase text exactly as the pure-Python
reference (`velmora_dedup.text`) does, so the tables come from the running
interpreter's own `str` methods, not from a separate copy of the Unicode
database: run this with the interpreter the package is built for and commit
the result. tests/dedup/test_text_tables.py regenerates it and fails when the
committed header no longer matches the interpreter.

For every code point c the tables hold one record:

- bit 0, WORD: `c.lower()` is a letter or digit (`str.isalnum`), i.e. matched
  by the reference's `[^\\W_]+` after lowercasing;
- bit 1, SPACE: `c.isspace()`, the separators of `str.split()`;
- bit 2, CASED and bit 3, CASE_IGNORABLE: the two properties by which
  `str.lower()` decides whether U+03A3 is a final sigma (a cased letter before
  it, skipping case-ignorable ones, and none after it). Python does not expose
  them, so they are read off `str.lower()` itself: c is case-ignorable when
  "A" + c + U+03A3 ends in a final sigma but c + U+03A3 does not, and cased
  when c + U+03A3 does;
- bit 4, UNSPACED: c is a word character of a script written without spaces
  between words (see below), so word mode makes each such character a word of
  its own;
- bit 5, NFC_CHECK: c has a canonical combining class, never occurs in NFC,
  may compose with what precedes it, or is the first of a composition whose
  second character is of class 0 (Indic vowel signs such as U+09C7 + U+09BE;
  see "Canonical composition" below): the native path's check of text in NFC
  already looks closer only at these;
- bits 6 and up: `ord(c.lower()) - c` as a signed number.

The same rule reaches the pure-Python reference through a second output,
python/velmora_dedup/text/unspaced.py: the UNSPACED code points as ranges, from
which `velmora_dedup.text` builds its word pattern. One computation feeds both
paths, so they cannot disagree on which characters stand alone.

Which characters are UNSPACED. Chinese, Japanese, Thai, Lao, Khmer, Myanmar,
Tibetan and a few other scripts put no space between words, so a run of their
letters is a clause, not a word, and word shingles of clauses barely notice an
edit. Splitting them into real words needs a dictionary per language; one
character per word needs none and makes word shingles character n-grams there,
which is what near-duplicate detection wants. A code point is UNSPACED when
all of these hold:

- its name (`unicodedata.name`) starts with one of UNSPACED_NAMES: the Han
  ideographs (CJK UNIFIED and CJK COMPATIBILITY IDEOGRAPH), Hiragana,
  Katakana (half-width forms and the old Hentaigana too), Thai, Lao, Khmer,
  Myanmar, Tibetan, the Tai scripts (Tai Tham, New Tai Lue, Tai Le, Tai Viet),
  Balinese, Javanese, Yi, Tangut, Khitan and Nushu; plus the marks written
  inside such words as letters: the ideographic iteration and closing marks
  and number zero (々 〆 〇, vertical 〻), the vertical kana repeat marks and
  the old Chinese iteration marks. The kana iteration marks (ゝ ヽ) and the
  prolonged sound mark (ー) are named HIRAGANA/KATAKANA and come with them.
  Each of those marks is a letter (Lm or Lo) or number (Nl): it stands for a
  syllable of its own, so it is a word like the character it repeats;
- it is a word character already (`str.isalnum`): combining vowel and tone
  signs (Mn, Mc: Thai ี ่, Myanmar, Khmer and Tibetan vowel signs) are not,
  so they stay separators exactly as before, and punctuation (、。「」) stays
  punctuation;
- it is not a decimal digit (Nd): Thai or Khmer digits write numbers the way
  ASCII digits do, and a number stays one word, like full-width digits (which
  belong to none of these scripts and are unchanged).

Hangul is written with spaces between words, so Korean keeps its words;
Bopomofo annotates the pronunciation of Han text rather than writing it, and
is left as it was. Character (`char`) and whitespace modes ignore the bit.

Two characters need more than a table entry and are handled in code, which
the generator checks are the only ones: U+0130, whose lowercase is two code
points (i and U+0307), and U+03A3, whose lowercase depends on its neighbours.
Their delta is 0.

A two-stage lookup keeps the table small: kStage1[c >> kBlockShift] names a
block of record indices in kStage2, shared by every block with the same content.

Canonical composition. The normalising modes compose a document (NFC) before
they lowercase and split it, as the reference does with
`unicodedata.normalize("NFC", text)`, so the same text typed precomposed or
decomposed gives the same words. The composition tables come from the same
interpreter's `unicodedata`:

- kNfcStage1/kNfcStage2/kNfcRecords, a second two-stage table: per code point
  its canonical combining class (`unicodedata.combining`, bits 0-7) and three
  flags: NFC_NO (the character never occurs in NFC: `normalize("NFC", c) != c`,
  the singletons such as U+212B and the excluded composites such as U+0958),
  NFC_MAYBE (it is the second character of some composition, so it may
  combine with what precedes it), DECOMPOSES (`normalize("NFD", c) != c`) and
  COMPOSES_FIRST (it is the first character of some composition).
  A text whose code points are none NFC_NO, whose combining classes are in
  canonical order and whose NFC_MAYBE characters compose with nothing before
  them is in NFC already: the native path reads it as it is, and composes only
  the rare text that is not;
- kDecompKeys/kDecompStarts/kDecompData: the full canonical decomposition
  (`normalize("NFD", c)`) of every code point that has one, Hangul syllables
  aside (their decomposition is arithmetic);
- kComposeKeys/kComposeValues: the primary composites, (first, second) ->
  composite, for every canonical decomposition into two characters that
  `normalize("NFC", first + second)` composes back; this leaves out the
  composition exclusions, singletons and non-starter decompositions, since
  the interpreter does not compose them. Hangul is arithmetic here too.
"""

from __future__ import annotations

import functools
import sys
import unicodedata
from pathlib import Path

BLOCK_SHIFT = 7
BLOCK = 1 << BLOCK_SHIFT
WORD, SPACE, CASED, CASE_IGNORABLE, UNSPACED, NFC_CHECK = 1, 2, 4, 8, 16, 32
FLAG_BITS = 6
DOTTED_CAPITAL_I, CAPITAL_SIGMA = 0x130, 0x3A3
FINAL_SIGMA = "\u03c2"
# Name prefixes of the scripts written without spaces between words, each
# followed in a name by a space or a hyphen (see the module docstring).
UNSPACED_NAMES = (
    "CJK UNIFIED IDEOGRAPH",
    "CJK COMPATIBILITY IDEOGRAPH",
    "HIRAGANA",
    "KATAKANA",
    "HALFWIDTH KATAKANA",
    "HENTAIGANA",
    "IDEOGRAPHIC",
    "VERTICAL IDEOGRAPHIC",
    "VERTICAL KANA",
    "OLD CHINESE",
    "YI",
    "TANGUT",
    "KHITAN",
    "NUSHU",
    "THAI",
    "LAO",
    "KHMER",
    "MYANMAR",
    "TIBETAN",
    "TAI THAM",
    "NEW TAI LUE",
    "TAI LE",
    "TAI VIET",
    "BALINESE",
    "JAVANESE",
)
_UNSPACED_PREFIXES = tuple(p + sep for p in UNSPACED_NAMES for sep in (" ", "-"))


def unspaced(ch: str) -> bool:
    """Whether word mode makes ``ch`` (already lowercased) a word of its own."""
    return (
        ch.isalnum()
        and unicodedata.category(ch) != "Nd"
        and unicodedata.name(ch, "").startswith(_UNSPACED_PREFIXES)
    )


def ends_in_final_sigma(prefix: str) -> bool:
    return (prefix + chr(CAPITAL_SIGMA)).lower()[-1] == FINAL_SIGMA


def record(cp: int) -> int:
    ch = chr(cp)
    lower = ch.lower()
    flags = SPACE if ch.isspace() else 0
    if nfc_records()[cp] & ~(DECOMPOSES | COMPOSES_FIRST) or cp in firsts_before_starters():
        flags |= NFC_CHECK
    if ends_in_final_sigma(ch):
        flags |= CASED
    elif ends_in_final_sigma("A" + ch):
        flags |= CASE_IGNORABLE
    if cp in (DOTTED_CAPITAL_I, CAPITAL_SIGMA):
        return flags
    # Only the two characters above lowercase to something other than one
    # code point that is the same in every context.
    assert len(lower) == 1, hex(cp)
    assert ("A" + ch + "A").lower()[1] == lower and (ch + ".").lower()[0] == lower, hex(cp)
    # The native path sizes its buffers on this: lowercasing adds at most one
    # UTF-8 byte to a character.
    assert (
        len(lower.encode("utf-8", "surrogatepass")) <= len(ch.encode("utf-8", "surrogatepass")) + 1
    )
    if lower.isalnum():
        flags |= WORD
        if unspaced(lower):
            # None of these scripts has case: the bit never depends on it.
            assert lower == ch, hex(cp)
            flags |= UNSPACED
    return ((ord(lower) - cp) << FLAG_BITS) | flags


def build() -> tuple[list[int], list[int], list[int]]:
    records: dict[int, int] = {}
    blocks: dict[tuple[int, ...], int] = {}
    stage1: list[int] = []
    stage2: list[int] = []
    for start in range(0, 0x110000, BLOCK):
        block = tuple(
            records.setdefault(record(cp), len(records)) for cp in range(start, start + BLOCK)
        )
        if block not in blocks:
            blocks[block] = len(blocks)
            stage2.extend(block)
        stage1.append(blocks[block])
    return stage1, stage2, list(records)


def array(ctype: str, name: str, values: list[int], per_line: int = 16) -> str:
    lines = [
        ", ".join(str(v) for v in values[i : i + per_line]) for i in range(0, len(values), per_line)
    ]
    body = ",\n    ".join(lines)
    return f"inline constexpr {ctype} {name}[{len(values)}] = {{\n    {body}}};\n"


# ---- canonical composition --------------------------------------------------

NFC_NO, NFC_MAYBE, DECOMPOSES, COMPOSES_FIRST = 1 << 8, 1 << 9, 1 << 10, 1 << 11
HANGUL_S, HANGUL_L, HANGUL_V, HANGUL_T = 0xAC00, 0x1100, 0x1161, 0x11A7
HANGUL_L_COUNT, HANGUL_V_COUNT, HANGUL_T_COUNT, HANGUL_S_COUNT = 19, 21, 28, 11172


def is_hangul_syllable(cp: int) -> bool:
    return HANGUL_S <= cp < HANGUL_S + HANGUL_S_COUNT


def check_hangul() -> None:
    """The arithmetic of Hangul syllables, as the native path does it, against
    the interpreter's normalisation of every syllable."""
    for s in range(HANGUL_S_COUNT):
        lv, t = divmod(s, HANGUL_T_COUNT)
        l_, v = divmod(lv, HANGUL_V_COUNT)
        jamo = chr(HANGUL_L + l_) + chr(HANGUL_V + v) + (chr(HANGUL_T + t) if t else "")
        syllable = chr(HANGUL_S + s)
        assert unicodedata.normalize("NFD", syllable) == jamo, hex(HANGUL_S + s)
        assert unicodedata.normalize("NFC", jamo) == syllable, hex(HANGUL_S + s)


@functools.cache
def compositions() -> dict[tuple[int, int], int]:
    """(first, second) -> primary composite, Hangul aside."""
    pairs: dict[tuple[int, int], int] = {}
    for cp in range(0x110000):
        mapping = unicodedata.decomposition(chr(cp))
        if not mapping or mapping.startswith("<"):
            continue  # none, or a compatibility mapping, which NFC leaves alone
        parts = [int(x, 16) for x in mapping.split()]
        if len(parts) != 2:
            continue  # a singleton: never composed
        first, second = (chr(x) for x in parts)
        if unicodedata.normalize("NFC", first) != first:
            continue
        if unicodedata.normalize("NFC", first + second) == chr(cp):
            pairs[(parts[0], parts[1])] = cp
    return pairs


def decompositions() -> dict[int, str]:
    """Code point -> its full canonical decomposition, Hangul syllables aside."""
    out: dict[int, str] = {}
    for cp in range(0x110000):
        if is_hangul_syllable(cp):
            continue
        d = unicodedata.normalize("NFD", chr(cp))
        if d != chr(cp):
            out[cp] = d
    return out


@functools.cache
def firsts_before_starters() -> frozenset[int]:
    """The first characters of the compositions whose second is of class 0,
    Hangul aside: the native check remembers them, so that it looks up nothing
    for such a second character after any other."""
    firsts = frozenset(a for (a, b) in compositions() if unicodedata.combining(chr(b)) == 0)
    assert all(a >= 0x300 and not HANGUL_L <= a < HANGUL_L + HANGUL_L_COUNT for a in firsts)
    return firsts


@functools.cache
def nfc_records() -> list[int]:
    """The combining class and composition flags of every code point."""
    pairs = compositions()
    firsts = {first for first, _ in pairs}
    firsts.update(range(HANGUL_L, HANGUL_L + HANGUL_L_COUNT))
    firsts.update(range(HANGUL_S, HANGUL_S + HANGUL_S_COUNT, HANGUL_T_COUNT))
    maybe = {second for _, second in pairs}
    maybe.update(range(HANGUL_V, HANGUL_V + HANGUL_V_COUNT))
    maybe.update(range(HANGUL_T + 1, HANGUL_T + HANGUL_T_COUNT))
    records = []
    for cp in range(0x110000):
        ch = chr(cp)
        rec = unicodedata.combining(ch)
        assert rec < 1 << 8
        if unicodedata.normalize("NFC", ch) != ch:
            rec |= NFC_NO
        if cp in maybe:
            rec |= NFC_MAYBE
        if unicodedata.normalize("NFD", ch) != ch:
            rec |= DECOMPOSES
        if cp in firsts:
            rec |= COMPOSES_FIRST
        records.append(rec)
    return records


def two_stage(values: list[int]) -> tuple[list[int], list[int], list[int]]:
    """values (one per code point) as stage 1, stage 2 and the distinct records."""
    records: dict[int, int] = {}
    blocks: dict[tuple[int, ...], int] = {}
    stage1: list[int] = []
    stage2: list[int] = []
    for start in range(0, len(values), BLOCK):
        block = tuple(records.setdefault(v, len(records)) for v in values[start : start + BLOCK])
        if block not in blocks:
            blocks[block] = len(blocks)
            stage2.extend(block)
        stage1.append(blocks[block])
    return stage1, stage2, list(records)


def render_nfc() -> str:
    check_hangul()
    pairs = compositions()
    decomp = decompositions()
    records = nfc_records()
    stage1, stage2, distinct = two_stage(records)
    assert max(stage1) < 1 << 8 and max(stage2) < 1 << 8
    # The native quick check looks at nothing below the first code point that
    # has a combining class or either flag: no text of those alone needs composing.
    check_from = next(cp for cp, r in enumerate(records) if r & ~(DECOMPOSES | COMPOSES_FIRST))
    # Every composition starts with a starter (combining class 0), and no
    # character that may combine with what precedes it decomposes: the quick
    # check relies on both.
    assert all(unicodedata.combining(chr(a)) == 0 for a, _ in pairs)
    assert not any(records[b] & DECOMPOSES for _, b in pairs)
    keys = sorted(decomp)
    starts = [0]
    data: list[int] = []
    for cp in keys:
        data.extend(ord(c) for c in decomp[cp])
        starts.append(len(data))
    assert starts[-1] < 1 << 16
    longest = max(len(d) for d in decomp.values())
    composed = sorted(pairs.items(), key=lambda kv: (kv[0][0] << 21) | kv[0][1])
    return (
        f"inline constexpr std::uint16_t kNfcNoFlag = {NFC_NO};\n"
        f"inline constexpr std::uint16_t kNfcMaybeFlag = {NFC_MAYBE};\n"
        f"inline constexpr std::uint16_t kDecomposesFlag = {DECOMPOSES};\n"
        f"inline constexpr std::uint16_t kComposesFirstFlag = {COMPOSES_FIRST};\n"
        f"inline constexpr std::uint32_t kNfcCheckFrom = 0x{check_from:X};\n"
        f"inline constexpr std::size_t kMaxDecomposition = {longest};\n\n"
        + array("std::uint8_t", "kNfcStage1", stage1)
        + "\n"
        + array("std::uint8_t", "kNfcStage2", stage2)
        + "\n"
        + array("std::uint16_t", "kNfcRecords", distinct)
        + "\n"
        + array("std::uint32_t", "kDecompKeys", keys, 8)
        + "\n"
        + array("std::uint16_t", "kDecompStarts", starts)
        + "\n"
        + array("std::uint32_t", "kDecompData", data, 8)
        + "\n"
        + array("std::uint64_t", "kComposeKeys", [(a << 21) | b for (a, b), _ in composed], 4)
        + "\n"
        + array("std::uint32_t", "kComposeValues", [c for _, c in composed], 8)
        + "\n"
    )


def render() -> str:
    stage1, stage2, records = build()
    # Both stages fit in bytes (about 200 distinct blocks of a few hundred
    # distinct records at most), which keeps the lookup within a few cache lines.
    assert max(stage1) < 1 << 8 and max(stage2) < 1 << 8
    return (
        "// Generated by src/text/gen_unicode_tables.py from the str methods and unicodedata of Python "
        f"{sys.version.split()[0]}\n"
        f"// (Unicode {unicodedata.unidata_version}). Do not edit; run the script again.\n"
        "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\n"
        "// clang-format off\n"
        "namespace velmora::text::detail {\n\n"
        f'inline constexpr const char* kUnicodeVersion = "{unicodedata.unidata_version}";\n'
        f"inline constexpr unsigned kBlockShift = {BLOCK_SHIFT};\n"
        f"inline constexpr std::int32_t kWordFlag = {WORD};\n"
        f"inline constexpr std::int32_t kSpaceFlag = {SPACE};\n"
        f"inline constexpr std::int32_t kCasedFlag = {CASED};\n"
        f"inline constexpr std::int32_t kCaseIgnorableFlag = {CASE_IGNORABLE};\n"
        f"inline constexpr std::int32_t kUnspacedFlag = {UNSPACED};\n"
        f"inline constexpr std::int32_t kNfcCheckFlag = {NFC_CHECK};\n"
        f"inline constexpr unsigned kFlagBits = {FLAG_BITS};\n\n"
        + array("std::uint8_t", "kStage1", stage1)
        + "\n"
        + array("std::uint8_t", "kStage2", stage2)
        + "\n"
        + array("std::int32_t", "kRecords", records, 8)
        + "\n"
        + render_nfc()
        + "}  // namespace velmora::text::detail\n"
        "// clang-format on\n"
    )


def unspaced_ranges() -> list[tuple[int, int]]:
    """The UNSPACED code points as inclusive ranges, in order."""
    ranges: list[tuple[int, int]] = []
    for cp in range(0x110000):
        if record(cp) & UNSPACED:
            if ranges and ranges[-1][1] == cp - 1:
                ranges[-1] = (ranges[-1][0], cp)
            else:
                ranges.append((cp, cp))
    return ranges


def render_python() -> str:
    rows = "".join(f"    (0x{a:04X}, 0x{b:04X}),\n" for a, b in unspaced_ranges())
    return (
        f'"""Generated by src/text/gen_unicode_tables.py from Python {sys.version.split()[0]}\n'
        f"(Unicode {unicodedata.unidata_version}). Do not edit; run the script again.\n\n"
        "The code points that word mode makes words of their own: the letters of\n"
        "scripts written without spaces between words (the script's docstring says\n"
        'which and why), as inclusive ranges."""\n\n'
        f'UNICODE_VERSION = "{unicodedata.unidata_version}"\n'
        f"UNSPACED_RANGES = (\n{rows})\n"
    )


def main(argv: list[str]) -> int:
    here = Path(__file__).resolve().parent
    header = Path(argv[1]) if len(argv) > 1 else here / "unicode_tables.hpp"
    module = (
        Path(argv[2])
        if len(argv) > 2
        else here.parents[1] / "python" / "velmora_dedup" / "text" / "unspaced.py"
    )
    header.write_text(render(), encoding="utf-8")
    module.write_text(render_python(), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

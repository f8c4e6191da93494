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
- bits 5 and up: `ord(c.lower()) - c` as a signed number.

The same rule reaches the pure-Python reference through a second output,
python/velmora_dedup/_unspaced.py: the UNSPACED code points as ranges, from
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
"""

from __future__ import annotations

import sys
import unicodedata
from pathlib import Path

BLOCK_SHIFT = 7
BLOCK = 1 << BLOCK_SHIFT
WORD, SPACE, CASED, CASE_IGNORABLE, UNSPACED = 1, 2, 4, 8, 16
FLAG_BITS = 5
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


def render() -> str:
    stage1, stage2, records = build()
    # Both stages fit in bytes (about 200 distinct blocks of a few hundred
    # distinct records at most), which keeps the lookup within a few cache lines.
    assert max(stage1) < 1 << 8 and max(stage2) < 1 << 8
    return (
        "// Generated by src/text/gen_unicode_tables.py from the str methods of Python "
        f"{sys.version.split()[0]}\n"
        f"// (Unicode {unicodedata.unidata_version}). Do not edit; run the script again.\n"
        "#pragma once\n\n#include <cstdint>\n\n"
        "// clang-format off\n"
        "namespace velmora::text::detail {\n\n"
        f'inline constexpr const char* kUnicodeVersion = "{unicodedata.unidata_version}";\n'
        f"inline constexpr unsigned kBlockShift = {BLOCK_SHIFT};\n"
        f"inline constexpr std::int32_t kWordFlag = {WORD};\n"
        f"inline constexpr std::int32_t kSpaceFlag = {SPACE};\n"
        f"inline constexpr std::int32_t kCasedFlag = {CASED};\n"
        f"inline constexpr std::int32_t kCaseIgnorableFlag = {CASE_IGNORABLE};\n"
        f"inline constexpr std::int32_t kUnspacedFlag = {UNSPACED};\n"
        f"inline constexpr unsigned kFlagBits = {FLAG_BITS};\n\n"
        + array("std::uint8_t", "kStage1", stage1)
        + "\n"
        + array("std::uint8_t", "kStage2", stage2)
        + "\n"
        + array("std::int32_t", "kRecords", records, 8)
        + "\n"
        "}  // namespace velmora::text::detail\n"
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
        else here.parents[1] / "python" / "velmora_dedup" / "_unspaced.py"
    )
    header.write_text(render(), encoding="utf-8")
    module.write_text(render_python(), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

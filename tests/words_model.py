"""A small model of word mode's words, written from `unicodedata` alone.

Independent of src/text/gen_unicode_tables.py and of the package: a word is a
run of letters and digits of the composed (NFC) and lowercased text, except
that each letter of a script written without spaces between words is a word by
itself.
"""

import unicodedata

# The leading words of the character names of those scripts and of the marks
# written inside their words.
UNSPACED_NAME_STARTS = {
    ("CJK", "UNIFIED", "IDEOGRAPH"),
    ("CJK", "COMPATIBILITY", "IDEOGRAPH"),
    ("HIRAGANA",),
    ("KATAKANA",),
    ("HALFWIDTH", "KATAKANA"),
    ("HENTAIGANA",),
    ("IDEOGRAPHIC",),
    ("VERTICAL", "IDEOGRAPHIC"),
    ("VERTICAL", "KANA"),
    ("OLD", "CHINESE"),
    ("YI",),
    ("TANGUT",),
    ("KHITAN",),
    ("NUSHU",),
    ("THAI",),
    ("LAO",),
    ("KHMER",),
    ("MYANMAR",),
    ("TIBETAN",),
    ("TAI", "THAM"),
    ("NEW", "TAI", "LUE"),
    ("TAI", "LE"),
    ("TAI", "VIET"),
    ("BALINESE",),
    ("JAVANESE",),
}
SEPARATOR, WORD, UNSPACED = 0, 1, 2


def kind(ch: str) -> int:
    """SEPARATOR, WORD or UNSPACED for one lowercased character."""
    if not ch.isalnum():
        return SEPARATOR
    if unicodedata.category(ch) == "Nd":  # numbers stay whole in every script
        return WORD
    words = unicodedata.name(ch, "").replace("-", " ").split()
    if any(tuple(words[:k]) in UNSPACED_NAME_STARTS for k in (1, 2, 3)):
        return UNSPACED
    return WORD


def lowered(text: str) -> str:
    """The text the normalising modes split: composed (NFC), then lowercased."""
    return unicodedata.normalize("NFC", text).lower()


def words(text: str) -> list[str]:
    """The words of ``text`` in word mode."""
    out: list[str] = []
    run = ""
    for ch in lowered(text):
        k = kind(ch)
        if k == WORD:
            run += ch
            continue
        if run:
            out.append(run)
            run = ""
        if k == UNSPACED:
            out.append(ch)
    if run:
        out.append(run)
    return out

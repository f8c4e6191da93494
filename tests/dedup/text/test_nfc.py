"""Text is composed (NFC) before it is normalised, natively as in the reference.

The native normalised text is read through ``text_hashes``: in whitespace mode a
text of single-spaced words is hashed as it is, so the hash of the native
normalised text of a document equals the whitespace-mode hash of the model's
text (``unicodedata.normalize("NFC", ...)``, then lowercase and split) exactly
when the two texts are the same bytes.
"""

import random
import re
import unicodedata

import numpy as np
import pyarrow as pa
import pytest

import words_model
from velmora_dedup import TextBuffer, deduplicate, sketch_texts, word_counts
from velmora_dedup.text import shingles
from velmora_dedup.text.sketch import reference_sketch_texts, text_hashes
from velmora_dedup.text.tokens import normalise, word_count

_RUN = re.compile(r"[^\W_]+")


def nfc(text: str) -> str:
    return unicodedata.normalize("NFC", text)


def nfd(text: str) -> str:
    return unicodedata.normalize("NFD", text)


def model_text(text: str, mode: str) -> str:
    """The normalised text, from unicodedata and the words model alone."""
    if mode == "word":
        return " ".join(words_model.words(text))
    return " ".join(_RUN.findall(words_model.lowered(text)))


def as_buffer(texts):
    encoded = [t.encode("utf-8") for t in texts]
    offsets = np.cumsum([0] + [len(e) for e in encoded]).astype(np.int64)
    return TextBuffer(b"".join(encoded), offsets)


# (suffix added to every text, how the batch is passed). The suffixes give CPython's
# other str kinds: four bytes a character, and two with a lone surrogate (which
# only a str can hold).
FORMS = {
    "str": ("", list),
    "str ucs4": (" \U0001d400\U00010428", list),
    "str lone surrogate": (" \udc80 x\ud800", list),
    "arrow string": ("", lambda t: pa.array(t, type=pa.string())),
    "arrow large_string chunked": (
        "",
        lambda t: pa.chunked_array(
            [pa.array(t[:2], type=pa.large_string()), pa.array(t[2:], type=pa.large_string())]
        ),
    ),
    "utf-8 buffer": ("", as_buffer),
}

FRENCH = "Le garçon élégant a mangé une crème brûlée près de la fenêtre, à côté du château de Noël"
VIETNAMESE = "Tiếng Việt có sáu thanh điệu: ngang, huyền, sắc, hỏi, ngã và nặng"
KOREAN = "한국어는 띄어쓰기를 한다 다람쥐 헌 쳇바퀴에 타고파"
# Texts that must read as unicodedata's NFC of them reads: each written precomposed
# and decomposed, and the cases where composing is not simply joining neighbours.
TEXTS = {
    "french": FRENCH,
    "french nfd": nfd(FRENCH),
    "vietnamese nfd": nfd(VIETNAMESE),
    "vietnamese half composed": nfd(VIETNAMESE).replace("e\u0302", "\u00ea"),
    "korean": KOREAN,
    "korean jamo": nfd(KOREAN),
    "jamo then a trailing consonant on a syllable": "\u1100\u1161\u11a8 \uac00\u11a8 \uac01\u11a8",
    "marks out of canonical order": "a\u0301\u0323 q\u0307\u0323 e\u0300\u0327x",
    "precomposed letter then a mark of lower class": "\u00e2\u0323 \u00e9\u0327",
    "precomposed letter then a mark that composes": "\u1ea1\u0302 \u00c4\u0304",
    "singletons": "\u212b ngstr\u00f6m \u2126 \u212a \uf900 \u0340\u0341",
    "exclusions": "\u0958\u0959 \u0f73 \u0344 \U0001d15e \u2adc",
    "blocked by a mark of the same class": "a\u0305\u0301 o\u0308\u0308\u0304",
    "a second character of class 0": "\u09c7\u09be \u09c7\u09bc\u09be \u0b47\u0b3e \u0cc6\u0cc2\u0cd5",
    "nukta composes or not": "\u0928\u093c \u0915\u093c \u0921\u093c",
    "marks with nothing before them": "\u0301\u0323 a \u0302",
    "greek with breathing and iota": "\u03b1\u0313\u0300\u0345 \u03a9\u0345 \u03c3\u0301 \u03a3\u0301",
    "sigma before a decomposed letter": "\u039f\u0394\u039f\u03a3 \u0391\u03a3\u0301 \u0391\u0301\u03a3",
    "dotted capital I and its decomposed form": "\u0130stanbul I\u0307stanbul",
    "not equal": "a =\u0338 b \u2260 c",
    "long run of marks out of order": "a" + "\u0301\u0316" * 3000 + " end",
    "long run of marks in order": "e" + "\u0316" * 50 + "\u0301" + "o" + "\u0323" * 40 + "\u0302",
    "latin-1 only": "caf\xe9 \xc5ngstr\xf6m na\xefve \xdf",
    "ascii": "plain ascii text, nothing to compose",
    "empty": "",
}
MODES = ["word", "char"]


def assert_native_text_is_the_model(texts, mode, form):
    suffix, make = FORMS[form]
    texts = [t + suffix for t in texts]
    got = text_hashes(make(texts), shingle=mode, num_threads=2)
    want = text_hashes([model_text(t, mode) for t in texts], shingle="whitespace", num_threads=1)
    wrong = [t[:40] for t, g, w in zip(texts, got, want, strict=True) if not np.array_equal(g, w)]
    assert wrong == []


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("mode", MODES)
def test_the_native_text_is_that_of_the_composed_text(mode, form):
    assert_native_text_is_the_model(list(TEXTS.values()), mode, form)


# Letters, the marks that compose with them or block them (classes 1 to 240), the
# characters NFC never keeps, Hangul jamo and syllables, and separators.
TRICKY = (
    "aeoiuAEOUyz=qIı\u00e2\u00e9\u00c4\u1ea1\u0130\u03a3\u03b1\u03c9\u0391\u03a9\u1f00"
    "\u0300\u0301\u0302\u0303\u0304\u0305\u0307\u0308\u030a\u030c\u0313\u0314\u031b"
    "\u0316\u0323\u0327\u0328\u0334\u0338\u0342\u0345\u0340\u0341\u0343\u0344"
    "\u05b0\u05bc\u05c1\u0915\u0921\u0928\u093c\u0958\u09bc\u09be\u09c7\u09d7\u0cc6\u0cc2"
    "\u0cd5\u0f71\u0f72\u0f73\u0f80\u0f81\u1100\u1112\u1161\u1175\u11a7\u11a8\u11c2"
    "\uac00\uac01\ud7a3\u212b\u2126\u212a\uf900\u4e00\u3099\u304b\u30cf\U0001d15e\U0001d165"
    " .-_\t"
)


def random_texts(seed: int, count: int) -> list[str]:
    rng = random.Random(seed)
    return ["".join(rng.choices(TRICKY, k=rng.randint(1, 30))) for _ in range(count)]


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("mode", MODES)
def test_random_texts_of_tricky_code_points(mode, form):
    seed = 100 * MODES.index(mode) + list(FORMS).index(form)
    assert_native_text_is_the_model(random_texts(seed, 3000), mode, form)


def test_every_composing_pair_and_what_blocks_it():
    # Each character that can be the second of a composition, after each first one,
    # directly and behind a mark of class 7, 220 or 230: the native path's check of
    # text already composed must send every text that is not to be composed.
    pairs = set()
    for cp in range(0x110000):
        mapping = unicodedata.decomposition(chr(cp))
        if mapping and not mapping.startswith("<") and len(mapping.split()) == 2:
            pairs.add(tuple(chr(int(x, 16)) for x in mapping.split()))
    firsts = sorted({a for a, _ in pairs} | {"\u1100", "\uac00", "\uac01"})
    seconds = sorted({b for _, b in pairs} | {"\u1161", "\u1175", "\u11a8", "\u11c2"})
    texts = [
        f"x{a}{between}{b}y"
        for a in firsts
        for b in seconds
        for between in ("", "\u093c", "\u0323", "\u0301")
    ]
    assert_native_text_is_the_model(texts, "char", "str")
    assert_native_text_is_the_model(texts, "char", "utf-8 buffer")


@pytest.mark.parametrize("mode", MODES)
def test_sketches_and_word_counts_equal_the_reference(mode):
    texts = list(TEXTS.values()) + random_texts(7, 500)
    rows, has = sketch_texts(texts, num_perm=64, seed=3, ngram=2, shingle=mode, num_threads=2)
    want_rows, want_has = reference_sketch_texts(texts, size=64, seed=3, ngram=2, mode=mode)
    np.testing.assert_array_equal(rows, want_rows)
    np.testing.assert_array_equal(has, want_has)
    counts = word_counts(as_buffer(texts), shingle=mode, num_threads=2)
    assert counts.tolist() == [len(model_text(t, mode).split()) for t in texts]
    assert counts.tolist() == [word_count(t, mode) for t in texts]


@pytest.mark.parametrize(
    "composed, decomposed",
    [
        (FRENCH, nfd(FRENCH)),
        (nfc(VIETNAMESE), nfd(VIETNAMESE)),
        (KOREAN, nfd(KOREAN)),
        ("\u00c5ngstr\u00f6m", "\u212bngstro\u0308m"),
    ],
    ids=["french", "vietnamese", "korean", "angstrom sign"],
)
def test_the_reference_reads_both_forms_alike_except_in_whitespace_mode(composed, decomposed):
    for mode in MODES:
        assert shingles(composed, 3, mode) == shingles(decomposed, 3, mode)
    assert normalise(decomposed) == model_text(composed, "word")
    # Whitespace mode takes the text as it is: neither composed nor lowercased.
    assert shingles(decomposed, 1, "whitespace") == list(dict.fromkeys(decomposed.split()))
    assert shingles(composed, 3, "whitespace") != shingles(decomposed, 3, "whitespace")
    native = text_hashes([composed, decomposed], shingle="whitespace")
    assert not np.array_equal(native[0], native[1])


@pytest.mark.parametrize("exact", [True, False])
def test_the_same_text_in_both_forms_is_a_duplicate(exact):
    texts = [FRENCH, "something else entirely, with its own words", nfd(FRENCH)]
    result = deduplicate(texts, threshold=0.5, exact=exact)
    assert result.keep.tolist() == [True, True, False]
    assert result.duplicate_of.tolist() == [-1, -1, 0]
    assert result.similarity[2] == 1.0

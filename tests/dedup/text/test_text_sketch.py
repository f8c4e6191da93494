"""The native text path: every input form, mode and parameter against the reference.

A row of ``sketch_texts`` must equal ``FastSimilaritySketch(size, seed).batch([values],
prehashed=True)`` bit for bit, ``values`` being the shingles ``shingles(doc, ngram, mode)``
through the application's token hash (XXH3-64 of the ``xxhash`` package, seeded from the sketch
seed; tests/sketch_model.py), and the empty-set sketch (with a False mask entry) for a document
without shingles.
"""

import decimal
import fractions
import re
import threading

import numpy as np
import pyarrow as pa
import pytest

import sketch_model
import Velmora
import velmora_dedup
import words_model
from velmora_dedup import TextBuffer, sketch_texts, word_counts
from velmora_dedup.text import shingles
from velmora_dedup.text.sketch import sketch_texts_min_words
from velmora_dedup.text.tokens import shingle_hashes, word_count

TEXTS = {
    "ascii": "The quick brown fox jumps over the lazy dog. The quick brown fox sleeps.",
    "accented": "Größe, ÉTÉ et CAFÉ crème: naïve façade; Ångström Øre",
    "greek": "Η γρήγορη καφέ αλεπού πηδά πάνω από τον τεμπέλη σκύλο",
    "greek capital sigma": "ΟΔΥΣΣΕΥΣ ΚΑΙ ΠΗΝΕΛΟΠΗ ΣΤΗΝ ΙΘΑΚΗ ΑΣ",
    "cyrillic": "Съешь же ещё этих МЯГКИХ французских булок, да выпей чаю",
    "cjk": "日本語のテキストは空白で区切られていない 中文 한국어 텍스트",
    "chinese in latin": "Velmora检测near-duplicate文本，准确率99.5%以上。abc中文def",
    "japanese kana kanji marks": "東京タワーは、とても高いです！人々〆切〇号 ｶﾀｶﾅ ゝヽー",
    "thai lao khmer": "ภาษาไทยไม่มีช่องว่าง ๒๕๖๗ ພາສາລາວ ភាសាខ្មែរ ၁၂ မြန်မာ བོད་ཡིག",
    "korean and full-width": "한국어는 띄어쓰기를 한다 ２０２６年１２月 ＡＢＣ社",
    "emoji": "launch 🚀🚀 now 👍🏽 family 👨‍👩‍👧 flags 🇫🇷🇩🇪 done",
    "combining": "e\u0301te\u0301 cafe\u0301 n\u0303 a\u0308\u0304 Z\u0336\u0337",
    "digits": "GPL-2.0+ version 3.14159 ٣٤٥ ०१२ ① 2024-12-14",
    "underscores": "snake_case_name __dunder__ _private a_b_c_d_e_f",
    "punctuation": "!!!...---??? (a) [b] {c} <<d>> 'e' \"f\" ... ;;; ::: g",
    "tabs and newlines": "col1\tcol2\t\tcol3\nrow2\r\nrow3\x0bv\x0cf\x1c\x1d\x1e\x1f\x85end\u2028\u3000x",
    "nul": "before\x00after \x00\x00 nul\x00",
    "sigma contexts": "ΑΣ. Σ 'Σ' ΑΣ'Β ΑΣ\u0301 x ΣΣ A\u00adΣ\u00ad b",
    "dotted capital I": "İSTANBUL İzmir istanbul",
    "dotted capital I run": "İ" * 300 + "x",
    "kelvin and growth": "\u212a \u023a\u023b \u1e9e STRASSE \u2c6f",
    "long word": "x" * 5000 + " " + "Y" * 3001 + " tail",
    "short": "two words",
    "one word": "Solo!",
    "empty": "",
    "separators only": " \t\n--- ... ___ !!! ",
    "latin-1 only": "caf\xe9 \xbd \xb5 \xdf \xff\xc0",
    "astral": "\U0001d400\U0001d41a \U00010400\U00010428 \U0001f600 \U00020000",
}
# Lone surrogates have no UTF-8 form: only lists of str can hold them.
SURROGATE_TEXTS = {
    "lone surrogates": "left\ud800right \udfff alone \ud83d tail",
    "surrogate only": "\udc80",
}
PARAMS = [  # (ngram, size, seed)
    (5, 128, 42),
    (1, 64, 0),
    (3, 256, 7),
    (2, 8, 2**64 - 1),
]
MODES = ["word", "char", "whitespace"]
EMPTY_ROW_SHIFT = 52


def expected(texts, size, seed, ngram, mode):
    """Rows from the reference shingles and ``batch``, one document at a time."""
    sketcher = Velmora.FastSimilaritySketch(size, seed)
    rows, mask = [], []
    for text in texts:
        items = shingles(text, ngram, mode)
        if items:
            rows.append(
                sketcher.batch([sketch_model.shingle_values(items, seed)], prehashed=True)[0]
            )
        else:
            # The empty-set sketch: slot b holds ((t + b) << 52) | (2^52 - 1).
            rows.append(
                np.array(
                    [(((size + b) << EMPTY_ROW_SHIFT) | (2**52 - 1)) % 2**64 for b in range(size)],
                    dtype=np.uint64,
                )
            )
        mask.append(bool(items))
    return np.array(rows, dtype=np.uint64).reshape(len(texts), size), np.array(mask)


def as_buffer(texts, dtype=np.int64):
    encoded = [t.encode("utf-8") for t in texts]
    offsets = np.cumsum([0] + [len(e) for e in encoded]).astype(dtype)
    return TextBuffer(b"".join(encoded), offsets)


def sliced_arrow(texts):
    padded = pa.array(["leading pad"] + list(texts) + ["trailing pad"], type=pa.large_string())
    return padded.slice(1, len(texts))


FORMS = {
    "list": list,
    "tuple": tuple,
    "generator": lambda texts: (t for t in texts),
    "arrow string": lambda texts: pa.array(texts, type=pa.string()),
    "arrow large_string sliced": sliced_arrow,
    "arrow chunked": lambda texts: pa.chunked_array(
        [
            pa.array(texts[:3], type=pa.string()),
            pa.array([], type=pa.string()),
            pa.array(texts[3:], type=pa.string()),
        ]
    ),
    "buffer int64": as_buffer,
    "buffer int32 bytearray": lambda texts: TextBuffer(
        bytearray(as_buffer(texts).data), as_buffer(texts, np.int32).offsets
    ),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("ngram, size, seed", PARAMS)
def test_rows_equal_the_reference(mode, ngram, size, seed):
    texts = list(TEXTS.values())
    sketches, has = sketch_texts(texts, num_perm=size, seed=seed, ngram=ngram, shingle=mode)
    want, want_has = expected(texts, size, seed, ngram, mode)
    assert sketches.dtype == np.uint64 and sketches.shape == (len(texts), size)
    assert has.dtype == bool
    for name, row, want_row in zip(TEXTS, sketches, want, strict=True):
        assert np.array_equal(row, want_row), name
    assert has.tolist() == want_has.tolist()


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("mode", MODES)
def test_every_input_form_gives_the_same_rows(form, mode):
    texts = list(TEXTS.values())
    sketches, has = sketch_texts(FORMS[form](texts), num_perm=32, seed=3, ngram=3, shingle=mode)
    want, want_has = expected(texts, 32, 3, 3, mode)
    assert np.array_equal(sketches, want)
    assert np.array_equal(has, want_has)


def test_rows_match_an_independent_model():
    # The model hashes and fills in pure Python, without the module.
    model = sketch_model.Sketcher(16, 11)
    for text in ["Hello, World: hello world again", "Größe İst ΟΔΟΣ", "a"]:
        row = sketch_texts([text], num_perm=16, seed=11, ngram=2)[0][0]
        assert row.tolist() == model.shingles(shingles(text, 2, "word"))


@pytest.mark.parametrize("num_threads", [0, 1, 2, 5])
def test_thread_counts_agree(num_threads):
    rng = np.random.default_rng(num_threads)
    words = np.array(list(TEXTS.values()) + ["alpha", "beta", "Gamma", "δέλτα"])
    texts = [" ".join(rng.choice(words, size=rng.integers(0, 30))) for _ in range(500)]
    got = sketch_texts(texts, num_perm=64, num_threads=num_threads)
    want = expected(texts, 64, 42, 5, "word")
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_two_python_threads_at_once():
    texts = [f"document {i} " + "shared words in every document " * (i % 7) for i in range(2000)]
    want = sketch_texts(texts, num_threads=1)[0]
    results = [None, None]

    def run(k):
        results[k] = sketch_texts(texts, num_threads=2)[0]

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, want) for r in results)


@pytest.mark.parametrize("mode", ["word", "char"])
def test_lone_surrogates_separate_words(mode):
    # Not letters or digits: they vanish with the punctuation, as in the reference.
    texts = list(SURROGATE_TEXTS.values())
    got = sketch_texts(texts, num_perm=32, ngram=2, shingle=mode)
    want = expected(texts, 32, 42, 2, mode)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    assert word_counts(texts, shingle=mode).tolist() == [4, 0]  # left right alone tail


def test_lone_surrogate_in_a_whitespace_token_is_refused():
    texts = ["fine", "left\ud800right"]
    with pytest.raises(ValueError, match=r"texts\[1\].*surrogate U\+D800 at character 4"):
        sketch_texts(texts, shingle="whitespace")
    with pytest.raises(ValueError):  # the reference fails too (UnicodeEncodeError)
        shingle_hashes(texts[1], ngram=5, shingle="whitespace")
    # str.split() needs no encoding, so the count is still defined.
    assert word_counts(texts, shingle="whitespace").tolist() == [1, 1]


# ---- word counts ---------------------------------------------------------------


def count_model(text, mode):
    if mode == "whitespace":
        return len(text.split())
    if mode == "word":  # a letter of a script written without spaces is a word by itself
        return len(words_model.words(text))
    return len(re.findall(r"[^\W_]+", words_model.lowered(text)))


@pytest.mark.parametrize("form", ["list", "arrow large_string sliced", "buffer int32 bytearray"])
@pytest.mark.parametrize("mode", MODES)
def test_word_counts(form, mode):
    texts = list(TEXTS.values())
    counts = word_counts(FORMS[form](texts), shingle=mode, num_threads=2)
    assert counts.dtype == np.int64
    assert counts.tolist() == [count_model(t, mode) for t in texts]
    # The dotted capital I lowercases to i + U+0307, which splits the word.
    assert counts[list(TEXTS).index("dotted capital I")] == (3 if mode == "whitespace" else 5)


# ---- empty batches and bad input ----------------------------------------------------


@pytest.mark.parametrize("form", ["list", "arrow string", "buffer int64"])
def test_empty_batch(form):
    sketches, has = sketch_texts(FORMS[form]([]), num_perm=16)
    assert sketches.shape == (0, 16) and sketches.dtype == np.uint64 and has.shape == (0,)
    assert word_counts(FORMS[form]([])).shape == (0,)


BAD_INPUT = [
    (["ok", None], TypeError, r"texts\[1\] is None, expected str"),
    (["ok", "ok", b"bytes"], TypeError, r"texts\[2\] is bytes, expected str"),
    ([3], TypeError, r"texts\[0\] is int, expected str"),
    ("a single text", TypeError, "not a single str"),
    (b"raw bytes", TypeError, "not a single bytes"),
    (42, TypeError, "not iterable"),
    (pa.array(["a", None, "c"]), TypeError, r"texts\[1\] is null"),
    (pa.chunked_array([["a", "b"], ["c", None]]), TypeError, r"texts\[3\] is null"),
    (pa.array([1, 2]), TypeError, "pyarrow array of int64"),
    (pa.array([b"x"], type=pa.binary()), TypeError, "pyarrow array of binary"),
    (
        TextBuffer(b"abcdef", [0, 4, 2, 6]),
        ValueError,
        r"offsets\[2\] = 2 is less than offsets\[1\] = 4",
    ),
    (
        TextBuffer(b"abcdef", [0, 3, 7]),
        ValueError,
        r"offsets\[2\] = 7 is past the end of the 6-byte",
    ),
    (TextBuffer(b"abcdef", [-1, 3]), ValueError, r"offsets\[0\] = -1 is negative"),
    (TextBuffer(b"ok\xc3(", [0, 2, 4]), ValueError, r"texts\[1\] is not valid UTF-8 \(at byte 0"),
    (
        TextBuffer(b"ok \xed\xa0\x80", [0, 5]),
        ValueError,
        r"texts\[0\] is not valid UTF-8 \(at byte 3",
    ),
    (TextBuffer(b"\xf4\x90\x80\x80", [0, 4]), ValueError, r"texts\[0\] is not valid UTF-8"),
    (TextBuffer(b"ab\xe2\x82", [0, 4]), ValueError, r"texts\[0\] is not valid UTF-8 \(at byte 2"),
    (TextBuffer(np.zeros(4, dtype=np.uint8)[::2], [0, 1]), ValueError, "contiguous"),
]


@pytest.mark.parametrize("texts, error, message", BAD_INPUT)
def test_bad_input_names_the_position(texts, error, message):
    with pytest.raises(error, match=message):
        sketch_texts(texts)
    with pytest.raises(error, match=message):
        word_counts(texts)


def test_invalid_utf8_in_a_later_arrow_chunk_names_its_global_position():
    bad = pa.Array.from_buffers(
        pa.string(), 1, [None, pa.py_buffer(np.array([0, 2], np.int32)), pa.py_buffer(b"\xff\xfe")]
    )
    texts = pa.chunked_array([pa.array(["a", "b"]), bad])
    with pytest.raises(ValueError, match=r"texts\[2\] is not valid UTF-8 \(at byte 0"):
        sketch_texts(texts)


def test_the_lowest_bad_document_is_reported():
    texts = ["fine"] * 300 + ["bad\udfff x"] + ["fine"] * 300 + ["\ud800"]
    for _ in range(5):  # whatever the threads' timing
        with pytest.raises(ValueError, match=r"texts\[300\]"):
            sketch_texts(texts, shingle="whitespace", num_threads=2)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"shingle": "words"}, "shingle must be one of word, char, whitespace, not 'words'"),
        ({"ngram": 0}, "ngram must be at least 1"),
        ({"num_threads": -1}, "num_threads must be 0"),
        ({"num_perm": 100}, "num_perm must be a power of two from 1 to 4096"),
        ({"num_perm": 8192}, "num_perm must be a power of two from 1 to 4096"),
    ],
)
def test_bad_parameters(kwargs, message):
    with pytest.raises(ValueError, match=message):
        sketch_texts(["some text"], **kwargs)


def test_bad_shingle_mode_is_refused_by_word_counts_too():
    with pytest.raises(ValueError, match="shingle must be one of word, char, whitespace"):
        word_counts(["some text"], shingle="words")


@pytest.mark.parametrize(
    "old, new",
    [
        ({"size": 32}, {"num_perm": 32}),
        ({"mode": "char"}, {"shingle": "char"}),
        ({"size": 16, "mode": "whitespace"}, {"num_perm": 16, "shingle": "whitespace"}),
    ],
)
def test_earlier_keyword_names_still_work_with_a_deprecation_warning(old, new):
    texts = ["near duplicate text here", "another one entirely", ""]
    with pytest.warns(DeprecationWarning, match="is now"):
        got = sketch_texts(texts, ngram=2, **old)
    want = sketch_texts(texts, ngram=2, **new)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    if "mode" in old:
        with pytest.warns(DeprecationWarning, match="'mode' is now 'shingle'"):
            counts = word_counts(texts, mode=old["mode"])
        assert counts.tolist() == word_counts(texts, shingle=new["shingle"]).tolist()


def test_an_earlier_name_beside_its_new_one_is_refused():
    with pytest.raises(TypeError, match="not both"), pytest.warns(DeprecationWarning):
        sketch_texts(["a b c"], size=32, num_perm=64)


def test_offsets_must_be_integers():
    with pytest.raises(TypeError, match="offsets must be integers"):
        TextBuffer(b"ab", [0.0, 2.0])


def test_the_native_tables_come_from_this_interpreter():
    import unicodedata

    assert velmora_dedup._native.unicode_version == unicodedata.unidata_version


# ---- the too-short rule in the sketching pass ----------------------------------------

# Word counts around the boundaries of the table below, different per mode: "a-b-c" is
# three words but one whitespace token, "İSTANBUL" two words (i + U+0307 splits it).
BOUNDARY_TEXTS = [" ".join(f"w{k}" for k in range(n)) for n in range(7)] + [
    "a-b-c",
    "a-b-c d-e",
    "Größe ÉTÉ café",
    "İSTANBUL",
    "ΟΔΥΣΣΕΥΣ ΚΑΙ ΠΗΝΕΛΟΠΗ",
    "日本語 中文 한국어 텍스트",
    "--- !!! ...",
    "\t\n \u3000",
]
MIN_WORDS_FORMS = ["list", "arrow chunked", "buffer int32 bytearray"]


def expected_min_words(texts, min_words, size, seed, ngram, mode):
    """Rows, has_shingles and too-short mask from the reference, rule applied first."""
    counts = [word_count(t, mode) for t in texts]
    too_short = np.array([c < max(min_words, 1) for c in counts])
    kept = [t if not short else "" for t, short in zip(texts, too_short, strict=True)]
    rows, has = expected(kept, size, seed, ngram, mode)
    return rows, has, too_short


@pytest.mark.parametrize("form", MIN_WORDS_FORMS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("min_words", [0, 1, 3, 5])
def test_min_words_rows_equal_the_reference(form, mode, min_words):
    texts = BOUNDARY_TEXTS + list(TEXTS.values())
    sketches, has, too_short = sketch_texts_min_words(
        FORMS[form](texts),
        min_words=min_words,
        num_perm=32,
        seed=5,
        ngram=3,
        shingle=mode,
        num_threads=2,
    )
    want, want_has, want_short = expected_min_words(texts, min_words, 32, 5, 3, mode)
    assert too_short.dtype == bool and has.dtype == bool
    for text, row, want_row in zip(texts, sketches, want, strict=True):
        assert np.array_equal(row, want_row), text
    assert has.tolist() == want_has.tolist()
    assert too_short.tolist() == want_short.tolist()
    # The native counts agree with the mask, and kept rows with sketch_texts.
    counts = word_counts(FORMS[form](texts), shingle=mode)
    assert too_short.tolist() == (counts < max(min_words, 1)).tolist()
    plain, plain_has = sketch_texts(texts, num_perm=32, seed=5, ngram=3, shingle=mode)
    assert np.array_equal(sketches[~too_short], plain[~too_short])
    assert np.array_equal(has, plain_has & ~too_short)
    # The boundary texts cross every threshold of the table in every mode.
    assert 0 < too_short[: len(BOUNDARY_TEXTS)].sum() < len(BOUNDARY_TEXTS)


@pytest.mark.parametrize("form", ["list", "arrow string", "buffer int64"])
def test_min_words_empty_batch(form):
    sketches, has, too_short = sketch_texts_min_words(FORMS[form]([]), min_words=3, num_perm=16)
    assert sketches.shape == (0, 16) and has.shape == (0,) and too_short.shape == (0,)


def test_a_lone_surrogate_refuses_only_a_document_that_is_shingled():
    texts = ["one two", "x\ud800y tail", "a b c d e"]
    # Two tokens in the second document: too short for 3 words, never shingled, no error.
    sketches, _, too_short = sketch_texts_min_words(texts, min_words=3, shingle="whitespace")
    assert too_short.tolist() == [True, True, False]
    assert np.array_equal(sketches, expected_min_words(texts, 3, 128, 42, 5, "whitespace")[0])
    # Long enough, it is refused under its own position, whatever came before it.
    with pytest.raises(ValueError, match=r"texts\[1\] holds the lone surrogate U\+D800"):
        sketch_texts_min_words(texts, min_words=2, shingle="whitespace")
    later = ["short", "a b c", "left\udfffright and more"]
    with pytest.raises(ValueError, match=r"texts\[2\] holds the lone surrogate U\+DFFF"):
        sketch_texts_min_words(later, min_words=3, shingle="whitespace")


@pytest.mark.parametrize(
    "texts, min_words, error, message",
    [
        (["a b"], -1, ValueError, "min_words must not be negative"),
        (["a b"], 1.5, TypeError, "integer"),
        (["ok", None], 2, TypeError, r"texts\[1\] is None, expected str"),
        (TextBuffer(b"ok\xc3(", [0, 2, 4]), 5, ValueError, r"texts\[1\] is not valid UTF-8"),
    ],
)
def test_min_words_bad_input(texts, min_words, error, message):
    with pytest.raises(error, match=message):
        sketch_texts_min_words(texts, min_words=min_words)


# ---- the seed, refused where the module's sketcher refuses it ------------------------

SEEDS = [
    0,
    2**64 - 1,
    True,
    np.uint64(2**63),
    decimal.Decimal(7),
    fractions.Fraction(9, 1),
    -1,
    2**64,
    np.int64(-1),
    1.0,
    np.float64(3.0),
    "3",
    None,
]


@pytest.mark.parametrize("seed", SEEDS, ids=repr)
def test_seeds_are_refused_as_the_module_refuses_them(seed):
    try:
        Velmora.FastSimilaritySketch(8, seed)
        module_error = None
    except TypeError as error:
        module_error = error
    calls = [
        lambda texts: sketch_texts(texts, num_perm=8, seed=seed, ngram=2)[0],
        lambda texts: sketch_texts_min_words(texts, min_words=1, num_perm=8, seed=seed, ngram=2)[0],
    ]
    for call in calls:
        for texts in [["some words here"], []]:  # an empty batch is checked as well
            if module_error is None:
                want = expected(texts, 8, int(seed), 2, "word")[0]
                assert np.array_equal(call(texts), want)
            else:
                with pytest.raises(TypeError, match=r"seed must be an integer from 0 to 2\*\*64"):
                    call(texts)

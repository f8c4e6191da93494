"""The generated character tables of the native text path, over every code point."""

import subprocess
import sys
import unicodedata
from pathlib import Path

import pytest

import sketch_model
import Velmora
import words_model
from velmora_dedup import sketch_texts, word_counts

ROOT = Path(__file__).resolve().parents[3]
GENERATOR = ROOT / "src" / "text" / "gen_unicode_tables.py"
HEADER = ROOT / "src" / "text" / "unicode_tables.hpp"
UNSPACED_MODULE = ROOT / "python" / "velmora_dedup" / "text" / "unspaced.py"
# Surrogates cannot be joined into UTF-8 test strings by the reference; they are
# covered by the lone-surrogate tests of test_text_sketch.py.
CODE_POINTS = [c for c in range(0x110000) if not 0xD800 <= c < 0xE000]
ASSIGNED = [c for c in CODE_POINTS if unicodedata.category(chr(c)) not in ("Cn", "Co")]


def test_committed_header_matches_this_interpreter(tmp_path):
    out = tmp_path / "unicode_tables.hpp"
    module = tmp_path / "_unspaced.py"
    subprocess.run([sys.executable, str(GENERATOR), str(out), str(module)], check=True)
    for got, committed in ((out, HEADER), (module, UNSPACED_MODULE)):
        assert got.read_text(encoding="utf-8") == committed.read_text(encoding="utf-8"), (
            f"{committed.name}: run src/text/gen_unicode_tables.py and rebuild"
        )


def join_words(text):
    return " ".join(words_model.words(text))


@pytest.mark.parametrize("mode", ["word", "whitespace"])
def test_every_code_point_splits_words_as_python_does(mode):
    # Between two letters, a character is part of the word, splits it in two, or
    # (written without spaces) splits it in three, being a word itself.
    texts = [f"a{chr(c)}b" for c in CODE_POINTS]
    if mode == "word":
        want = [len(words_model.words(t)) for t in texts]
    else:
        want = [len(t.split()) for t in texts]
    got = word_counts(texts, shingle=mode, num_threads=2)
    wrong = [hex(c) for c, g, w in zip(CODE_POINTS, got.tolist(), want, strict=True) if g != w]
    assert wrong == []


def test_every_word_character_lowercases_as_python_does():
    # Each document is one word (two when the letter is written without spaces),
    # so one shingle; at size 1 its row keeps 52 bits
    # of that shingle's token hash, so a different lowercase byte sequence shows.
    letters = [c for c in CODE_POINTS if chr(c).lower().isalnum()]
    texts = [f"{chr(c)}A" for c in letters]
    got, has = sketch_texts(texts, num_perm=1, ngram=5, shingle="word", num_threads=2)
    want = Velmora.FastSimilaritySketch(1, 42).batch(
        [sketch_model.shingle_values([join_words(t)], 42) for t in texts], prehashed=True
    )
    assert has.all()
    assert [hex(c) for c, g, w in zip(letters, got[:, 0], want[:, 0], strict=True) if g != w] == []


@pytest.mark.parametrize("template", ["A{}\u03a3", "A\u03a3{}b", "{}\u03a3"])
def test_every_code_point_decides_the_final_sigma_as_python_does(template):
    # Whether U+03A3 ends a word depends on the cased and case-ignorable
    # characters around it; each assigned code point takes both places
    # (unassigned and private-use ones have neither property).
    texts = [template.format(chr(c)) for c in ASSIGNED]
    got, _ = sketch_texts(texts, num_perm=1, ngram=5, shingle="word", num_threads=2)
    want = Velmora.FastSimilaritySketch(1, 42).batch(
        [sketch_model.shingle_values([join_words(t)], 42) for t in texts], prehashed=True
    )
    assert [hex(c) for c, g, w in zip(ASSIGNED, got[:, 0], want[:, 0], strict=True) if g != w] == []

"""Text written without spaces: each letter of such scripts is a word in word mode.

The reference and the native path are checked against a model written from
`unicodedata` alone (tests/words_model.py), on every code point and on mixed-script
text; character and whitespace modes keep runs of such letters whole.
"""

import re

import pytest

import sketch_model
import Velmora
import words_model
from velmora_dedup import sketch_texts, word_counts
from velmora_dedup.text import shingles
from velmora_dedup.text.tokens import normalise, word_count

# Surrogates cannot be joined into UTF-8 text; test_text_sketch.py covers them.
CODE_POINTS = [c for c in range(0x110000) if not 0xD800 <= c < 0xE000]

# (text, its words in word mode), written out by hand.
MIXED = {
    "chinese with latin": ("abc中文def", ["abc", "中", "文", "def"]),
    "chinese sentence": (
        "我们在2024年发布了Velmora 2.0版本。",
        ["我", "们", "在", "2024", "年", "发", "布", "了", "velmora", "2", "0", "版", "本"],
    ),
    "japanese kana and kanji": (
        "東京タワーは、とても高いです！",
        ["東", "京", "タ", "ワ", "ー", "は", "と", "て", "も", "高", "い", "で", "す"],
    ),
    "iteration and closing marks": ("人々〆切〇号", ["人", "々", "〆", "切", "〇", "号"]),
    "half-width katakana": ("ｶﾀｶﾅ ok", ["ｶ", "ﾀ", "ｶ", "ﾅ", "ok"]),
    # Combining vowel and tone signs separate, as they did; Thai digits stay one number.
    "thai": ("ภาษาไทย ปี๒๕๖๗", ["ภ", "า", "ษ", "า", "ไ", "ท", "ย", "ป", "๒๕๖๗"]),
    "korean unchanged": ("한국어 텍스트와 English", ["한국어", "텍스트와", "english"]),
    "full-width digits and letters": ("２０２６年ＡＢＣ社", ["２０２６", "年", "ａｂｃ", "社"]),
    "astral ideographs": ("\U00020000\U0002a700x", ["\U00020000", "\U0002a700", "x"]),
    "punctuation only": ("「、。」・", []),
}


def test_every_code_point_is_classified_as_the_model_says():
    # Doubled between two letters, a character is part of one word (1 word),
    # separates two (2) or is a word each time (4); the reference and the
    # native counts must both say what the model says.
    texts = [f"a{chr(c)}{chr(c)}b" for c in CODE_POINTS]
    want = [len(words_model.words(t)) for t in texts]
    reference = [word_count(t) for t in texts]
    native = word_counts(texts, shingle="word", num_threads=2).tolist()
    assert [hex(c) for c, w, r in zip(CODE_POINTS, want, reference, strict=True) if w != r] == []
    assert [hex(c) for c, w, n in zip(CODE_POINTS, want, native, strict=True) if w != n] == []
    # The rule is not vacuous: every script named in the model has such letters.
    kinds = {words_model.kind(chr(c)) for c in (0x4E00, 0x3042, 0x30A2, 0x0E01, 0x1780, 0x0F40)}
    assert kinds == {words_model.UNSPACED}


@pytest.mark.parametrize("case", MIXED)
def test_mixed_script_words(case):
    text, words = MIXED[case]
    assert words_model.words(text) == words
    assert normalise(text) == " ".join(words)
    assert word_count(text) == len(words)
    grams = [" ".join(words[i : i + 3]) for i in range(max(len(words) - 2, 1))] if words else []
    assert shingles(text, 3) == list(dict.fromkeys(grams))


@pytest.mark.parametrize("ngram", [1, 2, 5])
def test_native_sketches_of_mixed_script_equal_the_reference(ngram):
    texts = [text for text, _ in MIXED.values()]
    got, has = sketch_texts(texts, num_perm=64, ngram=ngram, shingle="word", num_threads=2)
    sketcher = Velmora.FastSimilaritySketch(64, 42)
    for row, present, (case, (text, words)) in zip(got, has, MIXED.items(), strict=True):
        assert present == bool(words), case
        if words:
            values = sketch_model.shingle_values(shingles(text, ngram), 42)
            assert (row == sketcher.batch([values], prehashed=True)[0]).all(), case
    assert word_counts(texts, shingle="word").tolist() == [len(w) for _, w in MIXED.values()]


@pytest.mark.parametrize("ngram", [1, 3])
def test_character_and_whitespace_modes_keep_unspaced_runs_whole(ngram):
    # Character mode's units are the characters of the runs of letters and
    # digits joined by spaces, as before; whitespace mode's are str.split().
    texts = [text for text, _ in MIXED.values()]
    for text in texts:
        chars = " ".join(re.findall(r"[^\W_]+", text.lower()))
        want = [chars[i : i + ngram] for i in range(len(chars) - ngram + 1)] or (
            [chars] if chars else []
        )
        assert shingles(text, ngram, "char") == list(dict.fromkeys(want))
        assert word_count(text, "char") == len(re.findall(r"[^\W_]+", text.lower()))
        assert word_count(text, "whitespace") == len(text.split())
    for mode in ("char", "whitespace"):
        got, _ = sketch_texts(texts, num_perm=32, ngram=ngram, shingle=mode, num_threads=1)
        sketcher = Velmora.FastSimilaritySketch(32, 42)
        for row, text in zip(got, texts, strict=True):
            items = shingles(text, ngram, mode)
            if items:
                values = sketch_model.shingle_values(items, 42)
                assert (row == sketcher.batch([values], prehashed=True)[0]).all(), (mode, text)
        counts = word_counts(texts, shingle=mode).tolist()
        assert counts == [word_count(t, mode) for t in texts]


def test_an_edit_in_chinese_text_changes_few_word_shingles():
    # The point of the rule: one substituted character in n changes five of
    # the n - 4 5-word shingles; kept as one clause-long word, the texts would
    # share no shingle at all.
    text = "近重复检测用于在大规模语料库中找到几乎相同的文档并把它们合并以便训练数据更加干净可靠"
    edited = text[:30] + "変" + text[31:]
    a, b = set(shingles(text)), set(shingles(edited))
    n = len(text)
    assert (len(a), len(a & b), len(a | b)) == (n - 4, n - 9, n + 1)
    assert re.findall(r"[^\W_]+", text) == [text]  # one word by the earlier rule

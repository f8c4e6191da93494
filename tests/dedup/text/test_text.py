"""The pure-Python reference of the text path: normalising, shingling, word counts."""

import random

import pytest

from velmora_dedup.text import shingles
from velmora_dedup.text.tokens import normalise, word_count


@pytest.mark.parametrize(
    "text, expected",
    [
        ("The  quick,\tbrown\n\nFOX!", "the quick brown fox"),
        ("--- ... ---", ""),
        ("under_score and hy-phen", "under score and hy phen"),
        ("Größe   ÉTÉ", "größe été"),
        ("GPL-2.0+ (c) 2024", "gpl 2 0 c 2024"),
    ],
)
def test_normalise(text, expected):
    assert normalise(text) == expected


@pytest.mark.parametrize(
    "text, n, expected",
    [
        ("a b c d", 2, ["a b", "b c", "c d"]),
        ("a b c d", 4, ["a b c d"]),
        ("a b", 5, ["a b"]),
        ("solo", 3, ["solo"]),
        ("", 3, []),
        ("a b a b a b", 2, ["a b", "b a"]),
        ("x y z", 1, ["x", "y", "z"]),
    ],
)
def test_shingle(text, n, expected):
    assert shingles(text, n) == expected


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_shingle_matches_a_naive_set_of_windows(seed):
    rng = random.Random(seed)
    words = [rng.choice("abcdef") for _ in range(rng.randint(6, 60))]
    n = rng.randint(1, 5)
    windows = {tuple(words[i : i + n]) for i in range(len(words) - n + 1)}
    got = shingles(" ".join(words), n)
    assert len(got) == len(set(got))
    assert {tuple(s.split()) for s in got} == windows


def test_shingle_refuses_n_below_one():
    with pytest.raises(ValueError):
        shingles("a b", 0)


@pytest.mark.parametrize(
    "text, n, mode, expected",
    [
        ("Ab, C!", 2, "char", ["ab", "b ", " c"]),
        ("Ab, C!", 9, "char", ["ab c"]),
        ("aaaa", 2, "char", ["aa"]),
        ("ΟΔΟΣ", 2, "char", ["οδ", "δο", "ος"]),  # final sigma, as str.lower() writes it
        ("--", 2, "char", []),
        ("Keep CASE,  and\tpunct.", 2, "whitespace", ["Keep CASE,", "CASE, and", "and punct."]),
        ("one", 3, "whitespace", ["one"]),
        ("\t\n ", 3, "whitespace", []),
        ("İi", 5, "word", ["i i"]),  # U+0130 lowercases to i + U+0307, which splits
    ],
)
def test_shingle_modes(text, n, mode, expected):
    assert shingles(text, n, mode) == expected


@pytest.mark.parametrize(
    "text, mode, expected",
    [
        ("a_b c-d", "word", 4),
        ("a_b c-d", "char", 4),
        ("a_b c-d", "whitespace", 2),
        ("", "word", 0),
        ("...", "whitespace", 1),
    ],
)
def test_word_count(text, mode, expected):
    assert word_count(text, mode) == expected


@pytest.mark.parametrize("call", [lambda: shingles("a", 1, "words"), lambda: word_count("a", "x")])
def test_unknown_mode_is_refused(call):
    with pytest.raises(ValueError, match="mode must be one of word, char, whitespace"):
        call()

"""Normalisation and shingling: the pure-Python reference of the text path."""

from __future__ import annotations

import re

__all__ = ["MODES", "normalise", "shingles", "word_count"]

MODES = ("word", "char", "whitespace")

# Letters and digits in any script; everything else (underscores included) separates words.
_WORD = re.compile(r"[^\W_]+")


def normalise(text: str) -> str:
    """Lowercase, and reduce every run of non-word characters to one space."""
    return " ".join(_WORD.findall(text.lower()))


def _distinct(grams) -> list[str]:
    # Repeats do not change a sketch; dropping them saves hashing them again.
    return list(dict.fromkeys(grams))


def shingles(text: str, ngram: int = 5, mode: str = "word") -> list[str]:
    """The distinct shingles of ``text``, in order of first appearance.

    ``mode`` is ``"word"`` (word n-grams of the normalised text, words joined
    by single spaces), ``"char"`` (character n-grams of the normalised text)
    or ``"whitespace"`` (n-grams of the whitespace-separated tokens, not
    normalised). A text with fewer than ``ngram`` units is one shingle of all
    of them, so short documents still take part; a text with none has no
    shingles.
    """
    if ngram < 1:
        raise ValueError("ngram must be at least 1")
    if mode == "word":
        units = normalise(text).split()
        sep = " "
    elif mode == "whitespace":
        units = text.split()
        sep = " "
    elif mode == "char":
        units = list(normalise(text))
        sep = ""
    else:
        raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
    if not units:
        return []
    if len(units) <= ngram:
        return [sep.join(units)]
    return _distinct(sep.join(units[i : i + ngram]) for i in range(len(units) - ngram + 1))


def word_count(text: str, mode: str = "word") -> int:
    """How many words ``text`` has: whitespace-separated tokens in ``"whitespace"``
    mode, words of the normalised text otherwise (the unit of a too-short rule)."""
    if mode == "whitespace":
        return len(text.split())
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
    return len(_WORD.findall(text.lower()))

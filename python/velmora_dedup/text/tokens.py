"""Normalisation and shingling: the pure-Python reference of the text path."""

from __future__ import annotations

import re
import unicodedata

import numpy as np
import xxhash

from velmora_dedup.config.dedup import MODES
from velmora_dedup.text.unspaced import UNSPACED_RANGES

__all__ = ["normalise", "shingle_hash_seed", "shingle_hashes", "shingles", "word_count"]

# Letters and digits in any script; everything else (underscores included) separates words.
_RUN = re.compile(r"[^\W_]+")
# Word mode: a letter of a script written without spaces between words (Han,
# kana, Thai and the like; src/text/gen_unicode_tables.py decides which, for
# the native tables too) is a word by itself, since a run of them is a clause.
_UNSPACED = "".join(
    f"\\U{a:08x}" if a == b else f"\\U{a:08x}-\\U{b:08x}" for a, b in UNSPACED_RANGES
)
_WORD = re.compile(rf"[^\W_{_UNSPACED}]+|[{_UNSPACED}]")


def _lowered(text: str) -> str:
    # Composed first (NFC), so that a letter typed as one code point (U+00E9)
    # or as a letter and a combining mark (e + U+0301) is the same letter: a
    # mark is not a letter, and would split the word it sits in.
    return unicodedata.normalize("NFC", text).lower()


def normalise(text: str) -> str:
    """Compose (Unicode NFC), lowercase, and keep the words joined by single
    spaces: runs of letters and digits, each letter of a script written
    without spaces being a word of its own."""
    return " ".join(_WORD.findall(_lowered(text)))


def _normalise_runs(text: str) -> str:
    # Character mode keeps unspaced runs whole: its n-grams are of characters
    # already, and a space between each of them would only dilute them.
    return " ".join(_RUN.findall(_lowered(text)))


def _distinct(grams) -> list[str]:
    # Repeats do not change a sketch; dropping them saves hashing them again.
    return list(dict.fromkeys(grams))


def shingles(text: str, ngram: int = 5, mode: str = "word") -> list[str]:
    """The distinct shingles of ``text``, in order of first appearance.

    ``mode`` is ``"word"`` (word n-grams of the normalised text, words joined
    by single spaces), ``"char"`` (character n-grams of the normalised text)
    or ``"whitespace"`` (n-grams of the whitespace-separated tokens, not
    normalised: neither composed nor lowercased). A text with fewer than ``ngram`` units is one shingle of all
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
        units = list(_normalise_runs(text))
        sep = ""
    else:
        raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
    if not units:
        return []
    if len(units) <= ngram:
        return [sep.join(units)]
    return _distinct(sep.join(units[i : i + ngram]) for i in range(len(units) - ngram + 1))


_MASK64 = (1 << 64) - 1


def shingle_hash_seed(seed: int) -> int:
    """The token hash's seed for the shingles of sketches made with ``seed``.

    SplitMix64's finaliser of ``seed`` xor-ed with ``"shingles"`` in ASCII, so
    that two sketch seeds hash their shingles independently too.
    """
    z = (seed ^ 0x7368696E676C6573) & _MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
    return z ^ (z >> 31)


def shingle_hashes(
    text: str, *, seed: int = 42, ngram: int = 5, shingle: str = "word"
) -> np.ndarray:
    """The uint64 token hashes of the distinct shingles of ``text``, as the sketcher takes them.

    Each value is XXH3-64 (the ``xxhash`` package) of a shingle's UTF-8 bytes,
    seeded with :func:`shingle_hash_seed` of the sketch ``seed``; the options
    are those of :func:`velmora_dedup.sketch_texts` bar the sketch size, so
    ``FastSimilaritySketch(num_perm, seed).batch([shingle_hashes(doc, seed=seed,
    ngram=ngram, shingle=shingle)], prehashed=True)`` is that document's row of
    ``sketch_texts``. A text without shingles gives an empty array (the
    empty-set sketch). In ``"whitespace"`` mode a lone surrogate in a token has
    no UTF-8 form and raises UnicodeEncodeError.
    """
    hash_seed = shingle_hash_seed(seed)
    values = [
        xxhash.xxh3_64_intdigest(gram.encode("utf-8"), seed=hash_seed)
        for gram in shingles(text, ngram, shingle)
    ]
    return np.array(values, dtype=np.uint64)


def word_count(text: str, mode: str = "word") -> int:
    """How many words ``text`` has (the unit of a too-short rule): whitespace-separated
    tokens in ``"whitespace"`` mode, words of the normalised text in ``"word"`` mode,
    and runs of letters and digits in ``"char"`` mode, which splits no run apart."""
    if mode == "whitespace":
        return len(text.split())
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
    return len((_WORD if mode == "word" else _RUN).findall(_lowered(text)))

"""Documents to sketches."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

import Velmora

from .text import shingles, word_count

__all__ = ["sketch_texts", "word_counts"]


def sketch_texts(texts: Sequence[str], *, size: int = 128, seed: int = 42, ngram: int = 5,
                 mode: str = "word", num_threads: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Shingle and sketch a batch of documents.

    Returns ``(sketches, has_shingles)``: the ``(B, size)`` uint64 sketches and a
    ``(B,)`` bool mask that is False for documents without a single shingle
    (their row is the empty-set sketch, which every such document shares).
    Row ``i`` equals ``FastSimilaritySketch(size, seed).batch([shingles(texts[i], ngram,
    mode)])[0]``.
    """
    del num_threads  # this path runs on the calling thread
    texts = _as_list(texts)
    sets = [shingles(text, ngram, mode) for text in texts]
    sketches = Velmora.FastSimilaritySketch(size, seed).batch(sets)
    has_shingles = np.fromiter((bool(s) for s in sets), dtype=bool, count=len(sets))
    return sketches, has_shingles


def word_counts(texts: Sequence[str], *, mode: str = "word", num_threads: int = 0) -> np.ndarray:
    """The ``(B,)`` int64 word counts of a batch of documents (see :func:`text.word_count`)."""
    del num_threads
    return np.fromiter((word_count(t, mode) for t in _as_list(texts)), dtype=np.int64)


def _as_list(texts) -> list[str]:
    # pyarrow string arrays are accepted like lists of str.
    return texts.to_pylist() if hasattr(texts, "to_pylist") else list(texts)

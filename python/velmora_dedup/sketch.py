"""Documents to sketches."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

import Velmora

from .text import shingles

__all__ = ["sketch_texts"]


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
    sets = [shingles(text, ngram, mode) for text in texts]
    sketches = Velmora.FastSimilaritySketch(size, seed).batch(sets)
    has_shingles = np.fromiter((bool(s) for s in sets), dtype=bool, count=len(sets))
    return sketches, has_shingles

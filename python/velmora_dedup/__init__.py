"""velmora_dedup: near-duplicate detection for text corpora, built on Velmora.

The stages are importable on their own:

- :mod:`velmora_dedup.text`: normalisation and the reference shingling;
- :func:`sketch_texts`: documents (str, pyarrow strings or a :class:`TextBuffer`) to
  ``(B, num_perm)`` uint64 sketches, natively; :func:`word_counts` beside it;
- :mod:`velmora_dedup.banding`: how many bands and rows suit a threshold;
- :mod:`velmora_dedup.cluster`: union-find over confirmed pairs;
- :func:`band_keys`: the LSH index's band keys of a batch of sketches, as an array;
- :class:`DedupError`: the base of every refusal of a run (bad input under
  ``strict``, a refused saved index, a busy output directory, ...).
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

from ._native import band_keys
from .errors import DedupError
from .sketch import TextBuffer, sketch_texts, word_counts
from .text import shingles

try:
    __version__ = version("Velmora")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "DedupError",
    "TextBuffer",
    "__version__",
    "band_keys",
    "shingles",
    "sketch_texts",
    "word_counts",
]

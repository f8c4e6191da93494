"""velmora_dedup: near-duplicate detection for text corpora, built on Velmora.

The stages are importable on their own:

- :mod:`velmora_dedup.text`: normalisation and the reference shingling, and
  :func:`shingle_hashes`, the values the sketcher takes for a document's shingles;
- :func:`sketch_texts`: documents (str, pyarrow strings or a :class:`TextBuffer`) to
  ``(B, num_perm)`` uint64 sketches, natively; :func:`word_counts` beside it;
- :mod:`velmora_dedup.decide.banding`: how many bands and rows suit a threshold;
- :mod:`velmora_dedup.decide.union_find`: union-find over confirmed pairs;
- :func:`band_keys`: the LSH index's band keys of a batch of sketches, as an array;
- :class:`DedupError`: the base of every refusal of a run (bad input under
  ``strict``, a refused saved index, a busy output directory, ...);
- :func:`deduplicate`: the command's answer on a list of texts, a pyarrow,
  pandas or polars table or column, or a Hugging Face dataset, in one call.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

from velmora_dedup._native import band_keys
from velmora_dedup.errors import DedupError
from velmora_dedup.text.sketch import TextBuffer, sketch_texts, word_counts
from velmora_dedup.text.tokens import shingle_hashes, shingles

try:
    __version__ = version("Velmora")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "DedupError",
    "DedupResult",
    "TextBuffer",
    "__version__",
    "band_keys",
    "deduplicate",
    "shingle_hashes",
    "shingles",
    "sketch_texts",
    "word_counts",
]


def __getattr__(name: str):
    # The one-call API brings in the engine and the readers: loaded on first use, so
    # that importing the package for its stages stays light.
    if name in ("deduplicate", "DedupResult"):
        from velmora_dedup import api

        return getattr(api, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

"""velmora_dedup: near-duplicate detection for text corpora, built on Velmora.

The stages are importable on their own:

- :mod:`velmora_dedup.text`: normalisation and the reference shingling, and
  :func:`shingle_hashes`, the values the sketcher takes for a document's shingles;
- :func:`sketch_texts`: documents (str, pyarrow strings or a :class:`TextBuffer`) to
  ``(B, num_perm)`` uint64 sketches, natively; :func:`word_counts` beside it;
- :mod:`velmora_dedup.decide.banding`: how many bands and rows suit a threshold;
- :mod:`velmora_dedup.decide.union_find`: union-find over confirmed pairs;
- :func:`band_keys`: the LSH index's band keys of a batch of sketches, as an array;
- the options of a run (:class:`DedupOptions`, :class:`ReadOptions`,
  :class:`RunOptions`, :class:`OutputOptions`, :class:`LocalOptions`,
  :class:`DaskOptions`), each refusing a bad value with an :class:`OptionError`;
- :class:`DedupError`: the base of every refusal of a run (bad input under
  ``strict``, a refused saved index, a busy output directory, ...), each refusal
  class also the builtin it stands for (:mod:`velmora_dedup.errors`);
- :func:`deduplicate`: the command's answer on a list of texts, a pyarrow,
  pandas or polars table or column, or a Hugging Face dataset, in one call.
"""

from __future__ import annotations

from importlib import import_module
from importlib.metadata import PackageNotFoundError, version
from typing import TYPE_CHECKING, Any

from velmora_dedup._native import band_keys
from velmora_dedup.config import (
    DaskOptions,
    DedupOptions,
    LocalOptions,
    OutputOptions,
    ReadOptions,
    RunOptions,
)
from velmora_dedup.errors import (
    BadInputError,
    DedupError,
    DirectoryBusyError,
    InputChangedError,
    OptionError,
    RemoteStorageError,
    ReportError,
    RetuneError,
    RunError,
    SavedIndexError,
    WorkSpaceError,
)
from velmora_dedup.text.sketch import TextBuffer, sketch_texts, word_counts
from velmora_dedup.text.tokens import shingle_hashes, shingles

if TYPE_CHECKING:
    # what the lazy __getattr__ below gives, as type checkers should see it
    from velmora_dedup.api import DedupResult, deduplicate

try:
    __version__ = version("Velmora")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "BadInputError",
    "DaskOptions",
    "DedupError",
    "DedupOptions",
    "DedupResult",
    "DirectoryBusyError",
    "InputChangedError",
    "LocalOptions",
    "OptionError",
    "OutputOptions",
    "ReadOptions",
    "RemoteStorageError",
    "ReportError",
    "RetuneError",
    "RunError",
    "RunOptions",
    "SavedIndexError",
    "TextBuffer",
    "WorkSpaceError",
    "__version__",
    "band_keys",
    "deduplicate",
    "shingle_hashes",
    "shingles",
    "sketch_texts",
    "word_counts",
]

# The one-call API, loaded on first use: it brings in the engine, the readers and
# pyarrow, which importing the package for its stages must not (and which the
# command must load only after it has chosen Arrow's allocator: cli.arrow_pool).
_LAZY = {"deduplicate": "velmora_dedup.api", "DedupResult": "velmora_dedup.api"}


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        return getattr(import_module(_LAZY[name]), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

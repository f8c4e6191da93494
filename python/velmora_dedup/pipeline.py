"""The stages of deduplication, each a function an engine can call on its own.

Documents flow one way: texts -> too-short rule and sketches -> band choice
and LSH -> candidate pairs -> confirmed pairs -> clusters and the kept
representatives. An engine (:mod:`velmora_dedup.engines.local`) arranges these
stages over a corpus; the rules that decide the answer live here so that every
engine gives the same one:

- a document is *too short* when it has fewer than ``min_words`` words or no
  word at all: it is never sketched or clustered, is its own cluster and is
  kept;
- a pair is confirmed when its similarity (the sketch estimate, or the exact
  Jaccard of the shingle sets) reaches the threshold;
- a cluster is a connected component of confirmed pairs; its number is the
  number of its first document in input order, and that document is the one
  kept.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

import numpy as np
import pyarrow as pa

import Velmora

from .banding import BandChoice, banding_errors, choose_bands
from .cluster import UnionFind
from .sketch import sketch_texts_min_words
from .text import MODES, shingles

__all__ = [
    "DedupOptions",
    "SketchStore",
    "WorkSpaceError",
    "band_choice",
    "candidate_pairs",
    "cluster_labels",
    "estimate_similarity",
    "exact_jaccard",
    "sketch_documents",
]

CONFIRM_MODES = ("estimate", "exact")


@dataclass(frozen=True)
class DedupOptions:
    """What decides the answer of a run (the engine decides only how it is computed)."""

    threshold: float = 0.8
    num_perm: int = 128  # sketch size t
    bands: int | None = None  # None: the weighted error optimum for the threshold
    seed: int = 42
    ngram: int = 5
    shingle: str = "word"
    min_words: int = 0
    confirm: str = "estimate"
    threads: int = 0
    fp_weight: float = 0.5
    fn_weight: float = 0.5

    def __post_init__(self) -> None:
        if not 0.0 < self.threshold < 1.0:
            raise ValueError("threshold must lie strictly between 0 and 1")
        if not (1 <= self.num_perm <= 4096 and self.num_perm & (self.num_perm - 1) == 0):
            raise ValueError("num_perm must be a power of two from 1 to 4096")
        if self.bands is not None and (self.bands < 1 or self.num_perm % self.bands):
            raise ValueError(f"bands must divide num_perm ({self.num_perm})")
        if self.ngram < 1:
            raise ValueError("ngram must be at least 1")
        if self.shingle not in MODES:
            raise ValueError(f"shingle must be one of {', '.join(MODES)}")
        if self.min_words < 0:
            raise ValueError("min_words must not be negative")
        if self.confirm not in CONFIRM_MODES:
            raise ValueError(f"confirm must be one of {', '.join(CONFIRM_MODES)}")


def band_choice(options: DedupOptions) -> BandChoice:
    """Bands and rows for the run: the user's bands, or the weighted optimum."""
    if options.bands is None:
        return choose_bands(
            options.threshold, options.num_perm, options.fp_weight, options.fn_weight
        )
    rows = options.num_perm // options.bands
    return BandChoice(options.bands, rows, *banding_errors(options.threshold, options.bands, rows))


# ---- too-short rule and sketches ------------------------------------------------


def sketch_documents(
    texts: Sequence[str] | pa.Array, options: DedupOptions
) -> tuple[np.ndarray, np.ndarray]:
    """``(sketches, too_short)`` of a batch of documents.

    ``too_short`` is the ``(B,)`` mask of documents with fewer than
    ``min_words`` words or without a shingle; ``sketches`` has one row per
    other document, in batch order. Too-short documents are never sketched.
    """
    # One native pass decides the rule and sketches the rest: a document without a word
    # counts as too short whatever min_words says, as all such documents share the
    # empty-set sketch and would otherwise form one big cluster.
    sketches, has_shingles, too_short = sketch_texts_min_words(
        texts,
        min_words=options.min_words,
        size=options.num_perm,
        seed=options.seed,
        ngram=options.ngram,
        mode=options.shingle,
        num_threads=options.threads,
    )
    # Never cluster empty sets, even if a kept document had no shingle after all.
    too_short |= ~has_shingles
    if too_short.any():
        sketches = sketches[~too_short]
    return sketches, too_short


class WorkSpaceError(OSError):
    """The work directory cannot take the sketches (full, gone, read-only)."""

    def __str__(self) -> str:
        return str(self.strerror)


class SketchStore:
    """Sketch rows appended to a file in a work directory, then read back from it.

    Memory stays bounded by one batch while writing. Afterwards sequential
    passes read chunks into one reused buffer, and scattered rows are read one
    by one with ``pread``: through a memory map, the kernel maps whole windows
    around every touched row into the process, and a pass of scattered reads
    would make the process's resident memory grow with the file.
    """

    def __init__(self, directory: str, width: int, name: str = "sketches.u64"):
        self.directory = directory
        self.path = os.path.join(directory, name)
        self.width = width
        self.count = 0
        self._file = open(self.path, "wb")
        self._fd: int | None = None

    def append(self, rows: np.ndarray) -> None:
        assert rows.dtype == np.uint64 and rows.ndim == 2 and rows.shape[1] == self.width
        data = np.ascontiguousarray(rows).reshape(-1).view(np.uint8)
        try:
            self._file.write(data)
            self._file.flush()  # a full disk shows here, with the rows it concerns
        except OSError as error:
            raise WorkSpaceError(
                error.errno,
                f"cannot write the sketches to the work directory {self.directory}: "
                f"{error.strerror or error} ({self.count * self.width * 8 + len(data)} bytes "
                "needed so far, more as reading goes on); free space there or choose "
                "another --work-dir",
            ) from None
        self.count += len(rows)

    def close(self) -> None:
        if not self._file.closed:
            self._file.close()
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def gather(self, rows: np.ndarray) -> np.ndarray:
        """The ``(len(rows), width)`` sketches of the given row numbers, each read once."""
        if not self._file.closed:
            self._file.close()
        if self._fd is None:
            self._fd = os.open(self.path, os.O_RDONLY)
        unique, inverse = np.unique(rows, return_inverse=True)
        size = self.width * 8
        data = b"".join(os.pread(self._fd, size, r * size) for r in unique.tolist())
        if len(data) != len(unique) * size:
            raise OSError(f"{self.path} is shorter than the {self.count} rows written")
        return np.frombuffer(data, dtype=np.uint64).reshape(len(unique), self.width)[inverse]

    def chunks(self, chunk: int) -> Iterator[tuple[int, np.ndarray]]:
        """``(first row, rows)`` in order. The rows are a view of one buffer that the next
        chunk overwrites: copy what must outlive the step."""
        self.close()
        buffer = np.empty((min(chunk, self.count), self.width), dtype=np.uint64)
        with open(self.path, "rb", buffering=0) as f:
            for start in range(0, self.count, chunk):
                k = min(chunk, self.count - start)
                view = buffer[:k]
                if f.readinto(memoryview(view).cast("B")) != view.nbytes:
                    raise OSError(f"{self.path} is shorter than the {self.count} rows written")
                yield start, view


# ---- candidates and confirmation ------------------------------------------------


def candidate_pairs(
    index: Velmora.LSH, rows: np.ndarray, first_id: int
) -> tuple[np.ndarray, np.ndarray]:
    """Candidate pairs ``(a, b)``, a < b, for the rows of items ``first_id, first_id + 1, ...``.

    Every pair sharing a bucket, from an in-memory index: the count is the
    square of a bucket's size, so the engines link buckets with
    :func:`velmora_dedup.buckets.linked_pairs` instead; this is the direct form,
    for small sets and for checking.

    Every row finds itself and each pair of queried rows is found from both
    ends; a pair is kept from its larger end only. Items inserted before
    ``first_id`` (a saved corpus, never queried itself) are found only from the
    queried end, which is the larger one, so they are kept as well.
    """
    flat, indptr = index.query(rows, format="csr")
    flat = flat.astype(np.int64)
    left = np.repeat(
        np.arange(first_id, first_id + len(rows), dtype=np.int64), np.diff(indptr).astype(np.int64)
    )
    keep = flat < left
    return flat[keep], left[keep]


def estimate_similarity(sketches_a: np.ndarray, sketches_b: np.ndarray) -> np.ndarray:
    """Row-wise ``estimate_jaccard``: the fraction of equal positions, as float64.

    The same double division as the module function (matches / width), done
    over whole arrays at once.
    """
    width = sketches_a.shape[1]
    return np.count_nonzero(sketches_a == sketches_b, axis=1) / np.float64(width)


def exact_jaccard(a: set[str], b: set[str]) -> float:
    """Jaccard similarity of two shingle sets."""
    union = len(a | b)
    return len(a & b) / union if union else 1.0


def shingle_set(text: str, options: DedupOptions) -> set[str]:
    return set(shingles(text, options.ngram, options.shingle))


# ---- clusters ----------------------------------------------------------------------


def cluster_labels(n: int, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The cluster number of each of ``n`` items: the smallest item of its component.

    ``a`` and ``b`` are confirmed pairs. An item in no pair is its own cluster.
    Items are numbered in input order, so the label is the first-seen member
    and ``labels == arange(n)`` marks the kept representatives.
    """
    labels = np.arange(n, dtype=np.int64)
    if len(a) == 0:
        return labels
    # Only items that occur in pairs need the union-find; compact them first.
    nodes, inverse = np.unique(np.concatenate([a, b]), return_inverse=True)
    uf = UnionFind(len(nodes))
    half = len(a)
    for i, j in zip(inverse[:half].tolist(), inverse[half:].tolist(), strict=False):
        uf.union(i, j)
    first: dict[int, int] = {}
    smallest = np.empty(len(nodes), dtype=np.int64)
    for i in range(len(nodes)):  # ascending, so a root's first member is its smallest
        smallest[i] = first.setdefault(uf.find(i), i)
    labels[nodes] = nodes[smallest]
    return labels

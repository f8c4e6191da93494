"""What the local engine's stages share: the corpus as read, and its threads.

The corpus (:class:`_Corpus`) is what reading and sketching leave for the later
stages: the sketch file, each document's id and place in the inputs, the
too-short and keep-order keys, and the exact copies with their survivors.
"""

from __future__ import annotations

from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa

from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide.representatives import order_by_key
from velmora_dedup.io.base import Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import read_batches
from velmora_dedup.results.resources import usable_cores
from velmora_dedup.store.work import SketchStore

CHUNK = 16384  # sketch rows per index, query and confirmation step
OUTPUT_CHUNK = 65536  # rows per written record batch


def _threads(options: RunOptions) -> int:
    return options.dedup.threads or usable_cores()


@dataclass
class _Corpus:
    store: SketchStore
    ids: pa.ChunkedArray
    source: np.ndarray  # int32 per document
    position: np.ndarray  # int64 per document
    too_short: np.ndarray  # bool per document
    sketch_doc: np.ndarray  # per sketch row: its document (uint32 while numbers fit)
    sources: list[Source]
    text_bytes: int
    # the keep key of each document (see representatives.keep_key)
    keep_missing: np.ndarray | None  # None: keep order is input order (--keep first)
    keep_score: np.ndarray | None
    # int64 per document: the survivor of its group of exact copies (equal normalised
    # text) when it is another copy of the group, else -1. Such a document has no
    # sketch row: its answer is its survivor's (see _exact_survivors).
    # Exact copies (equal normalised text) in input order, and the survivor of each
    # one's group: the group's first in keep order. A copy has no sketch row: its
    # answer is its survivor's (see _exact_survivors). Most documents are none, so
    # only the copies are held.
    exact_copies: np.ndarray = field(default_factory=lambda: np.empty(0, np.int64))
    exact_survivor: np.ndarray = field(default_factory=lambda: np.empty(0, np.int64))
    documents: object = None  # documents held in memory instead of sources (see run)

    @property
    def count(self) -> int:
        return len(self.too_short)

    def doc_of(self, rows: np.ndarray) -> np.ndarray:
        """The documents of sketch rows, as int64."""
        return self.sketch_doc[rows].astype(np.int64)

    def exact_of(self) -> np.ndarray:
        """Per document: the survivor of its group of exact copies, or -1 (it is none,
        or it is the survivor)."""
        exact_of = np.full(self.count, -1, dtype=np.int64)
        exact_of[self.exact_copies] = self.exact_survivor
        return exact_of

    def keep_rank(self, numbers: np.ndarray) -> np.ndarray:
        """The place in keep order of each of the documents ``numbers`` among them."""
        if self.keep_missing is None:
            rank = np.empty(len(numbers), dtype=np.int64)
            rank[np.argsort(numbers, kind="stable")] = np.arange(len(numbers), dtype=np.int64)
            return rank
        return order_by_key(self.keep_missing[numbers], self.keep_score[numbers], numbers)


def _documents(sources: list[Source], options: RunOptions, problems: Problems, documents=None):
    """The run's documents in batches: read from its sources, or those held in memory."""
    if documents is not None:
        return documents.batches(options.read, problems)
    return read_batches(sources, options.read, problems)


class _Inline:
    """What :func:`_batch_pool` gives for one thread: each task runs when handed in."""

    def submit(self, fn, *args):
        done: Future = Future()
        try:
            done.set_result(fn(*args))
        except BaseException as error:  # noqa: BLE001 (raised by result(), in order)
            done.set_exception(error)
        return done


@contextmanager
def _batch_pool(workers: int):
    if workers <= 1:
        yield _Inline()
        return
    pool = ThreadPoolExecutor(workers, thread_name_prefix="velmora-batch")
    try:
        yield pool
    finally:
        # an error or an interrupt leaves no batch running after the stage
        pool.shutdown(wait=True, cancel_futures=True)


class _Flags:
    """A bool per document, appended a batch at a time, readable by number meanwhile."""

    def __init__(self) -> None:
        self._data = np.zeros(1 << 16, dtype=bool)
        self.count = 0

    def append(self, flags: np.ndarray) -> None:
        end = self.count + len(flags)
        if end > len(self._data):
            grown = np.zeros(max(end, 2 * len(self._data)), dtype=bool)
            grown[: self.count] = self._data[: self.count]
            self._data = grown
        self._data[self.count : end] = flags
        self.count = end

    def __getitem__(self, numbers: np.ndarray) -> np.ndarray:
        return self._data[: self.count][numbers]

    def array(self) -> np.ndarray:
        """The flags, as an array of their own."""
        out = self._data[: self.count].copy()
        self._data = np.zeros(0, dtype=bool)
        return out

"""The local engine's band index: in memory, or sorted on disk.

In memory, every band key of every item is held and each band sorted in turn.
On disk (:mod:`velmora_dedup.store.band_runs`), each band's rows are sorted in
parts in the work directory, written while the corpus is read where its size can
be judged from the first batch, and only the buckets of two documents or more come
back, renumbered as the items of :class:`_Items`.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

from velmora_dedup._native import band_keys
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines.local.corpus import CHUNK, _Corpus, _threads
from velmora_dedup.io.progress import Progress
from velmora_dedup.store.band_runs import BandRuns, compact_keys, saved_bands, shared_rows, spill
from velmora_dedup.store.saved import SavedIndex

# From here on the band rows are sorted on disk, with --local-index auto: the disk
# index was the faster already at 100,000 documents (1.07 against 1.23 s; its visits
# run over the documents with a candidate only), and below that neither costs much.
DISK_FROM_ITEMS = 100_000
LOOP_WRITE_BUFFER = 1 << 14  # per part file of band rows written while reading


def _on_disk(options: RunOptions, m: int, n_saved: int) -> bool:
    mode = options.local.index
    if mode == "auto":
        return m + n_saved >= DISK_FROM_ITEMS
    return mode == "disk"


def _keeps_candidates(options: RunOptions) -> bool:
    """Whether the run writes ``candidates.parquet``: a run with outputs, whose pairs
    are sketch estimates (exact Jaccard is not one of a sketch's, so identical sketches
    are no copies there) and without a saved corpus (whose candidates a new run
    against it would need again)."""
    return (
        options.output.output_dir is not None
        and options.dedup.confirm == "estimate"
        and not options.output.against
    )


class _LoopBands:
    """The disk index's band rows, written while the corpus is read.

    Keyed from the sketches in memory, on the batches' threads, they spare the
    index a second pass over the sketch file. Whether the run takes the disk
    index, and how many parts its rows need, depend on the number of documents,
    known only at the end: both are judged from the first batch, by its input
    bytes per document against the size of the input files. Where that cannot
    be judged (inputs without a size, documents held in memory), or the corpus
    is expected to take the in-memory index, the rows are written after the
    read, as before; where the judgement was wrong (the index is the in-memory
    one after all, or item numbers outgrow the rows), the rows are dropped and
    the run goes on as if they had never been written.
    """

    def __init__(
        self, options: RunOptions, size: tuple[int, bool] | None, n_saved: int, choice, work: str
    ):
        self.bands, self.slots = choice.bands, choice.slots
        # a key of each whole sketch too, for the candidates kept (see _disk_items)
        self.whole = _keeps_candidates(options)
        self.runs: BandRuns | None = None
        self._whole_path = os.path.join(work, "whole.u64")
        self._whole_file = None
        self._options, self._n_saved, self._work = options, n_saved, work
        # (0: not to be judged; see _input_bytes)
        self._input_bytes = size[0] if size is not None and size[1] else 0
        self._limit = 0

    def start(self, batch) -> bool:
        """Whether the run's rows are written from this ``batch`` on, the first with
        documents (asked of each batch until one has some)."""
        if self._options.local.index == "memory" or not self._input_bytes or not batch.text_bytes:
            return False
        expected = self._input_bytes * len(batch) // batch.text_bytes
        if expected + self._n_saved < DISK_FROM_ITEMS:
            return False
        # Parts sized for a quarter more documents than expected: parts a little
        # small cost a few more files, parts too large more memory while they are
        # sorted. The free space is checked for the rows expected. Each part file's
        # buffer is small, as they are held while the corpus is read: a batch adds
        # a few kilobytes to each.
        self.runs = BandRuns(
            self._work,
            self.bands,
            expected + expected // 4,
            need_items=expected,
            buffer=LOOP_WRITE_BUFFER,
        )
        self._limit = 2**32 if self.runs.dtype["item"] == np.uint32 else 2**63
        if self.whole:
            self._whole_file = open(self._whole_path, "wb", buffering=LOOP_WRITE_BUFFER)
        return True

    def split(self, keys: np.ndarray):
        """:meth:`BandRuns.split` of a batch's band ``keys``, made on the batch's thread
        before its rows are numbered (None: nothing to split)."""
        runs = self.runs
        return runs.split(keys) if runs is not None else None

    def add(self, first: int, keys: np.ndarray, whole: np.ndarray | None, split=None) -> None:
        """The rows of sketch rows ``first, first + 1, ...`` with their band ``keys``
        (``split``: :meth:`split` of them, or None), and the ``whole`` keys of their
        sketches."""
        if self.runs is None:
            return
        if first + len(keys) > self._limit:
            self.drop()  # (written after the read instead, with wider item numbers)
            return
        self.runs.add(np.arange(first, first + len(keys), dtype=np.int64), keys, split)
        if self._whole_file is not None:
            try:
                self._whole_file.write(np.ascontiguousarray(whole).data)
            except OSError as error:
                raise self.runs.write_error(error) from None

    def take(self) -> tuple[BandRuns | None, str | None]:
        """The rows written, for the disk index, and the file of whole keys (None:
        none were written)."""
        runs, self.runs = self.runs, None
        whole = None
        if self._whole_file is not None:
            self._whole_file.close()
            self._whole_file = None
            whole = self._whole_path if runs is not None else None
        return runs, whole

    def drop(self) -> None:
        if self.runs is not None:
            self.runs.remove()
            self.runs = None
        if self._whole_file is not None:
            self._whole_file.close()
            self._whole_file = None
        if os.path.exists(self._whole_path):
            os.remove(self._whole_path)


@dataclass
class _Items:
    """What the visits number their items by: this run's sketch rows ``0..m-1``, then the
    saved corpus from ``m`` on, or (on disk) only the ``members`` of shared buckets,
    ``n_new`` of them this run's; :meth:`up` gives back the former numbers."""

    keys: np.ndarray  # (bands, items) band keys, or bucket numbers on disk
    n_new: int
    m: int  # this run's sketch rows
    members: np.ndarray | None = None
    whole: np.ndarray | None = None  # a key of each new item's whole sketch, when asked

    def up(self, items: np.ndarray) -> np.ndarray:
        return items if self.members is None else self.members[items]


def _disk_items(
    corpus: _Corpus,
    saved: SavedIndex | None,
    bands: int,
    slots: int,
    work: str,
    options: RunOptions,
    whole: bool = False,
    runs: BandRuns | None = None,
    whole_path: str | None = None,
) -> _Items:
    """The items of shared buckets, from band rows sorted in the work directory:
    ``runs`` when they were written while the corpus was read, else written now.
    With ``whole``, the whole-sketch keys of the new items too: read from
    ``whole_path`` when it was written with the rows, else from their sketches."""
    m = corpus.store.count
    written = runs is not None
    if runs is None:
        runs = BandRuns(work, bands, m)
    try:
        if written:
            runs.finish()
        else:
            with Progress(options.output.progress, "band rows", total=m) as bar:
                spill(corpus.store.chunks(CHUNK), runs, slots, bar.update)
        sorted_saved = saved_bands(saved, bands, slots, work) if saved is not None else None
        shared = shared_rows(runs, sorted_saved, m, threads=_threads(options))
    finally:
        runs.remove()
    members, keys = compact_keys(shared, m)
    del shared
    n_new = int(np.searchsorted(members, m))
    whole_keys = None
    if whole and whole_path is not None:
        whole_keys = _keys_of(whole_path, members[:n_new])
    elif whole:
        whole_keys = np.empty(n_new, dtype=np.uint64)
        for start in range(0, n_new, CHUNK):
            rows = corpus.store.gather(members[start : min(start + CHUNK, n_new)])
            whole_keys[start : start + len(rows)] = band_keys(rows, 1)[:, 0]
    return _Items(keys, n_new, m, members, whole_keys)


WHOLE_CHUNK = 1 << 20  # whole keys read at a time (8 MiB)


def _keys_of(path: str, rows: np.ndarray) -> np.ndarray:
    """The uint64 keys of ascending row numbers from a file of one key per row, read
    in order a chunk at a time: a pass over 8 bytes a row, not a read per row."""
    out = np.empty(len(rows), dtype=np.uint64)
    at = 0
    with open(path, "rb") as f:
        for start in range(0, int(rows[-1]) + 1 if len(rows) else 0, WHOLE_CHUNK):
            chunk = np.fromfile(f, dtype=np.uint64, count=WHOLE_CHUNK)
            end = int(np.searchsorted(rows, start + len(chunk)))
            out[at:end] = chunk[rows[at:end] - start]
            at = end
    if at != len(rows):
        raise OSError(f"{path} is shorter than the {int(rows[-1]) + 1} keys written")
    return out


def _band_keys(
    corpus: _Corpus, saved: SavedIndex | None, bands: int, slots: int, whole: bool = False
) -> tuple[np.ndarray, np.ndarray | None]:
    """``(keys, whole)``: ``(bands, items)`` band keys of the first ``slots`` slots of
    each sketch, this run's sketch rows first, then the saved corpus (keyed with this
    run's banding); with ``whole``, also a key of each of this run's whole sketches
    (read in the same pass)."""
    n_saved = len(saved) if saved is not None else 0
    m = corpus.store.count
    keys = np.empty((bands, m + n_saved), dtype=np.uint64)
    whole_keys = np.empty(m, dtype=np.uint64) if whole else None
    for start, rows in corpus.store.chunks(CHUNK):
        keys[:, start : start + len(rows)] = band_keys(rows[:, :slots], bands).T
        if whole_keys is not None:
            whole_keys[start : start + len(rows)] = band_keys(rows, 1)[:, 0]
    for start, rows in saved.chunks(CHUNK) if saved is not None else ():
        rows = np.ascontiguousarray(rows[:, :slots])
        keys[:, m + start : m + start + len(rows)] = band_keys(rows, bands).T
    return keys, whole_keys

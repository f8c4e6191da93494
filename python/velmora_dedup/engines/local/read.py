"""Reading and sketching, the local engine's first stage.

Documents are read a batch at a time, the next batch by a thread while one is
sketched, and sketches go to a file in the work directory; ids and input positions
are held in memory or, for large inputs, spilled to the work directory too. With
the exact pass, each batch's texts are hashed and looked up before sketching, and
only the first copy of each text is sketched.
"""

from __future__ import annotations

import itertools
import os
import threading
from collections import deque
from concurrent.futures import Future
from contextlib import closing, nullcontext
from dataclasses import dataclass, replace
from functools import partial

import numpy as np
import pyarrow as pa

from velmora_dedup._native import band_keys
from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide import pipeline
from velmora_dedup.decide.representatives import keep_key
from velmora_dedup.engines.local.corpus import (
    _batch_pool,
    _Corpus,
    _documents,
    _Flags,
    _threads,
)
from velmora_dedup.engines.local.exact import _exact_survivors, _ExactPass, _Lookup
from velmora_dedup.engines.local.index import _LoopBands
from velmora_dedup.io.base import Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.progress import ReadProgress
from velmora_dedup.results.resources import batch_heap, give_back_freed_memory
from velmora_dedup.results.stages import StageTimer
from velmora_dedup.store.work import DocFile, SketchStore, prefetched
from velmora_dedup.text.sketch import text_hashes, word_counts

TRIM_EVERY = 32  # batches read between two returns of freed heap pages to the system
# Documents' ids and positions go to disk when the inputs are this large (their
# count is not known before they are read).
SPILL_FROM_BYTES = 1 << 30


def _input_bytes(sources: list[Source]) -> tuple[int, bool]:
    """``(bytes, known)``: the size of the input files, and whether every one has one
    (a remote or vanished file has none here)."""
    total, known = 0, True
    for source in sources:
        try:
            total += os.path.getsize(source.path)
        except OSError:
            known = False
    return total, known


def _spills(options: RunOptions, size: tuple[int, bool] | None) -> bool:
    """Whether ids and positions go to the work directory as they are read; ``size``
    is :func:`_input_bytes` of the inputs, None for documents held in memory."""
    mode = options.local.index
    if mode != "auto" or size is None:
        return mode == "disk"
    # a file without a size here is sized by its documents instead
    return size[0] >= SPILL_FROM_BYTES


def _read_and_sketch(
    sources: list[Source],
    options: RunOptions,
    problems: Problems,
    work: str,
    timer: StageTimer,
    documents=None,
    spill: bool = False,
    bands: _LoopBands | None = None,
) -> _Corpus:
    workers = _threads(options)
    store = SketchStore(work, options.dedup.num_perm, threads=workers)
    ids, source, position, sketch_doc = [], [], [], []
    short = _Flags()
    missing, score = [], []
    # On disk, a document's id and where it came from go to the work directory
    # as they are read, and come back a batch at a time when the outputs are written.
    spilled = DocFile(work) if spill else None
    rule = options.dedup.keep
    count = nbytes = 0
    exact = _ExactPass(workers) if options.dedup.exact else None
    with (
        timer("read + sketch"),
        batch_heap(),
        ReadProgress(options.output.progress, "read + sketch", sources) as bar,
        closing(store),
        closing(spilled) if spilled is not None else nullcontext(),
        _batch_pool(workers) as pool,
    ):
        batches = _documents(sources, options, problems, documents)
        if workers > 1:
            batches = prefetched(batches)
        rows = _InOrder(partial(_write_rows, store, bands))
        work = _sketched(batches, pool, options.dedup, exact, short, workers + 1, bands, rows)
        for batch, too_short, sketched, words in work:
            if spilled is None:
                ids.append(batch.ids)
                source.append(batch.source)
                position.append(batch.position)
            else:
                spilled.append(batch.ids, batch.source, batch.position)
            short.append(too_short)
            sketch_doc.append(_narrow(count + sketched, count + len(batch)))
            if rule != "first":  # first: input order, nothing to hold per document
                values = batch.keep_value if rule == "field" else None
                m, sc = keep_key(len(batch), rule, words, values)
                missing.append(m)
                score.append(sc)
            count += len(batch)
            nbytes += batch.text_bytes
            bar.batch(batch)
        rows.finish()

    # the exact pass's hashes go before the per-batch parts are joined
    copies = exact.copies() if exact is not None else None
    del exact

    def cat(parts, dtype):
        return np.concatenate(parts) if parts else np.empty(0, dtype=dtype)

    if spilled is not None:
        spilled.finish()
    corpus = _Corpus(
        store,
        _joined(ids) if spilled is None else spilled.ids,
        cat(source, np.int32) if spilled is None else spilled.source,
        cat(position, np.int64) if spilled is None else spilled.position,
        short.array(),
        _narrow(cat(sketch_doc, np.int64), count),
        sources,
        nbytes,
        cat(missing, bool) if rule != "first" else None,
        cat(score, np.float64) if rule != "first" else None,
        documents=documents,
    )
    if copies is not None:
        corpus.exact_copies, corpus.exact_survivor = _exact_survivors(corpus, *copies)
    return corpus


def _joined(ids: list[pa.Array]) -> pa.ChunkedArray:
    """The batches' ids as one chunk: a take from a few hundred chunks (the outputs'
    id lookups) cost ten times one from a single array. Ids too large for one
    string array's offsets stay in their chunks."""
    if ids and sum(a.nbytes for a in ids) < 1 << 30:
        return pa.chunked_array([pa.concat_arrays(ids)], type=pa.string())
    return pa.chunked_array(ids, type=pa.string())


# ---- the batches' work, on every core --------------------------------------------
#
# A batch's hashing, sketching and word counts are native calls that hold no lock:
# batches are handed to a pool of threads, one call on one thread each, so that a
# worker's batch overlaps with the next one's and with the Python steps between
# them (the exact pass's lookups, appending the rows), which the main thread takes
# in input order. Splitting each call over the threads instead left cores idle
# between the calls: on two cores, a million documents were read and sketched in
# 8.2 s that way (their band rows then written in a pass of their own), in 7.1 to
# 7.5 s this way, band rows included.


@dataclass
class _Job:
    batch: object  # its DocBatch
    first: int  # the number of its first document
    hashes: Future | None  # the exact pass's text hashes
    words: Future | None  # word counts, for --keep longest
    lookup: _Lookup | None = None
    sketch: Future | None = None


def _sketched(
    batches,
    pool,
    dedup: pipeline.DedupOptions,
    exact,
    short: _Flags,
    ahead: int,
    bands: _LoopBands | None = None,
    rows: _InOrder | None = None,
):
    """``(batch, too_short, sketched, words)`` of each batch, in order: the batch
    positions ``sketched`` of its documents sketched and its word counts (None
    unless ``--keep longest``). Each batch's sketch rows, and their band rows
    when ``bands`` takes them, go to ``rows`` from the thread that made them
    (see :func:`_sketch_new`), in input order.

    Up to ``ahead`` batches are hashed and as many sketched ahead of the one handed
    out. ``short`` holds the too-short flags of the batches handed out before: a
    copy of an earlier document is too short when that one is.
    """
    one = replace(dedup, threads=1)
    banding = (0, 0, False)  # (bands, slots, whole) to key the rows on; bands 0: none
    hashing: deque[_Job] = deque()
    sketching: deque[_Job] = deque()

    def lookup(job: _Job) -> None:
        new_docs = None
        if exact is not None:
            # in input order: a text is new when no batch before it holds it
            job.lookup = exact.lookup(job.hashes.result(), job.first)
            new_docs = job.lookup.new_docs
        job.sketch = pool.submit(
            _sketch_new, job.batch.texts, new_docs, one, *banding, bands, rows, next(numbers)
        )
        sketching.append(job)

    def finished(job: _Job):
        too_short = job.sketch.result()
        if exact is None:
            sketched = np.flatnonzero(~too_short)
        else:
            too_short, sketched = exact.finish(job.lookup, too_short, short)
        words = job.words.result() if job.words is not None else None
        return job.batch, too_short, sketched, words

    numbers = itertools.count()  # of the batches handed to the workers, in order
    count = 0
    try:
        for batch in batches:
            if count == 0 and bands is not None and bands.start(batch):
                banding = (bands.bands, bands.slots, bands.whole)
            texts = batch.texts
            hashes = words = None
            if exact is not None:
                hashes = pool.submit(_hashes, texts, dedup.shingle)
            if dedup.keep == "longest":
                words = pool.submit(_word_counts, texts)
            hashing.append(_Job(batch, count, hashes, words))
            count += len(batch)
            while hashing and (
                hashing[0].hashes is None or hashing[0].hashes.done() or len(hashing) > ahead
            ):
                lookup(hashing.popleft())
            while sketching and (sketching[0].sketch.done() or len(sketching) > ahead):
                yield finished(sketching.popleft())
        while hashing:
            lookup(hashing.popleft())
        while sketching:
            yield finished(sketching.popleft())
    finally:
        # a read-ahead thread stops now, not when the batches are collected
        close = getattr(batches, "close", None)
        if close is not None:
            close()


def _hashes(texts, shingle: str) -> np.ndarray:
    return text_hashes(texts, shingle=shingle, num_threads=1)


def _word_counts(texts) -> np.ndarray:
    return word_counts(texts, shingle="word", num_threads=1)


def _sketch_new(
    texts,
    new_docs: np.ndarray | None,
    dedup: pipeline.DedupOptions,
    bands: int,
    slots: int,
    whole: bool,
    loop: _LoopBands | None = None,
    rows: _InOrder | None = None,
    number: int = 0,
):
    """The too-short flags of the batch positions ``new_docs`` (ascending; None: all)
    of ``texts``, whose sketches go to ``rows`` as batch ``number``: with the
    ``(rows, bands)`` band keys of their first ``slots`` slots (split into parts by
    ``loop``) and, with ``whole``, a key of each whole sketch, when ``bands`` is
    not 0. Done on a worker: the main thread only hands batches out."""
    n = len(texts)
    if new_docs is None or len(new_docs) == n:
        sub = texts  # (the usual batch: nothing to take)
    elif isinstance(texts, list):
        sub = [texts[i] for i in new_docs.tolist()]
    else:
        # (a filter copies runs of the batch: twice as fast as a take here)
        wanted = np.zeros(n, dtype=bool)
        wanted[new_docs] = True
        sub = texts.filter(pa.array(wanted))
    sketches, too_short = pipeline.sketch_documents(sub, dedup)
    keys = None
    if bands:
        band = band_keys(np.ascontiguousarray(sketches[:, :slots]), bands)
        keys = (band, band_keys(sketches, 1)[:, 0] if whole else None, loop.split(band))
    if rows is not None:
        rows.put(number, (number, sketches, keys))
    return too_short


def _write_rows(store: SketchStore, bands: _LoopBands | None, number: int, sketches, keys):
    """Batch ``number``'s sketches appended to ``store``, and its band rows (``keys``:
    None, or as :func:`_sketch_new` makes them) to ``bands``, numbered from the rows
    before."""
    if keys is not None:
        bands.add(store.count, *keys)
    store.append(sketches)
    if number % TRIM_EVERY == TRIM_EVERY - 1:
        # The batches' arrays come and go between the small ones kept per batch,
        # which pin the heap: its free pages go back now and then (from the thread
        # writing, as any thread may).
        give_back_freed_memory()


class _InOrder:
    """Batches' results written in their order by the threads that made them.

    A worker puts its batch's result and, unless another thread is writing,
    writes every result that is next in order; so the sketch file and band rows
    grow in input order (the row numbers of one thread) while no thread waits
    for another. A failed write is raised to the batch being put then, to every
    later one, and by :meth:`finish`; nothing is written after it.
    """

    def __init__(self, write) -> None:
        self._write = write
        self._ready: dict[int, tuple] = {}
        self._next = 0
        self._lock = threading.Lock()  # guards _ready
        self._writing = threading.Lock()  # held by the thread writing
        self._error: BaseException | None = None

    def put(self, number: int, result: tuple) -> None:
        with self._lock:
            self._ready[number] = result
        self._drain(blocking=False)
        if self._error is not None:
            raise self._error

    def finish(self) -> None:
        """Every result put written (each was put before its batch was handed out)."""
        self._drain(blocking=True)
        if self._error is not None:
            raise self._error
        assert not self._ready, "a batch's rows were not written"

    def _drain(self, blocking: bool) -> None:
        while self._writing.acquire(blocking=blocking):
            try:
                while True:
                    with self._lock:
                        result = self._ready.pop(self._next, None)
                    if result is None:
                        break
                    self._next += 1
                    if self._error is None:
                        try:
                            self._write(*result)
                        except BaseException as error:  # raised to the batches' owners
                            self._error = error
            finally:
                self._writing.release()
            # a result put while the lock was released was left to this thread
            with self._lock:
                if self._next not in self._ready:
                    return


def _narrow(numbers: np.ndarray, count: int) -> np.ndarray:
    """Document numbers as uint32 while every one fits: 4 bytes a row saved."""
    return numbers.astype(np.uint32) if count < 2**32 else numbers

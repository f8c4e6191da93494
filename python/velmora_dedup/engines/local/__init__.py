"""The local engine: every stage of :mod:`velmora_dedup.decide.pipeline` on this machine, streamed.

Memory grows with the number of documents, not with their text: documents are
read and sketched a batch at a time (the next batch read by a thread while
one is sketched), and sketches go to a file in the work directory.

Candidates are the documents sharing a band key. The band index is built in
memory (every key of every band, sorted a band at a time) or, for large
corpora, on disk (:mod:`velmora_dedup.store.band_runs`: each band's rows
sorted in parts in the work directory, with only the buckets of two documents
or more coming back). Either way each ``(band, key)`` bucket is a run of a
sorted order; its first member is compared with the others, and only members
unlike it with the rest (:mod:`velmora_dedup.decide.buckets`). That gives the
clusters of comparing every pair in a bucket, with work and memory linear in
a bucket's size: 1,000,000 copies of one document cost 999,999 comparisons,
not half a million million.

On disk, what stays in memory per document is a sketch-row number (4 bytes),
a too-short flag and a keep flag; while reading, the exact pass's 16 bytes per
distinct text; the answer is held per removed document, and ids and input
positions are in the work directory until the outputs are written. In memory,
add 8 bytes per band key and the sorts of a band. The 1,024-byte sketch (t =
128) stays in the work file; passes over it read 16,384 rows (16 MiB) at a
time, and comparisons gather 16,384 pairs at a time.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
from collections import deque
from collections.abc import Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import closing, contextmanager, nullcontext
from dataclasses import dataclass, field, replace

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from tqdm import tqdm

from velmora_dedup._native import band_keys, pair_similarity
from velmora_dedup.decide import pipeline
from velmora_dedup.decide.buckets import linked_pairs
from velmora_dedup.decide.candidates import (
    BUCKET_SCHEMA,
    CANDIDATE_BUCKETS,
    CANDIDATE_SCHEMA,
    CANDIDATES_FORMAT,
    FORMAT_KEY,
    bounded_candidates,
    copy_heads,
    floor_of,
)
from velmora_dedup.decide.representatives import (
    bucket_rows,
    copies_of_removed,
    keep_key,
    order_by_key,
    representatives,
)
from velmora_dedup.errors import RunError, SavedIndexError
from velmora_dedup.io.fingerprints import RECORD as INPUT_RECORD
from velmora_dedup.io.fingerprints import InputRecorder
from velmora_dedup.io.locks import RunMark, remove_stale
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import Source, read_batches
from velmora_dedup.io.writers import (
    CANDIDATES,
    KEEP_KEYS,
    InputChangedError,
    snapshot_sources,
    staging,
    write_deduplicated,
    write_table,
)
from velmora_dedup.results import tables
from velmora_dedup.results.clusters import (
    cluster_report,
    kept_first,
    largest_first,
    pair_batches,
)
from velmora_dedup.results.run import (
    SHOWN_IDS,
    ClusterReport,
    RunOptions,
    RunResult,
    StageTimer,
    batch_heap,
    cluster_batch,
    give_back_freed_memory,
    open_inputs,
    peak_rss_mb,
    source_columns,
    stage_table,
    usable_cores,
)
from velmora_dedup.results.summary import run_summary
from velmora_dedup.store.band_runs import BandRuns, compact_keys, saved_bands, shared_rows, spill
from velmora_dedup.store.saved_index import (
    LazyIds,
    SavedIndex,
    check_save_target,
    load_index,
    save_index,
)
from velmora_dedup.store.work import DocFile, SketchStore, exact_jaccard, prefetched, shingle_set
from velmora_dedup.text.sketch import text_hashes, word_counts

# With --against, clusters.parquet says which saved document a new one duplicates:
# the cluster number stays a number of this run, as without a saved index.
SAVED_CLUSTER_SCHEMA = tables.SAVED_CLUSTER_SCHEMA

__all__ = ["RunOptions", "run"]

CHUNK = 16384  # sketch rows per index, query and confirmation step
OUTPUT_CHUNK = 65536  # rows per written record batch
TRIM_EVERY = 32  # batches read between two returns of freed heap pages to the system
WORK_PREFIX = "velmora-dedup-"


def _bar(options: RunOptions, **kwargs):
    # disable=None: bars only when stderr is a terminal
    return tqdm(
        file=sys.stderr, leave=False, disable=None if options.output.progress else True, **kwargs
    )


def run(options: RunOptions, documents=None, arrays: bool = True) -> RunResult:
    """Deduplicate ``options.inputs``; write the outputs when ``output_dir`` is set.

    ``arrays`` False leaves the per-document arrays of the result out (the
    command has them in its output files): spelt out for every document they
    would cost more than the run's own answer, held per removed document.

    ``documents`` replaces the inputs by documents held in memory: an object with
    ``sources`` (one :class:`Source` standing for them) and ``batches(read, problems)``
    (their :class:`DocBatch` es, in order, as often as asked), as
    :func:`velmora_dedup.deduplicate` passes them.
    """
    dedup = options.dedup
    timer = StageTimer()
    problems = Problems(strict=options.strict)
    choice = pipeline.band_choice(dedup)
    if options.output.save_index:
        check_save_target(options.output.save_index)  # before the work, not after it
    saved = _open_saved(options) if options.output.against else None
    n_saved = len(saved) if saved is not None else 0

    if documents is not None:
        sources = documents.sources
    else:
        sources = open_inputs(options.inputs, options.read, problems)

    # Work directories of runs that were killed (SIGKILL, power loss) could not remove
    # themselves; each is marked with its run's pid, and only dead runs' ones go.
    work_parent = options.local.work_dir or tempfile.gettempdir()
    remove_stale(work_parent, WORK_PREFIX)
    work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=options.local.work_dir)
    mark = None
    corpus = None
    try:
        mark = RunMark(work)
        with staging(options.output.output_dir) as stage:
            # Taken before the first read: a file changed at any time after this is
            # caught when its deduplicated copy is written.
            # What later re-reads of the inputs check them against (sizes and times
            # now, the hashes once they are read).
            recorder = InputRecorder(sources) if stage is not None and documents is None else None
            snapshots = None
            if options.output.write_deduplicated:
                # (the same looks: one request per file at a URL, not two)
                snapshots = recorder.snapshots() if recorder else snapshot_sources(sources)
            # (None: the documents are held in memory, or some input has no size here)
            size = _input_bytes(sources) if documents is None else None
            spill = _spills(options, size)
            early = _LoopBands(options, size, n_saved, choice, work)
            try:
                corpus = _read_and_sketch(
                    sources, options, problems, work, timer, documents, spill=spill, bands=early
                )
            except BaseException:
                early.drop()
                raise
            if recorder is not None:
                recorder.start()
            keep_candidates = _keeps_candidates(options)
            on_disk = _on_disk(options, corpus.store.count, n_saved)
            if not on_disk:
                early.drop()
            with timer("index"):
                if on_disk:
                    items = _disk_items(
                        corpus,
                        saved,
                        choice.bands,
                        choice.slots,
                        work,
                        options,
                        keep_candidates,
                        *early.take(),
                    )
                else:
                    keys, whole = _band_keys(
                        corpus, saved, choice.bands, choice.slots, whole=keep_candidates
                    )
                    items = _Items(keys, corpus.store.count, corpus.store.count, whole=whole)
                    del keys, whole
            decide = _representative if dedup.cluster == "representative" else _connected
            answer = decide(items, corpus, saved, options, timer)
            summary = _summary(corpus, problems, choice, answer, n_saved, options)
            summary["local_index"] = "disk" if on_disk else "memory"  # what auto chose
            candidates = None
            if keep_candidates:
                summary["candidates_floor"] = floor = floor_of(
                    dedup.threshold, options.output.candidates_above
                )
                with timer("keep candidates"):
                    candidates = _floor_candidates(
                        items, corpus, floor, options, timer, answer.rows
                    )
                summary["candidates_kept"] = len(candidates[0])
                bucket, _, docs, _ = candidates[4]
                summary["candidates_format"] = CANDIDATES_FORMAT
                # buckets kept as their members (candidate_buckets.parquet), and those members
                summary["candidates_large_buckets"] = int(bucket[-1]) + 1 if len(bucket) else 0
                summary["candidates_bucket_members"] = len(docs)
            del items
            largest = _largest(answer, corpus, saved, n_saved, options.output.top)
            if stage is not None:
                with timer("write"):
                    _write_outputs(
                        stage.dir,
                        corpus,
                        sources,
                        answer,
                        saved,
                        options,
                        snapshots,
                        candidates,
                        summary,
                    )
            # The index is saved before the outputs are committed: a failed or
            # interrupted save then leaves no summary saying the run went well.
            if options.output.save_index:
                with timer("save index"):
                    _save(options, corpus, saved, choice)
            if stage is not None:
                try:
                    if recorder is not None:
                        summary[INPUT_RECORD] = recorder.entries()
                    summary["stages"] = _stages(timer, corpus)
                    summary["peak_rss_mb"] = peak_rss_mb()
                    with open(stage.path("summary.json"), "w") as f:
                        json.dump(summary, f, indent=2)
                    stage.commit()
                except BaseException as error:
                    if options.output.save_index:
                        error.add_note(
                            f"the index was saved to {options.output.save_index}, "
                            "the outputs were not committed"
                        )
                    raise
        summary["stages"] = _stages(timer, corpus)
        summary["peak_rss_mb"] = peak_rss_mb()
        if not arrays:
            return RunResult(summary, largest)
        cluster, dup, similarity, saved_match = answer.part(0, corpus.count)
        return RunResult(
            summary,
            largest,
            cluster,
            answer.keep,
            corpus.too_short,
            (answer.ga, answer.gb, answer.sim),
            saved_match,
            dup,
            similarity,
        )
    except InputChangedError as error:
        raise RunError(str(error)) from None
    finally:
        if corpus is not None:
            corpus.store.close()
        if mark is not None:
            # A kept work directory loses its mark: it is the user's now, not stale.
            mark.release(remove=options.local.keep_work_dir)
        if options.local.keep_work_dir:
            print(f"work directory kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def _open_saved(options: RunOptions) -> SavedIndex:

    d = options.dedup
    try:
        # ids are read as needed and band rows found by search: the index is never
        # loaded whole
        return load_index(
            options.output.against,
            {"size": d.num_perm, "seed": d.seed, "shingle": d.shingle, "ngram": d.ngram},
            lazy=True,
        )
    except SavedIndexError as error:
        raise RunError(str(error)) from None


# ---- reading and sketching --------------------------------------------------------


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
    count = nbytes = batches_done = 0
    exact = _ExactPass() if options.dedup.exact else None
    with (
        timer("read + sketch"),
        batch_heap(),
        _bar(options, desc="read + sketch", unit="doc") as bar,
        closing(store),
        closing(spilled) if spilled is not None else nullcontext(),
        _batch_pool(workers) as pool,
    ):
        batches = _documents(sources, options, problems, documents)
        if workers > 1:
            batches = prefetched(batches)
        work = _sketched(batches, pool, options.dedup, exact, short, workers + 1, bands)
        for batch, sketches, too_short, sketched, words, keys in work:
            if keys is not None:
                bands.add(store.count, *keys)
            store.append(sketches)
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
            bar.update(len(batch))
            batches_done += 1
            if batches_done % TRIM_EVERY == 0:
                # The batches' arrays come and go between the small ones kept per
                # batch, which pin the heap: its free pages go back now and then.
                give_back_freed_memory()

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
):
    """``(batch, sketches, too_short, sketched, words, keys)`` of each batch, in
    order: the rows of its documents to sketch, their batch positions ``sketched``,
    its word counts (None unless ``--keep longest``) and the rows' ``(band keys,
    whole keys)`` (None unless ``bands`` takes them; see :func:`_sketch_new`).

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
        job.sketch = pool.submit(_sketch_new, job.batch.texts, new_docs, one, *banding)
        sketching.append(job)

    def finished(job: _Job):
        sketches, too_short, keys = job.sketch.result()
        if exact is None:
            sketched = np.flatnonzero(~too_short)
        else:
            too_short, sketched = exact.finish(job.lookup, too_short, short)
        words = job.words.result() if job.words is not None else None
        return job.batch, sketches, too_short, sketched, words, keys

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
):
    """``(sketches, too_short, keys)`` of the batch positions ``new_docs`` (ascending;
    None: all) of ``texts``: ``keys`` the ``(rows, bands)`` band keys of the sketches'
    first ``slots`` slots and, with ``whole``, a key of each whole sketch (else None);
    None when ``bands`` is 0."""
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
        keys = (
            band_keys(np.ascontiguousarray(sketches[:, :slots]), bands),
            band_keys(sketches, 1)[:, 0] if whole else None,
        )
    return sketches, too_short, keys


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


# ---- the exact-duplicate pass -----------------------------------------------------
#
# Documents whose normalised texts are equal have equal shingles, so equal sketches:
# one is sketched and indexed for the whole group, and every other copy is decided
# by the near-duplicate rule at its own place in keep order, with that sketch
# (_exact_representative, _copies_of_removed, _exact_connected). Too-short documents
# are never grouped: they stay kept.


LARGE_LEVELS = 4  # sorted levels of the exact pass's seen texts, besides the small one
SMALL_LEVEL = 1 << 16  # texts the small level takes at least before it is put aside


def _narrow(numbers: np.ndarray, count: int) -> np.ndarray:
    """Document numbers as uint32 while every one fits: 4 bytes a row saved."""
    return numbers.astype(np.uint32) if count < 2**32 else numbers


# The exact pass keeps 96 of the text hash's 128 bits: two distinct texts among a
# billion share them with a chance of about 6e-12, and each byte less is a byte less
# per distinct text while the corpus is read. They are held as two numeric arrays,
# the first 64 bits and the next 32, so that sorting and searching them is NumPy's
# fast integer code rather than a byte-string comparison per step (which took as
# long as sketching the corpus).


def _text_keys(hashes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """``(high, low)`` keys of ``(B, 2)`` uint64 text hashes: the first 64 bits and
    the 32 after them."""
    return np.ascontiguousarray(hashes[:, 0]), (hashes[:, 1] >> np.uint64(32)).astype(np.uint32)


def _unique_keys(high: np.ndarray, low: np.ndarray):
    """``(high, low, first, inverse)`` of a batch's keys: the distinct keys in key
    order, the batch position of each one's first occurrence, and each position's
    distinct key (as ``np.unique`` gives them)."""
    order = np.lexsort((low, high))  # stable: a group's first is its first occurrence
    h, lo = high[order], low[order]
    start = np.ones(len(order), dtype=bool)
    start[1:] = (h[1:] != h[:-1]) | (lo[1:] != lo[:-1])
    inverse = np.empty(len(order), dtype=np.intp)
    inverse[order] = np.cumsum(start) - 1
    return h[start], lo[start], order[start], inverse


def _key_positions(
    held_high: np.ndarray, held_low: np.ndarray, high: np.ndarray, low: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """``(at, found)`` of sorted keys in held sorted keys: where each one stands or
    would be inserted in key order, and whether it is held there."""
    n = len(held_high)
    at = np.searchsorted(held_high, high)
    inside = at < n
    same_high = np.zeros(len(high), dtype=bool)
    same_high[inside] = held_high[at[inside]] == high[inside]
    found = same_high.copy()
    found[same_high] = held_low[at[same_high]] == low[same_high]
    # A key whose first 64 bits a held key of another text shares: it stands among
    # the run of that high part by its low part. (Two distinct texts among ten
    # million do this with a chance of about 3e-6, so a loop is plenty.)
    for i in np.flatnonzero(same_high & ~found).tolist():
        k = int(at[i])
        while k < n and held_high[k] == high[i] and held_low[k] < low[i]:
            k += 1
        at[i] = k
        found[i] = k < n and held_high[k] == high[i] and held_low[k] == low[i]
    return at, found


@dataclass
class _Lookup:
    """A batch's texts against those seen before it."""

    first: int  # the number of the batch's first document
    owner: np.ndarray  # int64 per batch position: the first document of its text
    new_docs: np.ndarray  # batch positions of the first copies of new texts, ascending


class _ExactPass:
    """The text hashes seen so far in a run, and each copy's first copy.

    Seen hashes are sorted arrays (16 bytes per distinct text with the owner)
    rather than a dict of Python objects, several times larger: a small one
    takes each batch's new texts and, when it holds an eighth of the rest,
    becomes one of :data:`LARGE_LEVELS` large ones or is merged into the
    smallest of them. The run copies each entry a few times in all rather
    than once per batch, and a merge holds a second copy of one level only.
    Copies are kept as ``(document, first copy)`` pairs: most documents are none.

    A batch is looked up (:meth:`lookup`, in input order) before its new texts
    are sketched, and finished (:meth:`finish`) once they are: the lookup of the
    next batch needs only the first copies, not whether they were too short.
    """

    def __init__(self) -> None:
        self.small = _Seen()
        self.large: list[_Seen] = []
        self.copy_doc: list[np.ndarray] = []
        self.copy_owner: list[np.ndarray] = []

    def _find(self, high: np.ndarray, low: np.ndarray):
        """``(seen, owner)`` of sorted distinct keys."""
        seen = np.zeros(len(high), dtype=bool)
        owner = np.full(len(high), -1, dtype=np.int64)
        for level in (*self.large, self.small):
            at, hit = _key_positions(level.high, level.low, high, low)
            seen |= hit
            owner[hit] = level.owner[at[hit]].astype(np.int64)
        return seen, owner

    def lookup(self, hashes: np.ndarray, first: int) -> _Lookup:
        """The batch of text ``hashes`` whose first document is number ``first``
        looked up, and its new texts held from now on."""
        high, low = _text_keys(hashes)
        u_high, u_low, at, inverse = _unique_keys(high, low)
        seen, owner = self._find(u_high, u_low)
        new = ~seen
        owner[new] = first + at[new]
        small = self.small
        small.add(u_high[new], u_low[new], owner[new])
        held = sum(len(level.high) for level in self.large)
        if len(small.high) >= max(held // 8, SMALL_LEVEL):
            if len(self.large) < LARGE_LEVELS:
                self.large.append(small)
            else:
                # into the smallest large level: a merge copies that one, a quarter
                # of what is held or less, not all of it
                min(self.large, key=lambda level: len(level.high)).add(
                    small.high, small.low, small.owner
                )
            self.small = _Seen()
        return _Lookup(first, owner[inverse], np.sort(at[new]))

    def finish(self, lookup: _Lookup, new_short: np.ndarray, short: _Flags):
        """``(too_short, sketched)`` of a looked-up batch whose new texts were sketched
        with the too-short flags ``new_short``; ``short`` holds those of every
        document before the batch. Its copies are kept."""
        owner, first = lookup.owner, lookup.first
        n = len(owner)
        too_short = np.empty(n, dtype=bool)
        mine = owner >= first
        by_position = np.zeros(n, dtype=bool)
        by_position[lookup.new_docs] = new_short
        too_short[mine] = by_position[owner[mine] - first]
        too_short[~mine] = short[owner[~mine]]
        numbers = first + np.arange(n, dtype=np.int64)
        # a copy of a too-short text is too short itself: kept, never anyone's copy
        copy = (owner != numbers) & ~too_short
        self.copy_doc.append(numbers[copy])
        self.copy_owner.append(owner[copy])
        return too_short, lookup.new_docs[~new_short]

    def copies(self) -> tuple[np.ndarray, np.ndarray]:
        """``(documents, first copies)``: every copy, with the first in input order of its text."""
        if not self.copy_doc:
            return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)
        return np.concatenate(self.copy_doc), np.concatenate(self.copy_owner)


class _Seen:
    """Sorted distinct text keys, each with its first document."""

    def __init__(self) -> None:
        self.high = np.empty(0, dtype=np.uint64)
        self.low = np.empty(0, dtype=np.uint32)
        self.owner = np.empty(0, dtype=np.uint32)  # int64 from 2**32 documents on

    def add(self, high: np.ndarray, low: np.ndarray, owner: np.ndarray) -> None:
        """Keys (sorted, none held yet) added; one array at a time, so that a merge
        holds at most one array twice."""
        if len(owner) and self.owner.dtype == np.uint32 and owner.max() >= 2**32:
            self.owner = self.owner.astype(np.int64)
        owner = owner.astype(self.owner.dtype)
        put, _ = _key_positions(self.high, self.low, high, low)
        self.high = np.insert(self.high, put, high)
        self.low = np.insert(self.low, put, low)
        self.owner = np.insert(self.owner, put, owner)


def _exact_survivors(
    corpus: _Corpus, copies: np.ndarray, first: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """``(copies, survivors)`` from the ``copies`` and each one's ``first`` copy in input
    order: every member of a group but its survivor, ascending, and the survivor.

    Which copy survives is known only once every keep key is: the group's first
    in keep order. Its sketch is the first copy's (the same sketch), so the first
    copy's sketch row passes to it.
    """
    if not len(copies):
        return copies, first
    heads = np.unique(first)
    members = np.concatenate([heads, copies])
    group = np.concatenate([heads, first])
    survivor = members[pipeline.first_in_order(group, corpus.keep_rank(members))]
    # the heads' sketch rows now stand for their groups' survivors (sketch_doc is in
    # input order until then)
    rows = np.searchsorted(corpus.sketch_doc, heads)
    corpus.sketch_doc[rows] = survivor[: len(heads)]
    others = members != survivor
    members, survivor = members[others], survivor[others]
    order = np.argsort(members, kind="stable")
    return members[order], survivor[order]


def _exact_representative(
    corpus: _Corpus,
    docs: np.ndarray,
    dup: np.ndarray,
    similarity: np.ndarray,
    n_saved: int,
    later: tuple[np.ndarray, np.ndarray, np.ndarray],
):
    """The exact copies' answer by representative added to that of the removed ``docs``
    (ascending): ``(docs, dup, similarity, (ga, gb, sim))``, the last the copies' pairs.

    A copy of a kept survivor duplicates it at 1.0 (no kept document before the
    survivor is alike to it, and none after it that is alike was kept). The
    copies of removed survivors were decided each at its own place (``later``:
    those copies ascending, what each duplicates and at what similarity).
    """
    copies, head = corpus.exact_copies, corpus.exact_survivor
    if not len(copies):
        return docs, dup, similarity, (copies, copies, np.ones(0))
    copy_dup = n_saved + head
    copy_sim = np.ones(len(copies))
    mine, later_dup, later_sim = later
    if len(mine):
        at = np.searchsorted(copies, mine)
        copy_dup[at] = later_dup
        copy_sim[at] = later_sim
    every = np.concatenate([docs, copies])
    order = np.argsort(every, kind="stable")
    return (
        every[order],
        np.concatenate([dup, copy_dup])[order],
        np.concatenate([similarity, copy_sim])[order],
        (copy_dup, n_saved + copies, copy_sim),
    )


def _exact_pairs(corpus: _Corpus, n_saved: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Each exact copy's pair with its survivor (global numbers), similarity 1.0."""
    copies = corpus.exact_copies
    return n_saved + corpus.exact_survivor, n_saved + copies, np.ones(len(copies))


def _exact_connected(corpus: _Corpus, dup: np.ndarray, similarity: np.ndarray) -> None:
    """A copy removed for another than its survivor has the survivor's similarity to
    that document, when known: the texts are the same."""
    copies, head = corpus.exact_copies, corpus.exact_survivor
    same = (dup[copies] == dup[head]) & np.isnan(similarity[copies])
    similarity[copies[same]] = similarity[head[same]]


def _exact_count(corpus: _Corpus) -> int:
    """Exact copies: each one's pair is a candidate (found by its hash, not by a
    bucket) and is confirmed, so that confirmed pairs stay a part of the candidates."""
    return len(corpus.exact_copies)


def _merge_pairs(ga, gb, sim, extra) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Confirmed pairs with ``extra`` pairs added: smaller first, sorted, no repeats."""
    xa, xb, xs = extra
    if not len(xa):
        return ga, gb, sim
    a = np.concatenate([ga, np.minimum(xa, xb)])
    b = np.concatenate([gb, np.maximum(xa, xb)])
    s = np.concatenate([sim, xs])
    order = np.lexsort((b, a))
    a, b, s = a[order], b[order], s[order]
    first = np.r_[True, (a[1:] != a[:-1]) | (b[1:] != b[:-1])]
    return a[first], b[first], s[first]


# ---- candidates and confirmation ----------------------------------------------------

# From here on the band rows are sorted on disk, with --local-index auto: the disk
# index was the faster already at 100,000 documents (1.07 against 1.23 s; its visits
# run over the documents with a candidate only), and below that neither costs much.
DISK_FROM_ITEMS = 100_000
LOOP_WRITE_BUFFER = 1 << 14  # per part file of band rows written while reading
# Output files are written at once, on threads of their own, for corpora below this
# many documents (see _write_outputs).
WRITE_AT_ONCE_BELOW = 2_000_000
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


def _on_disk(options: RunOptions, m: int, n_saved: int) -> bool:
    mode = options.local.index
    if mode == "auto":
        return m + n_saved >= DISK_FROM_ITEMS
    return mode == "disk"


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

    def add(self, first: int, keys: np.ndarray, whole: np.ndarray | None) -> None:
        """The rows of sketch rows ``first, first + 1, ...`` with their band ``keys``,
        and the ``whole`` keys of their sketches."""
        if self.runs is None:
            return
        if first + len(keys) > self._limit:
            self.drop()  # (written after the read instead, with wider item numbers)
            return
        self.runs.add(np.arange(first, first + len(keys), dtype=np.int64), keys)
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
            with _bar(options, desc="band rows", total=m, unit="doc") as bar:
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


def _threads(options: RunOptions) -> int:
    return options.dedup.threads or usable_cores()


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


def _pair_estimates(
    a: np.ndarray, b: np.ndarray, corpus: _Corpus, saved: SavedIndex | None
) -> np.ndarray:
    """The sketches' similarity estimate of each pair of items ``(a[k], b[k])``.

    Each distinct sketch of a block is read once, and pairs are compared natively
    where they stand: the items of a block of pairs repeat (a bucket's first
    member is in each of its pairs), and gathering both sides in pair order
    copied every row twice more than reading it.
    """
    both = np.concatenate([np.asarray(a, dtype=np.int64), np.asarray(b, dtype=np.int64)])
    unique, inverse = np.unique(both, return_inverse=True)
    m = corpus.store.count
    cut = int(np.searchsorted(unique, m))  # this run's rows first, then saved ones
    rows = corpus.store.gather_unique(unique[:cut])
    if cut < len(unique):
        rows = np.concatenate([rows, saved.gather(unique[cut:] - m)])
    inverse = inverse.ravel()
    return pair_similarity(rows, inverse[: len(a)], inverse[len(a) :])


def _similarity(
    corpus: _Corpus,
    saved: SavedIndex | None,
    options: RunOptions,
    timer,
    stage: str | None = "confirm",
    items: _Items | None = None,
):
    """The similarity of pairs of items, timed as ``stage`` (None: not timed apart)."""
    sets: dict[int, set[str]] = {}  # shingle sets kept between exact comparisons

    def similarity(a: np.ndarray, b: np.ndarray) -> np.ndarray:
        if items is not None:
            a, b = items.up(a), items.up(b)
        with timer(stage) if stage else nullcontext():
            if options.dedup.confirm == "exact":
                return _exact(a, b, corpus, options, sets)
            return _pair_estimates(a, b, corpus, saved)

    return similarity


@contextmanager
def _without_confirm(timer: StageTimer, stage: str) -> Iterator[None]:
    """Time ``stage``, less the comparisons made within it (their own stage)."""
    before = timer.stages.get("confirm", 0.0)
    with timer(stage):
        yield
    timer.stages[stage] -= timer.stages.get("confirm", 0.0) - before


@dataclass
class _Answer:
    """Which documents are kept, and for each removed one, why.

    Only removed documents have an answer of their own: a kept one is its own
    cluster and duplicates nothing. So beside a keep flag per document the
    answer is held per removed document, a few percent of a corpus, and
    :meth:`part` spells it out for a range of documents when it is written.
    """

    keep: np.ndarray  # bool per document
    removed: np.ndarray  # int64: the removed documents, ascending
    # per removed document:
    cluster: np.ndarray  # its cluster's number: the kept document, or the first of the
    # documents that duplicate one saved document
    duplicate_of: np.ndarray  # global number of the kept document it duplicates
    similarity: np.ndarray  # of that pair; NaN when not compared
    saved_match: np.ndarray | None  # the saved document it duplicates, or -1; None: no saved
    ga: np.ndarray  # confirmed pairs: global numbers ga < gb, sorted
    gb: np.ndarray
    sim: np.ndarray
    candidates: int  # pairs compared
    labels: np.ndarray | None = None  # connected: global component labels
    rows: object = None  # representative: the shared buckets' rows, for keeping candidates

    def part(self, start: int, stop: int):
        """``(cluster, duplicate_of, similarity, saved_match)`` of documents
        ``start..stop-1``, every one."""
        n = stop - start
        cluster = np.arange(start, stop, dtype=np.int64)
        dup = np.full(n, -1, dtype=np.int64)
        similarity = np.full(n, np.nan)
        match = np.full(n, -1, dtype=np.int64)
        lo, hi = np.searchsorted(self.removed, [start, stop])
        at = self.removed[lo:hi] - start
        cluster[at] = self.cluster[lo:hi]
        dup[at] = self.duplicate_of[lo:hi]
        similarity[at] = self.similarity[lo:hi]
        if self.saved_match is not None:
            match[at] = self.saved_match[lo:hi]
        return cluster, dup, similarity, match

    def saved_of(self, docs: np.ndarray) -> np.ndarray:
        """The saved document each of ``docs`` duplicates, or -1."""
        if self.saved_match is None or not len(self.removed):
            return np.full(len(docs), -1, dtype=np.int64)
        at = np.minimum(np.searchsorted(self.removed, docs), len(self.removed) - 1)
        return np.where(self.removed[at] == docs, self.saved_match[at], -1)


def _sparse(keep, cluster, dup, similarity, saved_match, *rest, **named) -> _Answer:
    """An :class:`_Answer` from per-document arrays."""
    removed = np.flatnonzero(~keep)
    return _Answer(
        keep,
        removed,
        cluster[removed],
        dup[removed],
        similarity[removed],
        saved_match[removed] if saved_match is not None else None,
        *rest,
        **named,
    )


def _sorted_pairs(a, b, sim, corpus: _Corpus, n_saved: int):
    """Items to global numbers, smaller first, sorted."""
    ga, gb = (_global(x, corpus, n_saved) for x in (a, b))
    ga, gb = np.minimum(ga, gb), np.maximum(ga, gb)
    order = np.lexsort((gb, ga))
    return ga[order], gb[order], sim[order]


def _representative(
    items: _Items,
    corpus: _Corpus,
    saved: SavedIndex | None,
    options: RunOptions,
    timer: StageTimer,
) -> _Answer:
    """Removal by representative (:mod:`velmora_dedup.decide.representatives`)."""
    n, n_saved = corpus.count, len(saved) if saved is not None else 0
    keys = items.keys
    with _without_confirm(timer, "candidates"):
        rank = corpus.keep_rank(corpus.doc_of(items.up(np.arange(items.n_new))))
        rows = bucket_rows(keys, items.n_new, rank)
        rep = representatives(
            keys,
            items.n_new,
            rank,
            _similarity(corpus, saved, options, timer, items=items),
            options.dedup.threshold,
            saved_skip=_saved_copies(saved, items) if saved is not None else None,
            rows=rows,
        )
    with timer("cluster"):
        # held per removed document only (see _Answer)
        at = np.flatnonzero(rep.duplicate_of >= 0)
        docs = corpus.doc_of(items.up(at))
        dup = _global(items.up(rep.duplicate_of[at]), corpus, n_saved)
        similarity = rep.similarity[at]
        order = np.argsort(docs, kind="stable")
        docs, dup, similarity, at = docs[order], dup[order], similarity[order], at[order]
        del order
    with _without_confirm(timer, "cluster"):
        later = _copies_of_removed(
            items, corpus, rep, rows, (docs, at, n_saved), rank, options, timer
        )
        compared_copies = later[3]
    with timer("cluster"):
        del at
        docs, dup, similarity, copy_pairs = _exact_representative(
            corpus, docs, dup, similarity, n_saved, later[:3]
        )
        saved_match = np.where(dup < n_saved, dup, -1) if n_saved else None
        cluster = np.where(dup >= n_saved, dup - n_saved, docs)
        # the duplicates of one saved document: a cluster numbered by its first of them
        at = np.flatnonzero(saved_match >= 0) if n_saved else []
        if len(at):
            _, first, inverse = np.unique(saved_match[at], return_index=True, return_inverse=True)
            cluster[at] = docs[at][first][inverse]
        keep = np.ones(n, dtype=bool)
        keep[docs] = False
        pa_, pb_, ps_ = rep.pairs
        ga, gb, sim = _merge_pairs(
            *_sorted_pairs(items.up(pa_), items.up(pb_), ps_, corpus, n_saved), copy_pairs
        )
    compared = rep.compared + _exact_count(corpus) + compared_copies
    return _Answer(
        keep, docs, cluster, dup, similarity, saved_match, ga, gb, sim, compared, rows=rows
    )


def _copies_of_removed(items, corpus, rep, rows, removed_docs, rank, options, timer):
    """``(copies, duplicate_of, similarity, compared)`` of the exact copies whose survivor
    the visit removed (``removed_docs``: the removed documents, ascending, their items
    and the saved corpus's size):
    each decided at its own place in keep order, with its survivor's sketch
    (:func:`velmora_dedup.decide.representatives.copies_of_removed`). Global numbers."""
    docs, at, n_saved = removed_docs
    copies, head = corpus.exact_copies, corpus.exact_survivor
    none = (np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0), 0)
    if not len(copies) or not len(docs):
        return none
    pos = np.minimum(np.searchsorted(docs, head), len(docs) - 1)
    removed = docs[pos] == head
    if not removed.any():
        return none
    mine, pos = copies[removed], pos[removed]
    # each copy's place among the visit's new items: a keep order of them and the copies
    item_docs = corpus.doc_of(items.up(np.arange(items.n_new)))
    joint = corpus.keep_rank(np.concatenate([item_docs, mine]))[items.n_new :]
    among = np.empty(len(mine), dtype=np.int64)
    among[np.argsort(joint, kind="stable")] = np.arange(len(mine), dtype=np.int64)
    dup, sim, compared = copies_of_removed(
        rows,
        rank,
        rep,
        at[pos],
        joint - among,
        _similarity(corpus, None, options, timer, items=items),
        options.dedup.threshold,
    )
    return mine, _global(items.up(dup), corpus, n_saved), sim, compared


def _connected(
    items: _Items,
    corpus: _Corpus,
    saved: SavedIndex | None,
    options: RunOptions,
    timer: StageTimer,
) -> _Answer:
    """Components of confirmed pairs, each keeping its first document in keep order.

    Each bucket's first new member is compared with the others, and a member
    unlike it with the rest of the bucket (:func:`velmora_dedup.decide.buckets.linked_pairs`):
    the clusters of comparing every pair that shares a bucket, in memory linear
    in the buckets' sizes.
    """
    n, n_saved = corpus.count, len(saved) if saved is not None else 0
    with _without_confirm(timer, "candidates"):
        a, b, sim, compared = linked_pairs(
            items.keys,
            items.n_new,
            _similarity(corpus, saved, options, timer, items=items),
            options.dedup.threshold,
        )
        a, b = items.up(a), items.up(b)
    with timer("cluster"):
        # global numbers: the saved corpus first, then this run's documents in order
        ga, gb, sim = _sorted_pairs(a, b, sim, corpus, n_saved)
        ga, gb, sim = _merge_pairs(ga, gb, sim, _exact_pairs(corpus, n_saved))
        labels = pipeline.cluster_labels(n_saved + n, ga, gb)
        mine = labels[n_saved:]
        # a component holding a saved document keeps that one, and none of this run
        saved_match = np.where(mine < n_saved, mine, -1).astype(np.int64)
        numbers = np.arange(n, dtype=np.int64)
        cluster = pipeline.first_in_order(mine, corpus.keep_rank(numbers))
        keep = (cluster == numbers) & (saved_match < 0)
        dup = np.where(keep, -1, np.where(saved_match >= 0, saved_match, n_saved + cluster))
        similarity = np.full(n, np.nan)
        for x, y in ((ga, gb), (gb, ga)):  # y the document, x the one it duplicates
            new = y >= n_saved
            docs = y[new] - n_saved
            hit = dup[docs] == x[new]
            similarity[docs[hit]] = sim[new][hit]
        _exact_connected(corpus, dup, similarity)
    compared += _exact_count(corpus)
    return _sparse(
        keep,
        cluster,
        dup,
        similarity,
        saved_match if n_saved else None,
        ga,
        gb,
        sim,
        compared,
        labels,
    )


def _saved_copies(saved: SavedIndex, items: _Items) -> np.ndarray:
    """Saved items whose sketch is an earlier saved item's: grouped by a key of the
    whole sketch, then checked slot by slot, as keys can collide.

    Only the visit's saved items are looked at: an item with the sketch of an
    earlier one shares every bucket with it, so both are among them or neither.
    """
    number = items.up(np.arange(items.n_new, items.keys.shape[1])) - items.m
    n = len(number)
    whole = np.empty(n, dtype=np.uint64)
    for start in range(0, n, CHUNK):
        rows = np.ascontiguousarray(saved.gather(number[start : start + CHUNK]))
        whole[start : start + len(rows)] = band_keys(rows, 1)[:, 0]
    order = np.argsort(whole, kind="stable")
    w = whole[order]
    head = np.r_[True, w[1:] != w[:-1]] if n else np.empty(0, bool)
    first = order[np.flatnonzero(head)[np.cumsum(head) - 1]]
    later = order[~head]
    copy = np.zeros(n, dtype=bool)
    for start in range(0, len(later), CHUNK):
        at = later[start : start + CHUNK]
        of = first[~head][start : start + CHUNK]
        same = (saved.gather(number[at]) == saved.gather(number[of])).all(1)
        copy[at[same]] = True
    return copy


def _exact(
    rows_a: np.ndarray,
    rows_b: np.ndarray,
    corpus: _Corpus,
    options: RunOptions,
    sets: dict[int, set[str]],
) -> np.ndarray:
    """Exact Jaccard of the shingle sets, re-reading only the documents involved.

    ``sets`` holds the shingle sets already read (by document number); the
    inputs are read again only for documents missing from it.
    """
    docs_a, docs_b = corpus.doc_of(rows_a), corpus.doc_of(rows_b)
    needed = np.zeros(corpus.count, dtype=bool)
    needed[docs_a] = needed[docs_b] = True
    if sets:
        needed[np.fromiter(sets, dtype=np.int64, count=len(sets))] = False
    count = 0
    with _bar(options, desc="re-shingle", total=int(needed.sum()), unit="doc") as bar:
        for batch in (
            _documents(corpus.sources, options, Problems(silent=True), corpus.documents)
            if needed.any()
            else ()
        ):
            for k in np.flatnonzero(needed[count : count + len(batch)]).tolist():
                text = batch.texts[k]
                text = text if isinstance(text, str) else text.as_py()
                sets[count + k] = shingle_set(text, options.dedup)
                bar.update(1)
            count += len(batch)
    return np.array(
        [
            exact_jaccard(sets[i], sets[j])
            for i, j in zip(docs_a.tolist(), docs_b.tolist(), strict=False)
        ],
        dtype=np.float64,
    )


def _global(items: np.ndarray, corpus: _Corpus, n_saved: int) -> np.ndarray:
    """Items (this run's sketch rows, then the saved corpus) to global document
    numbers (the saved corpus first, then this run's documents)."""
    m = corpus.store.count
    new = items < m
    return np.where(new, n_saved + corpus.doc_of(np.where(new, items, 0)), items - m)


# ---- candidates kept for retuning ----------------------------------------------------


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


def _floor_candidates(
    items: _Items,
    corpus: _Corpus,
    floor: float,
    options: RunOptions,
    timer: StageTimer,
    rows=None,
) -> tuple:
    """Candidate pairs at or above ``floor``, as document numbers ``(a, b, similarity,
    exact)``, and the large buckets' members ``(bucket, document, sketches)`` (one
    sketch row per distinct document, ascending)."""
    # its comparisons are the stage's own, not the run's "confirm"
    similarity = _similarity(corpus, None, options, timer, stage=None, items=items)

    def same(x: np.ndarray, y: np.ndarray) -> np.ndarray:
        return similarity(x, y) == 1.0

    head = copy_heads(items.whole, same)
    found = bounded_candidates(items.keys, head, similarity, floor, rows=rows)
    a, b, sim = found.a, found.b, found.similarity
    # sketch rows to documents (an exact copy's survivor may stand after later rows)
    a, b = corpus.doc_of(items.up(a)), corpus.doc_of(items.up(b))
    # exact copies were never sketched: each is listed with its survivor, as a copy
    # of an identical sketch is with its head
    copies, survivor = corpus.exact_copies, corpus.exact_survivor
    a, b = (
        np.r_[np.minimum(a, b), np.minimum(survivor, copies)],
        np.r_[np.maximum(a, b), np.maximum(survivor, copies)],
    )
    sim = np.r_[sim, np.ones(len(copies))]
    exact = np.r_[np.zeros(len(a) - len(copies), dtype=bool), np.ones(len(copies), dtype=bool)]
    order = np.lexsort((b, a))
    # the large buckets' members, with the sketch of each once, by document number
    rows_of = np.unique(items.up(found.member))
    docs = corpus.doc_of(rows_of)
    by_doc = np.argsort(docs, kind="stable")
    sketches = corpus.store.gather_unique(rows_of)[by_doc]
    large = (found.bucket, corpus.doc_of(items.up(found.member)), docs[by_doc], sketches)
    return a[order], b[order], sim[order], exact[order], large


def _write_candidates(out: str, corpus: _Corpus, candidates, summary: dict) -> None:
    a, b, sim, exact, (bucket, member, docs, sketches) = candidates
    id_of = _IdTable(np.concatenate([a, b, docs]), corpus, None)

    def batches():
        for start in range(0, len(a), OUTPUT_CHUNK):
            part = slice(start, start + OUTPUT_CHUNK)
            yield pa.record_batch(
                [
                    id_of(a[part]),
                    id_of(b[part]),
                    pa.array(sim[part]),
                    pa.array(a[part]),
                    pa.array(b[part]),
                    pa.array(exact[part]),
                ],
                schema=CANDIDATE_SCHEMA,
            )

    # the buckets of each member document, in document order (docs are ascending)
    order = np.argsort(member, kind="stable")
    counts = np.bincount(np.searchsorted(docs, member), minlength=len(docs))
    offsets = np.r_[0, np.cumsum(counts)].astype(np.int32)
    width = sketches.shape[1] if sketches.ndim == 2 else 0
    step = max(1, OUTPUT_CHUNK // max(width, 1))

    def bucket_batches():
        for start in range(0, len(docs), step):
            stop = min(start + step, len(docs))
            lo, hi = int(offsets[start]), int(offsets[stop])
            yield pa.record_batch(
                [
                    id_of(docs[start:stop]),
                    pa.array(docs[start:stop]),
                    pa.ListArray.from_arrays(
                        pa.array(offsets[start : stop + 1] - lo),
                        pa.array(bucket[order][lo:hi]),
                    ),
                    pa.ListArray.from_arrays(
                        pa.array(np.arange(stop - start + 1, dtype=np.int32) * width),
                        pa.array(np.ascontiguousarray(sketches[start:stop]).ravel()),
                    ),
                ],
                schema=BUCKET_SCHEMA,
            )

    # tied to this run's summary, so a reader can tell files of different runs apart
    tie = {b"velmora-run": summary["run_id"].encode()}
    form = {**tie, FORMAT_KEY: str(CANDIDATES_FORMAT).encode()}
    write_table(os.path.join(out, CANDIDATES), CANDIDATE_SCHEMA.with_metadata(form), batches())
    write_table(
        os.path.join(out, CANDIDATE_BUCKETS), BUCKET_SCHEMA.with_metadata(form), bucket_batches()
    )
    if summary["keep_rule"] != "first":
        keys = pa.table(
            {"keep_missing": corpus.keep_missing, "keep_score": corpus.keep_score}
        ).replace_schema_metadata(tie)
        write_table(os.path.join(out, KEEP_KEYS), keys.schema, keys.to_batches(OUTPUT_CHUNK))


# ---- reports and outputs ------------------------------------------------------------


class _IdTable:
    """The ids of a set of global document numbers, read at once.

    Spilled ids (and a saved index's) are read back a batch at a time: looking up
    each output chunk's numbers would read the batches they fall in again for every
    chunk. One sorted pass reads each once.
    """

    def __init__(self, numbers: np.ndarray, corpus: _Corpus, saved: SavedIndex | None):
        self.numbers = np.unique(numbers)
        self.ids = _id_of(self.numbers, corpus, saved)

    def __call__(self, numbers: np.ndarray) -> pa.Array:
        return self.ids.take(pa.array(np.searchsorted(self.numbers, numbers)))


def _id_of(numbers: np.ndarray, corpus: _Corpus, saved: SavedIndex | None) -> pa.Array:
    """Ids of global document numbers."""
    n_saved = len(saved) if saved is not None else 0
    new = (
        corpus.ids.take(pa.array(np.maximum(numbers - n_saved, 0))).combine_chunks()
        if corpus.count
        else pa.nulls(len(numbers), pa.string())
    )
    if not n_saved:
        return new
    old = saved.ids.take(pa.array(np.minimum(numbers, n_saved - 1)))
    return pc.if_else(pa.array(numbers < n_saved), old, new)


def _largest(
    answer: _Answer,
    corpus: _Corpus,
    saved: SavedIndex | None,
    n_saved: int,
    top: int,
    shown: int = SHOWN_IDS,
) -> list[ClusterReport]:
    """The ``top`` largest clusters (by documents of this run), largest first."""
    if top <= 0 or not len(answer.removed):
        return []
    # Every cluster of two or more, or with a saved match, has a removed member, and its
    # number is a member's.
    numbers, counts = np.unique(answer.cluster, return_counts=True)
    sizes = counts + answer.keep[numbers]
    matched = answer.saved_of(numbers)
    order = largest_first(numbers, sizes, top)
    pair_label = answer.labels[answer.ga] if answer.labels is not None else None
    reports = []
    for number, size, match in zip(
        numbers[order].tolist(), sizes[order].tolist(), matched[order].tolist(), strict=True
    ):
        members = kept_first(number, answer.removed[answer.cluster == number])[:shown]
        if pair_label is not None:
            s = answer.sim[pair_label == answer.labels[n_saved + number]]
        else:
            s = answer.similarity[answer.cluster == number]
        saved_id = saved.ids[match].as_py() if match >= 0 else None
        ids = _id_of(members + n_saved, corpus, saved).to_pylist()
        reports.append(cluster_report(number, size, ids, s, saved_id))
    return reports


def _stages(timer: StageTimer, corpus: _Corpus) -> dict:
    return stage_table(
        timer.stages, corpus.count, corpus.text_bytes, ("read + sketch", "index", "candidates")
    )


def _summary(
    corpus: _Corpus,
    problems: Problems,
    choice,
    answer: _Answer,
    n_saved: int,
    options: RunOptions,
) -> dict:
    return run_summary(
        documents=corpus.count,
        text_bytes=corpus.text_bytes,
        too_short=int(corpus.too_short.sum()),
        problems=problems,
        exact_duplicates=_exact_count(corpus),
        candidates=answer.candidates,
        confirmed=len(answer.ga),
        # a cluster of two or more, or with a saved match, is one with a removed member
        clusters=len(np.unique(answer.cluster)),
        removed=len(answer.removed),
        matched_saved=int((answer.saved_match >= 0).sum()) if answer.saved_match is not None else 0,
        saved_documents=n_saved,
        dedup=options.dedup,
        choice=choice,
        confirm=options.dedup.confirm,
        keep_field=options.read.keep_field,
        options=options,
    )


def _cluster_batches(
    corpus: _Corpus, answer: _Answer, saved: SavedIndex | None
) -> Iterator[pa.RecordBatch]:
    sources = source_columns(corpus.sources)
    id_of = _IdTable(np.concatenate([answer.duplicate_of, [0]]), corpus, saved)
    for start in range(0, corpus.count, OUTPUT_CHUNK):
        part = slice(start, start + OUTPUT_CHUNK)
        cluster, dup, similarity, match = answer.part(
            start, min(start + OUTPUT_CHUNK, corpus.count)
        )
        duplicate_of = pc.if_else(pa.array(dup >= 0), id_of(np.maximum(dup, 0)), None)
        batch = cluster_batch(
            corpus.ids.slice(start, OUTPUT_CHUNK).combine_chunks(),
            corpus.source[part],
            corpus.position[part],
            sources,
            cluster,
            answer.keep[part],
            corpus.too_short[part],
            duplicate_of,
            similarity,
        )
        if saved is None:
            yield batch
            continue
        of_saved = id_of(np.maximum(match, 0))  # saved documents are numbered first
        columns = [*batch.columns, pc.if_else(pa.array(match >= 0), of_saved, None)]
        yield pa.record_batch(columns, schema=tables.SAVED_CLUSTER_SCHEMA)


def _pair_batches(ga, gb, sim, corpus: _Corpus, saved) -> Iterator[pa.RecordBatch]:
    id_of = _IdTable(np.concatenate([ga, gb]), corpus, saved)
    return pair_batches(ga, gb, sim, id_of, OUTPUT_CHUNK)


def _write_outputs(
    out: str,
    corpus: _Corpus,
    sources: list[Source],
    answer: _Answer,
    saved: SavedIndex | None,
    options: RunOptions,
    snapshots: dict[str, tuple[int, int]] | None = None,
    candidates=None,
    summary: dict | None = None,
) -> None:
    """The output tables (and the deduplicated corpus) written to ``out``; with
    ``candidates``, ``candidates.parquet`` too, tied to the run's ``summary``."""

    def jsonl(name):
        return os.path.join(out, name) if options.output.jsonl else None

    def pairs_and_candidates():
        write_table(
            os.path.join(out, tables.PAIRS),
            tables.PAIR_SCHEMA,
            _pair_batches(answer.ga, answer.gb, answer.sim, corpus, saved),
            jsonl(tables.PAIRS_JSONL),
        )
        if candidates is not None:
            _write_candidates(out, corpus, candidates, summary)

    # The files are independent and Parquet encodes without the interpreter lock:
    # the pairs and candidates are written on a second thread while the clusters
    # are, and the clusters' record batches are put together ahead on a third
    # while the writer encodes the one before (on two cores, the stage took 0.7
    # s instead of 0.9 at a million documents). What the three hold at once grows
    # with the corpus, though: 28 bytes per document at ten million (805 MB at
    # the peak against 526 one after another), so larger corpora write their
    # files in turn.
    at_once = _threads(options) > 1 and corpus.count < WRITE_AT_ONCE_BELOW
    with _batch_pool(2 if at_once else 1) as side:
        beside = side.submit(pairs_and_candidates)
        batches = _cluster_batches(corpus, answer, saved)
        write_table(
            os.path.join(out, tables.CLUSTERS),
            tables.CLUSTER_SCHEMA if saved is None else tables.SAVED_CLUSTER_SCHEMA,
            prefetched(batches) if at_once else batches,
            jsonl(tables.CLUSTERS_JSONL),
        )
        beside.result()
    if options.output.write_deduplicated:
        copied = write_deduplicated(
            out,
            sources,
            answer.keep,
            options.read,
            positions=corpus.position,
            snapshots=snapshots,
            drop_bad=options.output.drop_bad,
        )
        if summary is not None:
            summary.update(copied.summary())


def _save(options: RunOptions, corpus: _Corpus, saved: SavedIndex | None, choice) -> None:
    d = options.dedup
    parameters = {
        "size": d.num_perm,
        "seed": d.seed,
        "shingle": d.shingle,
        "ngram": d.ngram,
        "bands": choice.bands,
        "rows": choice.rows,
        "slots": choice.slots,
        "threshold": d.threshold,
        "min_words": d.min_words,
    }

    docs, rows = _saved_rows(corpus)

    def sketch_chunks():
        if saved is not None:
            for _, chunk in saved.chunks(CHUNK):
                yield chunk
        if rows is None:
            for _, chunk in corpus.store.chunks(CHUNK):
                yield chunk
        else:
            for start in range(0, len(rows), CHUNK):
                yield corpus.store.gather(rows[start : start + CHUNK])

    def id_chunks():
        if saved is not None:
            yield from saved.ids.chunks() if isinstance(saved.ids, LazyIds) else [saved.ids]
        for start in range(0, len(docs), OUTPUT_CHUNK):
            yield corpus.ids.take(pa.array(docs[start : start + OUTPUT_CHUNK])).combine_chunks()

    save_index(
        options.output.save_index,
        parameters,
        sketch_chunks(),
        id_chunks(),
        len(saved or ()) + len(docs),
        id_bytes=corpus.ids.nbytes + (saved.ids.nbytes if saved is not None else 0),
    )


def _saved_rows(corpus: _Corpus) -> tuple[np.ndarray, np.ndarray | None]:
    """The documents a saved index holds, in input order, and their sketch rows (None:
    the rows in order). Exact copies are saved too, with their survivor's sketch, so
    that the saved index is the one a run without the exact pass saves."""
    if not len(corpus.exact_copies):
        return corpus.sketch_doc, None
    row_of = np.full(corpus.count, -1, dtype=np.int64)
    row_of[corpus.sketch_doc] = np.arange(len(corpus.sketch_doc), dtype=np.int64)
    row_of[corpus.exact_copies] = row_of[corpus.exact_survivor]
    docs = np.flatnonzero(~corpus.too_short)
    return docs, row_of[docs]

"""The local engine: every stage of :mod:`velmora_dedup.pipeline` on this machine, streamed.

Memory grows with the number of documents, not with their text: documents are
read and sketched a batch at a time, sketches go to a file in the work
directory, and what stays in memory per document is its id, where it came
from, its too-short flag, its band keys and, at the end, its cluster number.

Candidates are the documents sharing a band key. The keys of one band are
sorted at a time, so each ``(band, key)`` bucket is a run of the sorted
order; its first member is compared with the others, and only members unlike
it with the rest (:mod:`velmora_dedup.buckets`). That gives the clusters of
comparing every pair in a bucket, with work and memory linear in a bucket's
size: 1,000,000 copies of one document cost 999,999 comparisons, not half a
million million.

At t = 128 that is about 150 bytes per document plus its id: 8 bytes per band
key (8 bands at threshold 0.8) and some 40 bytes while one band is sorted into
buckets, 21 bytes of position and flags, 17 bytes of cluster number and keep
flag, and the star edges (at most one per document and band). The 1,024-byte sketch
stays in the work file; passes over it read 16,384 rows (16 MiB) at a time,
and comparisons gather 16,384 pairs at a time.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
from collections.abc import Iterator
from contextlib import closing
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from tqdm import tqdm

from .. import pipeline
from .._native import band_keys
from ..buckets import linked_pairs
from ..errors import RunError
from ..index_store import SavedIndex, check_save_target, load_index, save_index
from ..io.locks import RunMark, remove_stale
from ..io.problems import Problems
from ..io.readers import Source, read_batches
from ..io.writers import (
    CLUSTER_SCHEMA,
    PAIR_SCHEMA,
    InputChangedError,
    snapshot_sources,
    staging,
    write_deduplicated,
    write_table,
)
from ..run import (
    SHOWN_IDS,
    ClusterReport,
    RunOptions,
    RunResult,
    StageTimer,
    cluster_batch,
    open_inputs,
    peak_rss_mb,
    source_columns,
    stage_table,
)
from ..run import summary as run_summary
from .local_store import SketchStore, exact_jaccard, shingle_set

# With --against, clusters.parquet says which saved document a new one duplicates:
# the cluster number stays a number of this run, as without a saved index.
SAVED_CLUSTER_SCHEMA = CLUSTER_SCHEMA.append(pa.field("duplicate_of_saved", pa.string()))

__all__ = ["RunOptions", "run"]

CHUNK = 16384  # sketch rows per index, query and confirmation step
OUTPUT_CHUNK = 65536  # rows per written record batch
WORK_PREFIX = "velmora-dedup-"


def _bar(options: RunOptions, **kwargs):
    # disable=None: bars only when stderr is a terminal
    return tqdm(
        file=sys.stderr, leave=False, disable=None if options.output.progress else True, **kwargs
    )


def run(options: RunOptions) -> RunResult:
    """Deduplicate ``options.inputs``; write the outputs when ``output_dir`` is set."""
    dedup = options.dedup
    timer = StageTimer()
    problems = Problems(strict=options.strict)
    choice = pipeline.band_choice(dedup)
    if options.output.save_index:
        check_save_target(options.output.save_index)  # before the work, not after it
    saved = _open_saved(options) if options.output.against else None
    n_saved = len(saved) if saved is not None else 0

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
            snapshots = snapshot_sources(sources) if options.output.write_deduplicated else None
            corpus = _read_and_sketch(sources, options, problems, work, timer)
            n = corpus.count
            with timer("index"):
                keys = _band_keys(corpus, saved, choice.bands, choice.slots)
            a, b, sim, candidates = _pairs(keys, corpus, saved, options, timer)
            del keys
            with timer("cluster"):
                # global numbers: the saved corpus first, then this run's documents in order
                ga, gb = (_global(x, corpus, n_saved) for x in (a, b))
                ga, gb = np.minimum(ga, gb), np.maximum(ga, gb)
                order = np.lexsort((gb, ga))
                ga, gb, sim = ga[order], gb[order], sim[order]
                labels = pipeline.cluster_labels(n_saved + n, ga, gb)
                first, saved_match = _this_run_clusters(labels, n_saved)
                cluster, keep = pipeline.clusters_and_keep(first, np.arange(n), saved_match)
            largest = _largest(
                labels, cluster, saved_match, ga, sim, corpus, saved, n_saved, options.output.top
            )
            summary = _summary(
                corpus,
                problems,
                choice,
                candidates,
                len(ga),
                cluster,
                keep,
                saved_match,
                n_saved,
                options,
            )
            if stage is not None:
                with timer("write"):
                    _write_outputs(
                        stage.dir,
                        corpus,
                        sources,
                        cluster,
                        keep,
                        saved_match,
                        ga,
                        gb,
                        sim,
                        saved,
                        options,
                        snapshots,
                    )
            # The index is saved before the outputs are committed: a failed or
            # interrupted save then leaves no summary saying the run went well.
            if options.output.save_index:
                with timer("save index"):
                    _save(options, corpus, saved, choice)
            if stage is not None:
                try:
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
        return RunResult(
            summary, largest, cluster, keep, corpus.too_short, (ga, gb, sim), saved_match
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
    from ..index_store import SavedIndexError

    d = options.dedup
    try:
        return load_index(
            options.output.against,
            {"size": d.num_perm, "seed": d.seed, "shingle": d.shingle, "ngram": d.ngram},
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
    sketch_doc: np.ndarray  # int64 per sketch row: its document
    sources: list[Source]
    text_bytes: int

    @property
    def count(self) -> int:
        return len(self.too_short)


def _read_and_sketch(
    sources: list[Source], options: RunOptions, problems: Problems, work: str, timer: StageTimer
) -> _Corpus:
    store = SketchStore(work, options.dedup.num_perm)
    ids, source, position, short, sketch_doc = [], [], [], [], []
    count = nbytes = 0
    with (
        timer("read + sketch"),
        _bar(options, desc="read + sketch", unit="doc") as bar,
        closing(store),
    ):
        for batch in read_batches(sources, options.read, problems):
            sketches, too_short = pipeline.sketch_documents(batch.texts, options.dedup)
            store.append(sketches)
            ids.append(batch.ids)
            source.append(batch.source)
            position.append(batch.position)
            short.append(too_short)
            sketch_doc.append(count + np.flatnonzero(~too_short))
            count += len(batch)
            nbytes += batch.text_bytes
            bar.update(len(batch))

    def cat(parts, dtype):
        return np.concatenate(parts) if parts else np.empty(0, dtype=dtype)

    return _Corpus(
        store,
        pa.chunked_array(ids, type=pa.string()),
        cat(source, np.int32),
        cat(position, np.int64),
        cat(short, bool),
        cat(sketch_doc, np.int64),
        sources,
        nbytes,
    )


# ---- candidates and confirmation ----------------------------------------------------


def _band_keys(corpus: _Corpus, saved: SavedIndex | None, bands: int, slots: int) -> np.ndarray:
    """``(bands, items)`` band keys of the first ``slots`` slots of each sketch: this
    run's sketch rows first, then the saved corpus (keyed with this run's banding)."""
    n_saved = len(saved) if saved is not None else 0
    m = corpus.store.count
    keys = np.empty((bands, m + n_saved), dtype=np.uint64)
    for start, rows in corpus.store.chunks(CHUNK):
        keys[:, start : start + len(rows)] = band_keys(rows[:, :slots], bands).T
    for start in range(0, n_saved, CHUNK):
        rows = np.ascontiguousarray(saved.sketches[start : start + CHUNK, :slots])
        keys[:, m + start : m + start + len(rows)] = band_keys(rows, bands).T
    return keys


def _gather(items: np.ndarray, corpus: _Corpus, saved: SavedIndex | None) -> np.ndarray:
    """Sketch rows of items (this run's rows first, then the saved corpus)."""
    m = corpus.store.count
    out = np.empty((len(items), corpus.store.num_perm), dtype=np.uint64)
    new = items < m
    if not new.all():
        out[~new] = saved.sketches[items[~new] - m]
    out[new] = corpus.store.gather(items[new])
    return out


def _pairs(
    keys: np.ndarray,
    corpus: _Corpus,
    saved: SavedIndex | None,
    options: RunOptions,
    timer: StageTimer,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """Confirmed pairs (items a < b, similarity) and the number of pairs compared.

    Each bucket's first new member is compared with the others, and a member
    unlike it with the rest of the bucket (:func:`velmora_dedup.buckets.linked_pairs`):
    the clusters of comparing every pair that shares a bucket, in memory linear
    in the buckets' sizes.
    """
    sets: dict[int, set[str]] = {}  # shingle sets kept between exact comparisons

    def similarity(a: np.ndarray, b: np.ndarray) -> np.ndarray:
        with timer("confirm"):
            if options.dedup.confirm == "exact":
                return _exact(a, b, corpus, options, sets)
            return pipeline.estimate_similarity(
                _gather(a, corpus, saved), _gather(b, corpus, saved)
            )

    before = timer.stages.get("confirm", 0.0)
    with timer("candidates"):
        a, b, sim, compared = linked_pairs(
            keys, corpus.store.count, similarity, options.dedup.threshold
        )
    # the comparisons are their own stage
    timer.stages["candidates"] -= timer.stages.get("confirm", 0.0) - before
    return a, b, sim, compared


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
    docs_a, docs_b = corpus.sketch_doc[rows_a], corpus.sketch_doc[rows_b]
    needed = np.zeros(corpus.count, dtype=bool)
    needed[docs_a] = needed[docs_b] = True
    if sets:
        needed[np.fromiter(sets, dtype=np.int64, count=len(sets))] = False
    count = 0
    with _bar(options, desc="re-shingle", total=int(needed.sum()), unit="doc") as bar:
        for batch in read_batches(
            corpus.sources if needed.any() else [], options.read, Problems(silent=True)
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
    return np.where(new, n_saved + corpus.sketch_doc[np.where(new, items, 0)], items - m)


def _this_run_clusters(labels: np.ndarray, n_saved: int) -> tuple[np.ndarray, np.ndarray]:
    """``(first, saved_match)`` of this run's documents from global component labels.

    ``first`` is the number of the first document of this run in each one's
    component, whether or not the component also holds saved documents;
    ``saved_match`` is the saved corpus number of the first saved document in
    the component, or -1.
    """
    mine = labels[n_saved:]
    _, first, inverse = np.unique(mine, return_index=True, return_inverse=True)
    saved_match = np.where(mine < n_saved, mine, -1).astype(np.int64)
    return first[inverse].astype(np.int64), saved_match


# ---- reports and outputs ------------------------------------------------------------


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
    labels: np.ndarray,
    cluster: np.ndarray,
    saved_match: np.ndarray,
    ga: np.ndarray,
    sim: np.ndarray,
    corpus: _Corpus,
    saved: SavedIndex | None,
    n_saved: int,
    top: int,
    shown: int = SHOWN_IDS,
) -> list[ClusterReport]:
    """The ``top`` largest clusters (by documents of this run), largest first."""
    if top <= 0 or not len(ga):
        return []
    numbers, first, sizes = np.unique(cluster, return_index=True, return_counts=True)
    matched = saved_match[first]
    multi = (sizes > 1) | (matched >= 0)
    numbers, sizes, matched = numbers[multi], sizes[multi], matched[multi]
    order = np.lexsort((numbers, -sizes))[:top]
    pair_label = labels[ga]
    reports = []
    for number, size, match in zip(
        numbers[order].tolist(), sizes[order].tolist(), matched[order].tolist(), strict=True
    ):
        members = np.flatnonzero(cluster == number)[:shown] + n_saved
        s = sim[pair_label == labels[n_saved + number]]
        saved_id = saved.ids[match].as_py() if match >= 0 else None
        reports.append(
            ClusterReport(
                number,
                size,
                _id_of(members, corpus, saved).to_pylist(),
                float(s.min()),
                float(s.max()),
                saved_id,
            )
        )
    return reports


def _stages(timer: StageTimer, corpus: _Corpus) -> dict:
    return stage_table(
        timer.stages, corpus.count, corpus.text_bytes, ("read + sketch", "index", "candidates")
    )


def _summary(
    corpus: _Corpus,
    problems: Problems,
    choice,
    candidates: int,
    confirmed: int,
    cluster: np.ndarray,
    keep: np.ndarray,
    saved_match: np.ndarray,
    n_saved: int,
    options: RunOptions,
) -> dict:
    _, first, sizes = np.unique(cluster, return_index=True, return_counts=True)
    return run_summary(
        documents=corpus.count,
        text_bytes=corpus.text_bytes,
        too_short=int(corpus.too_short.sum()),
        problems=problems,
        candidates=candidates,
        confirmed=confirmed,
        clusters=int(((sizes > 1) | (saved_match[first] >= 0)).sum()),
        removed=int((~keep).sum()),
        matched_saved=int((saved_match >= 0).sum()),
        saved_documents=n_saved,
        dedup=options.dedup,
        choice=choice,
        confirm=options.dedup.confirm,
    )


def _cluster_batches(
    corpus: _Corpus,
    cluster: np.ndarray,
    keep: np.ndarray,
    saved_match: np.ndarray,
    saved: SavedIndex | None,
) -> Iterator[pa.RecordBatch]:
    sources = source_columns(corpus.sources)
    for start in range(0, corpus.count, OUTPUT_CHUNK):
        part = slice(start, start + OUTPUT_CHUNK)
        batch = cluster_batch(
            corpus.ids.slice(start, OUTPUT_CHUNK).combine_chunks(),
            corpus.source[part],
            corpus.position[part],
            sources,
            cluster[part],
            keep[part],
            corpus.too_short[part],
        )
        if saved is None:
            yield batch
            continue
        match = saved_match[part]
        duplicate_of = saved.ids.take(pa.array(np.maximum(match, 0)))
        columns = [*batch.columns, pc.if_else(pa.array(match >= 0), duplicate_of, None)]
        yield pa.record_batch(columns, schema=SAVED_CLUSTER_SCHEMA)


def _pair_batches(ga, gb, sim, corpus: _Corpus, saved) -> Iterator[pa.RecordBatch]:
    for start in range(0, len(ga), OUTPUT_CHUNK):
        part = slice(start, start + OUTPUT_CHUNK)
        yield pa.record_batch(
            [_id_of(ga[part], corpus, saved), _id_of(gb[part], corpus, saved), pa.array(sim[part])],
            schema=PAIR_SCHEMA,
        )


def _write_outputs(
    out: str,
    corpus: _Corpus,
    sources: list[Source],
    cluster,
    keep,
    saved_match,
    ga,
    gb,
    sim,
    saved,
    options: RunOptions,
    snapshots: dict[str, tuple[int, int]] | None = None,
) -> None:
    def jsonl(name):
        return os.path.join(out, name) if options.output.jsonl else None

    write_table(
        os.path.join(out, "clusters.parquet"),
        CLUSTER_SCHEMA if saved is None else SAVED_CLUSTER_SCHEMA,
        _cluster_batches(corpus, cluster, keep, saved_match, saved),
        jsonl("clusters.jsonl"),
    )
    write_table(
        os.path.join(out, "pairs.parquet"),
        PAIR_SCHEMA,
        _pair_batches(ga, gb, sim, corpus, saved),
        jsonl("pairs.jsonl"),
    )
    if options.output.write_deduplicated:
        write_deduplicated(
            out, sources, keep, options.read, positions=corpus.position, snapshots=snapshots
        )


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

    def sketch_chunks():
        if saved is not None:
            for start in range(0, len(saved), CHUNK):
                yield saved.sketches[start : start + CHUNK]
        for _, rows in corpus.store.chunks(CHUNK):
            yield rows

    def id_chunks():
        if saved is not None:
            yield saved.ids
        for start in range(0, len(corpus.sketch_doc), OUTPUT_CHUNK):
            yield corpus.ids.take(
                pa.array(corpus.sketch_doc[start : start + OUTPUT_CHUNK])
            ).combine_chunks()

    save_index(
        options.output.save_index,
        parameters,
        sketch_chunks(),
        id_chunks(),
        len(saved or ()) + corpus.store.count,
        id_bytes=corpus.ids.nbytes + (saved.ids.nbytes if saved is not None else 0),
    )

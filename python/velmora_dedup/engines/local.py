"""The local engine: every stage of :mod:`velmora_dedup.pipeline` on this machine, streamed.

Memory grows with the number of documents, not with their text: documents are
read and sketched a batch at a time, sketches go to a file in the work
directory, and what stays in memory per document is its id, where it came
from, its too-short flag, its item in the LSH index and, at the end, its
cluster number.

At t = 128 that is about 250 bytes per document plus its id: some 26 bytes per
band entry of the index (8 bands at threshold 0.8), 21 bytes of position and
flags, 17 bytes of cluster number and keep flag. The 1,024-byte sketch stays
in the work file; passes over it read 16,384 rows (16 MiB) at a time.
"""

from __future__ import annotations

import json
import os
import resource
import shutil
import sys
import tempfile
import time
from collections.abc import Iterator
from contextlib import closing, contextmanager
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from tqdm import tqdm

import Velmora

from .. import pipeline
from ..index_store import SavedIndex, load_index, save_index
from ..io.problems import Problems
from ..io.readers import JSONL, PARQUET, ReadOptions, Source, expand_inputs, read_batches
from ..io.writers import CLUSTER_SCHEMA, PAIR_SCHEMA, staging, write_deduplicated, write_table
from ..pipeline import DedupOptions, SketchStore

__all__ = ["ClusterReport", "RunError", "RunOptions", "RunResult", "run"]

CHUNK = 16384  # sketch rows per index, query and confirmation step
OUTPUT_CHUNK = 65536  # rows per written record batch


class RunError(Exception):
    """A run that cannot go on (no readable input, a refused saved index, ...)."""


@dataclass
class RunOptions:
    inputs: list[str]
    dedup: DedupOptions = field(default_factory=DedupOptions)
    read: ReadOptions = field(default_factory=ReadOptions)
    output_dir: str | None = None
    jsonl: bool = False
    write_deduplicated: bool = False
    work_dir: str | None = None
    keep_work_dir: bool = False
    save_index: str | None = None
    against: str | None = None
    strict: bool = False
    progress: bool = True
    top: int = 10


@dataclass
class ClusterReport:
    cluster: int
    size: int  # documents of this run in the cluster
    ids: list[str]  # the first few, kept one first
    min_similarity: float
    max_similarity: float
    saved_representative: str | None = None


@dataclass
class RunResult:
    summary: dict
    largest: list[ClusterReport]
    cluster: np.ndarray  # per document of the run, in input order
    keep: np.ndarray
    too_short: np.ndarray
    pairs: tuple[np.ndarray, np.ndarray, np.ndarray]  # (a, b, similarity) in global numbers


class _Timer:
    def __init__(self) -> None:
        self.stages: dict[str, float] = {}

    @contextmanager
    def __call__(self, name: str) -> Iterator[None]:
        start = time.perf_counter()
        try:
            yield
        finally:
            self.stages[name] = self.stages.get(name, 0.0) + time.perf_counter() - start


def _bar(options: RunOptions, **kwargs):
    # disable=None: bars only when stderr is a terminal
    return tqdm(file=sys.stderr, leave=False, disable=None if options.progress else True, **kwargs)


def run(options: RunOptions) -> RunResult:
    """Deduplicate ``options.inputs``; write the outputs when ``output_dir`` is set."""
    dedup = options.dedup
    timer = _Timer()
    problems = Problems(strict=options.strict)
    choice = pipeline.band_choice(dedup)
    if options.against and dedup.confirm == "exact":
        raise RunError(
            "--confirm exact needs the texts of both documents of a pair, "
            "and a saved index keeps only sketches"
        )
    saved = _open_saved(options) if options.against else None
    n_saved = len(saved) if saved is not None else 0

    sources = expand_inputs(options.inputs, options.read, problems)
    if not sources and problems.total:
        raise RunError("none of the inputs could be read")

    work = tempfile.mkdtemp(prefix="velmora-dedup-", dir=options.work_dir)
    corpus = None
    try:
        with staging(options.output_dir) as stage:
            corpus = _read_and_sketch(sources, options, problems, work, timer)
            n = corpus.count
            with timer("index"):
                index = Velmora.LSH(dedup.num_perm, choice.bands)
                index.reserve(n_saved + corpus.store.count)
                if saved is not None:
                    for start in range(0, n_saved, CHUNK):
                        index.insert(np.ascontiguousarray(saved.sketches[start : start + CHUNK]))
                for _, rows in corpus.store.chunks(CHUNK):
                    index.insert(rows)
            a, b, sim, candidates = _pairs(index, corpus, saved, options, timer)
            del index
            with timer("cluster"):
                # global numbers: the saved corpus first, then this run's documents in order
                ga, gb = (_global(x, corpus.sketch_doc, n_saved) for x in (a, b))
                labels = pipeline.cluster_labels(n_saved + n, ga, gb)
                cluster = labels[n_saved:]
                keep = cluster == np.arange(n_saved, n_saved + n)
            largest = _largest(labels, ga, sim, corpus, saved, n_saved, options.top)
            summary = _summary(
                corpus,
                problems,
                choice,
                candidates,
                len(ga),
                cluster,
                keep,
                n_saved,
                timer,
                options,
            )
            if stage is not None:
                with timer("write"):
                    _write_outputs(
                        stage.dir, corpus, sources, cluster, keep, ga, gb, sim, saved, options
                    )
                    summary["stages"] = _stage_table(timer, corpus)
                    summary["peak_rss_mb"] = _peak_rss_mb()
                    with open(stage.path("summary.json"), "w") as f:
                        json.dump(summary, f, indent=2)
                stage.commit()
            if options.save_index:
                with timer("save index"):
                    _save(options, corpus, saved, choice)
        summary["stages"] = _stage_table(timer, corpus)
        summary["peak_rss_mb"] = _peak_rss_mb()
        return RunResult(summary, largest, cluster, keep, corpus.too_short, (ga, gb, sim))
    finally:
        if corpus is not None:
            corpus.store.close()
        if options.keep_work_dir:
            print(f"work directory kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def _open_saved(options: RunOptions) -> SavedIndex:
    from ..index_store import SavedIndexError

    d = options.dedup
    try:
        return load_index(
            options.against,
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
    sources: list[Source], options: RunOptions, problems: Problems, work: str, timer: _Timer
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


def _gather(items: np.ndarray, corpus: _Corpus, saved: SavedIndex | None) -> np.ndarray:
    """Sketch rows of index items (saved corpus first, then this run's rows)."""
    n_saved = len(saved) if saved is not None else 0
    out = np.empty((len(items), corpus.store.width), dtype=np.uint64)
    old = items < n_saved
    if old.any():
        out[old] = saved.sketches[items[old]]
    out[~old] = corpus.store.gather(items[~old] - n_saved)
    return out


def _pairs(
    index: Velmora.LSH,
    corpus: _Corpus,
    saved: SavedIndex | None,
    options: RunOptions,
    timer: _Timer,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """Confirmed pairs (index items a < b, similarity) and the number of candidates."""
    n_saved = len(saved) if saved is not None else 0
    threshold = options.dedup.threshold
    found_a, found_b, found_s = [], [], []
    candidates = 0
    with _bar(options, desc="candidates", total=corpus.store.count, unit="doc") as bar:
        for start, rows in corpus.store.chunks(CHUNK):
            with timer("candidates"):
                a, b = pipeline.candidate_pairs(index, rows, n_saved + start)
            candidates += len(a)
            with timer("confirm"):
                if options.dedup.confirm == "estimate" and len(a):
                    sim = pipeline.estimate_similarity(
                        _gather(a, corpus, saved), _gather(b, corpus, saved)
                    )
                    ok = sim >= threshold
                    a, b, sim = a[ok], b[ok], sim[ok]
                else:
                    sim = np.empty(len(a))
            found_a.append(a)
            found_b.append(b)
            found_s.append(sim)
            bar.update(len(rows))
    a, b, sim = (
        np.concatenate(x) if x else np.empty(0, dtype=d)
        for x, d in zip((found_a, found_b, found_s), (np.int64, np.int64, np.float64), strict=False)
    )
    if options.dedup.confirm == "exact" and len(a):
        with timer("confirm"):
            sim = _exact(a - n_saved, b - n_saved, corpus, options)
            ok = sim >= threshold
            a, b, sim = a[ok], b[ok], sim[ok]
    order = np.lexsort((b, a))
    return a[order], b[order], sim[order], candidates


def _exact(
    rows_a: np.ndarray, rows_b: np.ndarray, corpus: _Corpus, options: RunOptions
) -> np.ndarray:
    """Exact Jaccard of the shingle sets, re-reading only the documents involved."""
    docs_a, docs_b = corpus.sketch_doc[rows_a], corpus.sketch_doc[rows_b]
    needed = np.zeros(corpus.count, dtype=bool)
    needed[docs_a] = needed[docs_b] = True
    sets: dict[int, set[str]] = {}
    count = 0
    with _bar(options, desc="re-shingle", total=int(needed.sum()), unit="doc") as bar:
        for batch in read_batches(corpus.sources, options.read, Problems(silent=True)):
            for k in np.flatnonzero(needed[count : count + len(batch)]).tolist():
                text = batch.texts[k]
                text = text if isinstance(text, str) else text.as_py()
                sets[count + k] = pipeline.shingle_set(text, options.dedup)
                bar.update(1)
            count += len(batch)
    return np.array(
        [
            pipeline.exact_jaccard(sets[i], sets[j])
            for i, j in zip(docs_a.tolist(), docs_b.tolist(), strict=False)
        ],
        dtype=np.float64,
    )


def _global(items: np.ndarray, sketch_doc: np.ndarray, n_saved: int) -> np.ndarray:
    """Index items to global document numbers (saved documents keep theirs)."""
    return np.where(items < n_saved, items, n_saved + sketch_doc[np.maximum(items - n_saved, 0)])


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
    ga: np.ndarray,
    sim: np.ndarray,
    corpus: _Corpus,
    saved: SavedIndex | None,
    n_saved: int,
    top: int,
    shown: int = 8,
) -> list[ClusterReport]:
    """The ``top`` largest clusters (by documents of this run), largest first."""
    if top <= 0 or not len(ga):
        return []
    cluster = labels[n_saved:]
    numbers, sizes = np.unique(cluster, return_counts=True)
    multi = (sizes > 1) | (numbers < n_saved)
    numbers, sizes = numbers[multi], sizes[multi]
    order = np.lexsort((numbers, -sizes))[:top]
    pair_label = labels[ga]
    reports = []
    for label, size in zip(numbers[order].tolist(), sizes[order].tolist(), strict=False):
        members = np.flatnonzero(cluster == label)[:shown] + n_saved
        s = sim[pair_label == label]
        saved_id = saved.ids[label].as_py() if label < n_saved else None
        reports.append(
            ClusterReport(
                label,
                size,
                _id_of(members, corpus, saved).to_pylist(),
                float(s.min()),
                float(s.max()),
                saved_id,
            )
        )
    return reports


def _peak_rss_mb() -> float:
    return round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)


def _stage_table(timer: _Timer, corpus: _Corpus) -> dict:
    table = {}
    for name, seconds in timer.stages.items():
        entry = {"seconds": round(seconds, 4)}
        if seconds > 0 and name in ("read + sketch", "index", "candidates"):
            entry["documents_per_s"] = round(corpus.count / seconds, 1)
        if seconds > 0 and name == "read + sketch":
            entry["mb_per_s"] = round(corpus.text_bytes / seconds / 1e6, 2)
        table[name] = entry
    table["total"] = {"seconds": round(sum(timer.stages.values()), 4)}
    return table


def _summary(
    corpus: _Corpus,
    problems: Problems,
    choice,
    candidates: int,
    confirmed: int,
    cluster: np.ndarray,
    keep: np.ndarray,
    n_saved: int,
    timer: _Timer,
    options: RunOptions,
) -> dict:
    d = options.dedup
    labels, sizes = np.unique(cluster, return_counts=True)
    return {
        "documents": corpus.count,
        "text_bytes": corpus.text_bytes,
        "too_short": int(corpus.too_short.sum()),
        "bad_input": problems.total,
        "bad_input_by_kind": dict(sorted(problems.counts.items())),
        "candidates": candidates,
        "confirmed_pairs": confirmed,
        "clusters": int(((sizes > 1) | (labels < n_saved)).sum()),
        "documents_removed": int((~keep).sum()),
        "matched_saved": int((cluster < n_saved).sum()),
        "saved_documents": n_saved,
        "bands": choice.bands,
        "rows": choice.rows,
        "threshold": d.threshold,
        "num_perm": d.num_perm,
        "seed": d.seed,
        "shingle": d.shingle,
        "ngram": d.ngram,
        "min_words": d.min_words,
        "confirm": d.confirm,
    }


def _cluster_batches(
    corpus: _Corpus, cluster: np.ndarray, keep: np.ndarray
) -> Iterator[pa.RecordBatch]:
    paths = pa.array([s.label for s in corpus.sources], type=pa.string())
    kinds = np.array([s.kind for s in corpus.sources] or ["text"])
    for start in range(0, corpus.count, OUTPUT_CHUNK):
        part = slice(start, start + OUTPUT_CHUNK)
        src, pos = corpus.source[part], corpus.position[part]
        kind = kinds[src]
        yield pa.record_batch(
            [
                corpus.ids.slice(start, OUTPUT_CHUNK).combine_chunks(),
                paths.take(pa.array(src)),
                pa.array(pos, mask=kind != JSONL),
                pa.array(pos, mask=kind != PARQUET),
                pa.array(cluster[part]),
                pa.array(keep[part]),
                pa.array(corpus.too_short[part]),
            ],
            schema=CLUSTER_SCHEMA,
        )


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
    ga,
    gb,
    sim,
    saved,
    options: RunOptions,
) -> None:
    def jsonl(name):
        return os.path.join(out, name) if options.jsonl else None

    write_table(
        os.path.join(out, "clusters.parquet"),
        CLUSTER_SCHEMA,
        _cluster_batches(corpus, cluster, keep),
        jsonl("clusters.jsonl"),
    )
    write_table(
        os.path.join(out, "pairs.parquet"),
        PAIR_SCHEMA,
        _pair_batches(ga, gb, sim, corpus, saved),
        jsonl("pairs.jsonl"),
    )
    if options.write_deduplicated:
        write_deduplicated(out, sources, keep, options.read, positions=corpus.position)


def _save(options: RunOptions, corpus: _Corpus, saved: SavedIndex | None, choice) -> None:
    d = options.dedup
    parameters = {
        "size": d.num_perm,
        "seed": d.seed,
        "shingle": d.shingle,
        "ngram": d.ngram,
        "bands": choice.bands,
        "rows": choice.rows,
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
        options.save_index,
        parameters,
        sketch_chunks(),
        id_chunks(),
        len(saved or ()) + corpus.store.count,
    )

"""The outputs of a local run: its tables, its summary and its saved index.

Every table is written from the per-removed-document answer and the corpus as
read, a record batch at a time, so that what a run holds while writing stays
what it held before.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Iterator

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide.candidates import CANDIDATES_FORMAT, FORMAT_KEY
from velmora_dedup.engines.local.corpus import CHUNK, OUTPUT_CHUNK, _batch_pool, _Corpus, _threads
from velmora_dedup.engines.local.decide import _Answer
from velmora_dedup.engines.local.exact import _exact_count
from velmora_dedup.io import tables
from velmora_dedup.io.base import Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.tables import (
    BUCKET_SCHEMA,
    CANDIDATE_BUCKETS,
    CANDIDATE_SCHEMA,
    CANDIDATES,
    KEEP_KEYS,
)
from velmora_dedup.io.writers import write_deduplicated, write_table
from velmora_dedup.results.clusters import (
    SHOWN_IDS,
    ClusterReport,
    cluster_batch,
    cluster_report,
    kept_first,
    largest_first,
    pair_batches,
    source_columns,
)
from velmora_dedup.results.stages import StageTimer, stage_table
from velmora_dedup.results.summary import run_summary
from velmora_dedup.store.saved import LazyIds, SavedIndex, save_index
from velmora_dedup.store.work import prefetched

log = logging.getLogger("velmora_dedup")

# With --against, clusters.parquet says which saved document a new one duplicates:
# the cluster number stays a number of this run, as without a saved index.
SAVED_CLUSTER_SCHEMA = tables.SAVED_CLUSTER_SCHEMA

# Output files are written at once, on threads of their own, for corpora below this
# many documents (see _write_outputs).
WRITE_AT_ONCE_BELOW = 2_000_000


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


def _warn_repeated_ids(ids) -> None:
    """One warning when some id names more than one document (shards that number
    their records alike): the tables name documents by id, and pairs.parquet then
    cannot tell the documents apart (clusters.parquet can, by file and line or row).
    Checked when the ids are held in memory, as they are below the spill size."""
    if not isinstance(ids, pa.ChunkedArray):
        return  # spilled to the work directory: not read back whole for a warning
    if len(ids) < 2 or pc.count_distinct(ids).as_py() == len(ids):
        return  # the common answer, from one pass over the ids
    counts = pc.value_counts(ids)
    repeated = counts.filter(pc.greater(counts.field("counts"), 1))
    documents = pc.sum(repeated.field("counts")).as_py()
    example = repeated.field("values")[0].as_py()
    log.warning(
        "%d ids name more than one document (%d documents; the first: %r); the tables "
        "tell them apart by file and line or row only",
        len(repeated),
        documents,
        example,
    )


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
    _warn_repeated_ids(corpus.ids)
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
        # which rule named the saved documents (no run compares them: an index made
        # without these names its documents as the index says, and keeps working)
        "id_field": options.read.id_field,
        "id_column": options.read.id_column,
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


# ---- candidates kept for retuning ----------------------------------------------------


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

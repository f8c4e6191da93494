"""The outputs of a retuned run: a run directory of its own, staged as a run's, the
saved run's candidates copied beside its new tables."""

from __future__ import annotations

import os

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from velmora_dedup.config.read import ReadOptions, is_stdin
from velmora_dedup.decide.from_candidates import Decision
from velmora_dedup.errors import InputChangedError, RetuneError
from velmora_dedup.io.fingerprints import check_record
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.progress import Progress
from velmora_dedup.io.tables import (
    CANDIDATE_BUCKETS,
    CANDIDATES,
    CLUSTER_SCHEMA,
    CLUSTERS,
    CLUSTERS_JSONL,
    KEEP_KEYS,
    PAIR_SCHEMA,
    PAIRS,
    PAIRS_JSONL,
    RUN_KEY,
    SUMMARY,
)
from velmora_dedup.io.writers import (
    RETUNE,
    snapshot_sources,
    staging,
    write_deduplicated,
    write_summary,
    write_table,
)
from velmora_dedup.results.clusters import cluster_rows, pair_batches
from velmora_dedup.results.run import open_inputs
from velmora_dedup.results.run_dir import clobbers
from velmora_dedup.results.saved_run import SavedRun, read_table
from velmora_dedup.results.stages import StageTimer, stage_table
from velmora_dedup.results.summary import finished

__all__ = ["write_outputs"]

OUTPUT_CHUNK = 1 << 20  # rows per written batch: a retune holds every row anyway


def _cluster_batches(run: SavedRun, d: Decision):
    t = run.clusters
    for start in range(0, t.num_rows, OUTPUT_CHUNK):
        part = slice(start, start + OUTPUT_CHUNK)
        dup = d.duplicate_of[part]
        chunk = t.slice(start, OUTPUT_CHUNK)
        yield cluster_rows(
            chunk["id"].combine_chunks(),
            [chunk[name].combine_chunks() for name in ("source", "line", "row")],
            d.cluster[part],
            d.keep[part],
            chunk["too_short"].combine_chunks(),
            pc.if_else(pa.array(dup >= 0), run.ids(np.maximum(dup, 0)), None)
            if len(dup)
            else pa.array([], pa.string()),
            d.similarity[part],
        )


def _copy_tied(run: SavedRun, name: str, target: str, run_id: str) -> None:
    """A file of the saved run, tied to the new run's summary."""
    table = read_table(run.run_dir, name)
    meta = {**(table.schema.metadata or {}), RUN_KEY: run_id.encode()}
    pq.write_table(table.replace_schema_metadata(meta), target)


def _sources(run: SavedRun):
    """The saved run's input files, found again, with their documents numbered as then."""
    read = ReadOptions(**run.summary["read"])
    sources = open_inputs(run.summary["inputs"], read, Problems(silent=True))
    labels = run.clusters["source"].to_numpy(zero_copy_only=False)
    starts = np.flatnonzero(np.r_[True, labels[1:] != labels[:-1]]) if len(labels) else []
    runs = [
        (labels[s], int(e - s)) for s, e in zip(starts, [*starts[1:], len(labels)], strict=True)
    ]
    found = iter(runs)
    current = next(found, None)
    first = 0
    for source in sources:
        source.first_doc = first
        source.num_docs = 0
        if current is not None and source.label == current[0]:
            source.num_docs = current[1]
            first += current[1]
            current = next(found, None)
    if current is not None or first != run.documents:
        raise RetuneError(
            "the inputs of the run are not what they were (files added, removed or renamed); "
            "run it again instead of retuning it to write the deduplicated copy"
        )
    return sources, read


def _check_inputs(run: SavedRun) -> None:
    """Refuse to copy from inputs that are not what the run read: the documents in
    them now are not those it decided on."""
    streamed = [arg for arg in run.summary["inputs"] if is_stdin(arg)]
    if streamed:
        # The stream is gone, and its spool went with the run's work directory: a
        # copy of it kept beside the outputs would double the run's disk for every
        # run that might never be retuned, and could be changed without a trace.
        raise RetuneError(
            f"the run read standard input ({streamed[0]}), which cannot be read again; "
            "save the input to a file and run on that file to write the deduplicated copy"
        )
    changes = check_record(run.summary)
    if changes is None:
        raise RetuneError(
            f"{os.path.join(run.run_dir, SUMMARY)} records no sizes or hashes of its inputs "
            "(a run of an earlier version), so a copy of them cannot be checked against what "
            "the run read; run it again with this version to write the deduplicated copy"
        )
    if changes:
        others = f" ({len(changes) - 1} other inputs changed too)" if len(changes) > 1 else ""
        raise RetuneError(
            f"{changes[0]}{others}: its documents are not those the run decided on; "
            "run the deduplication again to write the deduplicated copy"
        )


def _positions(run: SavedRun) -> np.ndarray:
    line = run.clusters["line"].to_numpy(zero_copy_only=False)
    row = run.clusters["row"].to_numpy(zero_copy_only=False)
    position = np.where(np.isnan(line.astype(float)), row.astype(float), line.astype(float))
    return np.nan_to_num(position, nan=0).astype(np.int64)


def write_outputs(
    run: SavedRun, decision: Decision, args, summary: dict, timer: StageTimer
) -> None:
    """The new run directory, staged as a run's: summary.json last."""
    if clobbers(args.output_dir, run.run_dir):
        raise RetuneError(
            f"--output-dir {args.output_dir} must name another directory than RUN_DIR, "
            "outside its outputs (it would overwrite the run)"
        )
    sources = None
    if args.write_deduplicated:
        _check_inputs(run)
        sources, read = _sources(run)
        snapshots = snapshot_sources(sources)
    shown = getattr(args, "progress", False)
    with staging(args.output_dir, RETUNE) as stage:
        with timer("write"), Progress(shown, "write", total=run.documents) as progress:
            out = stage.dir

            def jsonl(name):
                return os.path.join(out, name) if args.jsonl else None

            write_table(
                stage.path(CLUSTERS),
                CLUSTER_SCHEMA,
                _cluster_batches(run, decision),
                jsonl(CLUSTERS_JSONL),
            )
            write_table(
                stage.path(PAIRS),
                PAIR_SCHEMA,
                pair_batches(*decision.pairs, run.ids, OUTPUT_CHUNK),
                jsonl(PAIRS_JSONL),
            )
            _copy_tied(run, CANDIDATES, stage.path(CANDIDATES), summary["run_id"])
            if run.large is not None:
                _copy_tied(run, CANDIDATE_BUCKETS, stage.path(CANDIDATE_BUCKETS), summary["run_id"])
            if summary["keep_rule"] != "first":
                _copy_tied(run, KEEP_KEYS, stage.path(KEEP_KEYS), summary["run_id"])
            if sources is not None:
                try:
                    copied = write_deduplicated(
                        out,
                        sources,
                        decision.keep,
                        read,
                        positions=_positions(run),
                        snapshots=snapshots,
                        drop_bad=args.drop_bad,
                    )
                    summary.update(copied.summary())
                except InputChangedError as error:
                    raise RetuneError(str(error)) from None
            progress.update(run.documents)
        finished(summary, stage_table(timer.stages, run.documents, 0, ()))
        write_summary(stage, RETUNE, summary)
        stage.commit()

"""What every engine returns and reports, built from plain arrays and counts.

An engine decides how the stages are computed; this module fixes what a run
is given (:class:`RunOptions`, the option groups of :mod:`.options` together),
what it gives back (:class:`RunResult`, :class:`ClusterReport`), how its stages are
timed (:class:`StageTimer`) and the tables it writes and prints (the summary,
the stage table, the cluster table's record batches), so that the engines
report the same things under the same names.
"""

from __future__ import annotations

import os
import resource
import time
import uuid
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, fields

import numpy as np
import pyarrow as pa

from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide.banding import BandChoice, candidate_probability
from velmora_dedup.decide.pipeline import DedupOptions
from velmora_dedup.errors import RunError
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import ReadOptions, Source, expand_inputs
from velmora_dedup.io.writers import CLUSTER_SCHEMA, PositionColumns

__all__ = [
    "ClusterReport",
    "RunOptions",
    "RunResult",
    "StageTimer",
    "banding_block",
    "cluster_batch",
    "command_line",
    "open_inputs",
    "peak_rss_mb",
    "source_columns",
    "stage_table",
    "summary",
]

SHOWN_IDS = 8  # ids listed per reported cluster


@dataclass
class ClusterReport:
    cluster: int  # number of the cluster's first document of this run
    size: int  # documents of this run in the cluster
    ids: list[str]  # the first few, kept one first
    min_similarity: float
    max_similarity: float
    saved_representative: str | None = None


@dataclass
class RunResult:
    """What a run gives back besides its output files.

    The per-document arrays (input order) are those of an engine that holds
    them in this process, the local one; an engine whose documents stay on a
    cluster (the Dask one) leaves them ``None``: they are in its output files.
    """

    summary: dict
    largest: list[ClusterReport]
    cluster: np.ndarray | None = None
    keep: np.ndarray | None = None
    too_short: np.ndarray | None = None
    pairs: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None  # (a, b, similarity)
    # per document: the number in the saved corpus of the saved document it duplicates, or -1
    saved_match: np.ndarray | None = None
    # per document: the kept document it duplicates, numbered with a saved corpus first
    # (its documents 0..S-1, then this run's), or -1 when it is kept
    duplicate_of: np.ndarray | None = None
    similarity: np.ndarray | None = None  # of that pair; NaN when kept or not compared


class StageTimer:
    """Seconds spent per named stage; a stage entered again adds up."""

    def __init__(self) -> None:
        self.stages: dict[str, float] = {}

    @contextmanager
    def __call__(self, name: str) -> Iterator[None]:
        start = time.perf_counter()
        try:
            yield
        finally:
            self.stages[name] = self.stages.get(name, 0.0) + time.perf_counter() - start
            give_back_freed_memory()


_libc = None


def _glibc():
    """glibc, for its malloc's settings; None elsewhere."""
    global _libc
    if _libc is None:
        import ctypes

        try:
            libc = ctypes.CDLL(None)
            _libc = libc if hasattr(libc, "malloc_trim") and hasattr(libc, "mallopt") else False
        except OSError:
            _libc = False
    return _libc or None


def give_back_freed_memory() -> None:
    """Hand the pages of freed blocks in glibc's heap back to the system.

    Arrays of a stage that are small enough to come from the heap stay in it when
    freed, and the next stage's arrays need not fit in their holes: returned at
    the end of each stage, they count once rather than once per stage. A few
    milliseconds; nothing where the C library is not glibc.
    """
    libc = _glibc()
    if libc is not None:
        libc.malloc_trim(0)


_M_MMAP_THRESHOLD = -3
_mapped_from: int | None = None  # the threshold the command fixed, if it did


def map_apart_from(nbytes: int) -> bool:
    """Have glibc map every block of ``nbytes`` or more apart from its heap, so that
    freeing it gives its memory back at once (the command's setting; see
    :func:`batch_heap`). False where the C library is not glibc."""
    global _mapped_from
    libc = _glibc()
    if libc is None or not libc.mallopt(_M_MMAP_THRESHOLD, nbytes):
        return False
    _mapped_from = nbytes
    return True


# Blocks the read loop serves from the heap: a batch's text, sketches and parse
# buffers are a few MiB each.
BATCH_HEAP_BYTES = 32 << 20


@contextmanager
def batch_heap() -> Iterator[None]:
    """Serve the read loop's per-batch buffers from the heap, where they are reused.

    Mapped apart, every batch's buffers were mapped and unmapped again, and the
    kernel zeroed their pages each time: a million-document run was a fifth
    slower. The small arrays kept per batch pin the heap between them, so its
    free pages go back every few batches (the caller's :func:`give_back_freed_memory`)
    and at the end of the stage (:class:`StageTimer`). Does nothing unless the
    command fixed the threshold.
    """
    if _mapped_from is None:
        yield
        return
    libc = _glibc()
    libc.mallopt(_M_MMAP_THRESHOLD, BATCH_HEAP_BYTES)
    try:
        yield
    finally:
        libc.mallopt(_M_MMAP_THRESHOLD, _mapped_from)


def usable_cores() -> int:
    """The cores this process may run on: those of its affinity mask (taskset, a
    container's cpuset), which can be fewer than the machine's."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):  # (no affinity on this platform)
        return os.cpu_count() or 1


def peak_rss_mb() -> float:
    """The peak resident memory of this process, in MB."""
    return round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)


def open_inputs(inputs: list[str], read: ReadOptions, problems: Problems) -> list[Source]:
    """The input files of a run; a run none of whose inputs can be read stops here."""
    sources = expand_inputs(inputs, read, problems)
    if not sources and problems.total:
        raise RunError("none of the inputs could be read")
    return sources


def stage_table(
    stages: Mapping[str, float],
    documents: int,
    text_bytes: int,
    rated: tuple[str, ...] | None = None,
) -> dict:
    """Seconds per stage, with documents per second for the ``rated`` stages (all when
    ``None``) and MB of text per second for reading, and the total."""
    table = {}
    for name, seconds in stages.items():
        entry = {"seconds": round(seconds, 4)}
        if seconds > 0 and (rated is None or name in rated):
            entry["documents_per_s"] = round(documents / seconds, 1)
        if seconds > 0 and name == "read + sketch":
            entry["mb_per_s"] = round(text_bytes / seconds / 1e6, 2)
        table[name] = entry
    table["total"] = {"seconds": round(sum(stages.values()), 4)}
    return table


# Where the summary samples the banding's candidate curve, around the threshold.
CURVE_OFFSETS = (-0.1, -0.05, 0.0, 0.05, 0.1)


def banding_block(choice: BandChoice, threshold: float) -> dict:
    """The summary's ``banding``: bands, rows, the sketch slots the band keys read,
    and the chance a pair becomes a candidate at and around the threshold."""
    curve = []
    for offset in CURVE_OFFSETS:
        s = min(max(round(threshold + offset, 10), 0.0), 1.0)
        p = float(candidate_probability(s, choice.bands, choice.rows))
        curve.append({"similarity": s, "probability": p})
    return {
        "bands": choice.bands,
        "rows": choice.rows,
        "slots": choice.slots,
        "candidate_probability": curve,
    }


def summary(
    *,
    documents: int,
    text_bytes: int,
    too_short: int,
    problems: Problems,
    exact_duplicates: int = 0,
    candidates: int,
    confirmed: int,
    clusters: int,
    removed: int,
    dedup: DedupOptions,
    choice: BandChoice,
    confirm: str,
    matched_saved: int = 0,
    saved_documents: int = 0,
    head: Mapping[str, object] | None = None,
    engine: Mapping[str, object] | None = None,
    keep_field: str | None = None,
    options: RunOptions | None = None,
) -> dict:
    """The run's ``summary.json``: counts, then an engine's own counts, then the
    parameters that gave the answer. ``head`` goes first (which engine, on what);
    ``options`` adds the run's identity: a fresh ``run_id`` (written into the files
    that must be read together), the inputs, how they were read, and the command
    that runs it again."""
    identity = {}
    if options is not None:
        identity = {
            "run_id": uuid.uuid4().hex,
            "inputs": list(options.inputs),
            "read": {f.name: getattr(options.read, f.name) for f in fields(options.read)},
            "command": command_line(options),
        }
    return {
        **(head or {}),
        **identity,
        "documents": documents,
        "text_bytes": text_bytes,
        "too_short": too_short,
        "exact_duplicates": exact_duplicates,
        "bad_input": problems.total,
        "bad_input_by_kind": dict(sorted(problems.counts.items())),
        "candidates": candidates,
        "confirmed_pairs": confirmed,
        "clusters": clusters,
        "documents_removed": removed,
        "matched_saved": matched_saved,
        "saved_documents": saved_documents,
        **(engine or {}),
        "bands": choice.bands,
        "rows": choice.rows,
        "banding": banding_block(choice, dedup.threshold),
        "threshold": dedup.threshold,
        "num_perm": dedup.num_perm,
        "seed": dedup.seed,
        "shingle": dedup.shingle,
        "ngram": dedup.ngram,
        "min_words": dedup.min_words,
        "confirm": confirm,
        "cluster_mode": dedup.cluster,
        "keep_rule": dedup.keep,
        "keep_field": keep_field,
    }


def command_line(options: RunOptions) -> list[str]:
    """The ``velmora-dedup`` arguments that run ``options`` again: the inputs, then
    every flag whose value is not its default."""
    argv = ["velmora-dedup", *options.inputs]
    groups = [options.dedup, options.read, options.output, options.local]
    if options.dask is not None:
        argv += ["--engine", "dask"]
        groups.append(options.dask)
    if options.dedup.confirm == "none":
        argv.append("--no-confirm")
    for group in groups:
        for f in fields(group):
            flag = f.metadata.get("flag")
            value = getattr(group, f.name)
            if flag is None or value == f.default or (flag == "--confirm" and value == "none"):
                continue
            if isinstance(value, bool):
                argv.append(flag if value else "")
            else:
                argv += [flag, str(value)]
    if options.strict:
        argv.append("--strict")
    return [a for a in argv if a]


def source_columns(sources: list[Source]) -> tuple[pa.Array, PositionColumns]:
    """``(labels, positions)`` of the input files, indexed by a document's source number."""
    paths = pa.array([s.label for s in sources], type=pa.string())
    return paths, PositionColumns(sources)


def cluster_batch(
    ids: pa.Array,
    source: np.ndarray,
    position: np.ndarray,
    sources: tuple[pa.Array, PositionColumns],
    cluster: np.ndarray,
    keep: np.ndarray,
    too_short: np.ndarray,
    duplicate_of: pa.Array,
    similarity: np.ndarray,
) -> pa.RecordBatch:
    """Rows of ``clusters.parquet``: a position goes to the column its source's format names.

    ``sources`` is :func:`source_columns` of the run's input files;
    ``duplicate_of`` holds ids (null for kept documents) and ``similarity``
    NaN where the pair was not compared, written as null.
    """
    paths, positions = sources
    return pa.record_batch(
        [
            ids,
            paths.take(pa.array(source)),
            *positions(source, position),
            pa.array(cluster),
            pa.array(keep),
            pa.array(too_short),
            duplicate_of,
            pa.array(similarity, type=pa.float64(), from_pandas=True),
        ],
        schema=CLUSTER_SCHEMA,
    )

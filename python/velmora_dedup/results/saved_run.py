"""A finished run read back: its summary, documents and candidates, every table checked.

Retune decides again from what this reads, and the report draws a run's
removed documents across thresholds from it; both refuse, in one line, a
directory without a finished run, a run that kept no candidates (saying which
kind it is), files that do not belong together and damaged tables
(:class:`~velmora_dedup.errors.RetuneError`).
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.decide.candidates import CANDIDATES_FORMAT, FORMAT_KEY
from velmora_dedup.decide.large_buckets import LargeBuckets
from velmora_dedup.errors import RetuneError
from velmora_dedup.io.tables import (
    CANDIDATE_BUCKETS,
    CANDIDATES,
    CLUSTERS,
    KEEP_KEYS,
    RUN_KEY,
    SUMMARY,
)
from velmora_dedup.results.run_dir import RunDir

__all__ = [
    "SavedRun",
    "candidates_format",
    "check_candidates",
    "checked_column",
    "load_run",
    "read_table",
    "run_tie",
]


@dataclass
class SavedRun:
    """What a finished run left for deciding again."""

    run_dir: str
    summary: dict
    clusters: pa.Table  # id, source, line, row, too_short (input order)
    a: np.ndarray  # candidate pairs: document numbers, a < b
    b: np.ndarray
    similarity: np.ndarray
    exact: np.ndarray  # bool per pair: an exact copy with its survivor (see decide)
    keep_missing: np.ndarray | None  # the run's keep key, when its rule is not input order
    keep_score: np.ndarray | None
    # what deciding needs beyond the threshold, per keep rule (see _plan)
    plans: dict = field(default_factory=dict, repr=False)
    large: LargeBuckets | None = None  # None: every candidate pair is in the table

    def ids(self, numbers: np.ndarray) -> pa.Array:
        """The ids of documents by their numbers."""
        if not self.documents:
            return pa.array([], pa.string())
        return self.clusters["id"].chunk(0).take(pa.array(numbers))

    @property
    def documents(self) -> int:
        return self.clusters.num_rows

    @property
    def floor(self) -> float:
        return float(self.summary["candidates_floor"])


def read_table(run_dir: str, name: str, columns=None) -> pa.Table:
    # (the directory may be at a URL: read through its file system)
    return RunDir(run_dir, RetuneError).read_table(name, columns)


def run_tie(table: pa.Table) -> str | None:
    meta = table.schema.metadata or {}
    tie = meta.get(RUN_KEY)
    return tie.decode() if tie is not None else None


def load_run(run_dir: str) -> SavedRun:
    """The candidates, documents and options of a finished run in ``run_dir``.

    Refuses (:class:`RetuneError`) a directory without a finished run, a run that
    kept no candidates (say which kind), and files that do not belong together.
    """
    path = os.path.join(run_dir, SUMMARY)
    # a directory, a finished run, every field it has of its type and range
    summary = RunDir(run_dir, RetuneError).summary()
    if summary.get("engine") == "dask":
        raise RetuneError(
            f"{run_dir} was written by the dask engine, which keeps no candidates; "
            "run the local engine to retune"
        )
    if summary.get("saved_documents"):
        raise RetuneError(f"{run_dir} is a run against a saved index, which keeps no candidates")
    if summary.get("confirm") == "exact":
        raise RetuneError(f"{run_dir} is a run with --confirm exact, which keeps no candidates")
    needed = (
        "run_id",
        "candidates_floor",
        "threshold",
        "bands",
        "rows",
        "banding",
        "keep_rule",
        "documents",
        "inputs",
        "read",
    )
    missing = [k for k in needed if k not in summary]
    if missing:
        raise RetuneError(
            f"{path} lacks {', '.join(missing)}: the run kept no candidates "
            "(run it again with --output-dir with this version)"
        )
    candidates = read_table(run_dir, CANDIDATES)
    clusters = read_table(run_dir, CLUSTERS, ["id", "source", "line", "row", "too_short"])
    run_id = summary["run_id"]
    if run_tie(candidates) != run_id:
        raise RetuneError(f"{os.path.join(run_dir, CANDIDATES)} belongs to another run than {path}")
    if clusters.num_rows != summary.get("documents"):
        raise RetuneError(
            f"{os.path.join(run_dir, CLUSTERS)} has {clusters.num_rows} rows, "
            f"{path} counts {summary.get('documents')} documents"
        )
    n = clusters.num_rows
    checked_column(clusters, "too_short", os.path.join(run_dir, CLUSTERS), "bool")
    cand_path = os.path.join(run_dir, CANDIDATES)
    form = candidates_format(candidates, cand_path)
    a, b, sim, exact = check_candidates(candidates, n, cand_path, need_exact=form >= 2)
    large = _load_buckets(run_dir, run_id, n, summary, form)
    missing_key = score = None
    if summary["keep_rule"] != "first":
        keys = read_table(run_dir, KEEP_KEYS)
        if run_tie(keys) != run_id or keys.num_rows != n:
            raise RetuneError(
                f"{os.path.join(run_dir, KEEP_KEYS)} belongs to another run than {path}"
            )
        missing_key = keys["keep_missing"].to_numpy(zero_copy_only=False).astype(bool)
        score = keys["keep_score"].to_numpy().astype(np.float64)
    # ids are taken by number many times over: one contiguous array
    clusters = clusters.combine_chunks()
    return SavedRun(run_dir, summary, clusters, a, b, sim, exact, missing_key, score, large=large)


def _damaged(path: str, why: str) -> RetuneError:
    return RetuneError(f"{path} is damaged: {why}")


def candidates_format(table: pa.Table | pa.Schema, path: str) -> int:
    """The candidates' format version (1 for tables written before it was recorded)."""
    schema = table if isinstance(table, pa.Schema) else table.schema
    raw = (schema.metadata or {}).get(FORMAT_KEY)
    if raw is None:
        return 1
    try:
        form = int(raw.decode())
    except ValueError:
        raise _damaged(path, f"format version {raw!r} is not a number") from None
    if not 1 <= form <= CANDIDATES_FORMAT:
        raise RetuneError(
            f"{path} has candidates format {form}; this version reads up to "
            f"{CANDIDATES_FORMAT} (use a newer velmora-dedup)"
        )
    return form


def checked_column(table: pa.Table, name: str, path: str, kind: str) -> pa.ChunkedArray:
    """Column ``name``, refused when missing, of another ``kind`` of type, or holding nulls."""
    if name not in table.column_names:
        raise _damaged(path, f"column {name} is missing")
    column = table[name]
    t = column.type
    fits = {
        "integer": pa.types.is_integer(t),
        "float": pa.types.is_floating(t),
        "bool": pa.types.is_boolean(t),
        "list": pa.types.is_list(t) or pa.types.is_large_list(t),
    }[kind]
    if not fits:
        raise _damaged(path, f"column {name} is {t}, not {kind}")
    if column.null_count:
        raise _damaged(path, f"column {name} holds {column.null_count} nulls")
    return column


def check_candidates(
    table: pa.Table, n: int, path: str, need_exact: bool = True
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """``(a, b, similarity, exact)`` of a candidates table over ``n`` documents, refused in
    one line (:class:`RetuneError`) when a column is missing, of another type or holds
    nulls, a similarity is NaN or outside [0, 1], a pair is out of range, or a pair is
    listed twice. Tables written before ``exact`` was kept (``need_exact`` False) may
    lack it."""
    a = checked_column(table, "a", path, "integer").to_numpy().astype(np.int64, copy=False)
    b = checked_column(table, "b", path, "integer").to_numpy().astype(np.int64, copy=False)
    sim = (
        checked_column(table, "similarity", path, "float").to_numpy().astype(np.float64, copy=False)
    )
    if need_exact or "exact" in table.column_names:
        exact = checked_column(table, "exact", path, "bool").to_numpy(zero_copy_only=False)
        exact = exact.astype(bool)
    else:
        exact = np.zeros(len(a), dtype=bool)
    if np.isnan(sim).any():
        raise _damaged(path, f"{int(np.isnan(sim).sum())} similarities are NaN")
    outside = (sim < 0) | (sim > 1)
    if outside.any():
        raise _damaged(path, f"similarity {sim[outside][0]:g} is outside [0, 1]")
    wrong = (a < 0) | (a >= b) | (b >= n)
    if wrong.any():
        at = int(np.flatnonzero(wrong)[0])
        raise _damaged(path, f"pair ({a[at]}, {b[at]}) is not two documents a < b of the run's {n}")
    if len(a) > 1:
        order = np.lexsort((b, a))
        sa, sb = a[order], b[order]
        twice = (sa[1:] == sa[:-1]) & (sb[1:] == sb[:-1])
        if twice.any():
            at = int(np.flatnonzero(twice)[0])
            raise _damaged(path, f"pair ({sa[at]}, {sb[at]}) is listed twice")
    return a, b, sim, exact


def _load_buckets(
    run_dir: str, run_id: str, n: int, summary: dict, form: int
) -> LargeBuckets | None:
    """The large buckets of a run whose candidates have them (format 2 on)."""
    if form < 2:
        return None
    path = os.path.join(run_dir, CANDIDATE_BUCKETS)
    table = read_table(run_dir, CANDIDATE_BUCKETS)
    if run_tie(table) != run_id:
        raise RetuneError(f"{path} belongs to another run than {os.path.join(run_dir, SUMMARY)}")
    docs = (
        checked_column(table, "document", path, "integer").to_numpy().astype(np.int64, copy=False)
    )
    buckets = checked_column(table, "buckets", path, "list").combine_chunks()
    sketch = checked_column(table, "sketch", path, "list").combine_chunks()
    if len(docs) and not ((docs >= 0).all() and (docs < n).all()):
        raise _damaged(path, f"a document is not one of the run's {n}")
    if len(docs) > 1 and not (docs[1:] > docs[:-1]).all():
        raise _damaged(path, "documents are not each listed once, ascending")
    if buckets.values.null_count or sketch.values.null_count:
        raise _damaged(path, "a bucket or sketch value is null")
    width = int(summary.get("num_perm", 0)) or (len(sketch.values) // max(len(docs), 1))
    lengths = pc.list_value_length(sketch).to_numpy(zero_copy_only=False)
    if len(docs) and not (lengths == width).all():
        raise _damaged(path, f"a sketch does not hold {width} values")
    counts = pc.list_value_length(buckets).to_numpy(zero_copy_only=False).astype(np.int64)
    number = buckets.flatten().to_numpy().astype(np.int64)
    if len(number) and number.min() < 0:
        raise _damaged(path, "a bucket number is negative")
    document = np.repeat(docs, counts)
    order = np.lexsort((document, number))
    sb, sd = number[order], document[order]
    if len(sb) > 1 and ((sb[1:] == sb[:-1]) & (sd[1:] == sd[:-1])).any():
        raise _damaged(path, "a document is listed twice in one bucket")
    sketches = sketch.flatten().to_numpy().astype(np.uint64).reshape(len(docs), width)
    return LargeBuckets(number[order], document[order], docs, sketches)

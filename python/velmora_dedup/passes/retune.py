"""``velmora-dedup retune RUN_DIR --threshold T --output-dir NEW``: decide again from a run's candidates.

A run with ``--output-dir`` keeps every candidate pair at or above a floor
(:mod:`velmora_dedup.decide.candidates`). At any threshold from that floor up, the
decision of a run with the same banding needs no other pair: a pair under the
floor is under the threshold too. So the clusters, the kept documents and
every output of such a run come from the saved candidates alone, with no
document read and no sketch computed (``--write-deduplicated`` reads the
inputs once more, only to copy the kept documents).

The saved table lists each group of documents with identical sketches once:
its members paired with the first of them at 1.0. Every member is alike to
every other document exactly as the first is, so the decision runs over the
groups, and each member takes its group's answer:

- **representative**: groups are visited in keep order, a group standing at its
  member first in keep order. A group is removed when a kept group before it
  is alike (a pair at or above the threshold), and kept otherwise. Then each
  document that is not the kept member of a kept group is removed for the most
  similar kept document before it in keep order (ties to the earliest): the
  kept member of its own group at 1.0 when that is kept, otherwise one of the
  kept groups its group is alike to. That is the sequential visit of the run,
  pair for pair.
- **connected**: clusters are the components of the pairs at or above the
  threshold, each keeping its document first in keep order.

Buckets the run kept as their members (``candidate_buckets.parquet``, with the
sketch of each member) take part as the run's buckets do: the visit compares
each group it keeps with the members after it from their sketches, and the
components join members alike to one another, a block of members at a time,
comparing no pair whose ends are joined already. The pairs compared are those
the decision needs, not every pair of the bucket, so a bucket of thousands of
near-copies costs about its size per kept group, not its size squared.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from velmora_dedup._native import pair_similarity
from velmora_dedup.decide.banding import BandChoice
from velmora_dedup.decide.buckets import PAIR_CHUNK, Forest
from velmora_dedup.decide.candidates import CANDIDATES_FORMAT, FORMAT_KEY
from velmora_dedup.decide.pipeline import first_in_order
from velmora_dedup.decide.representatives import (
    BucketRows,
    order_by_key,
    representatives,
)
from velmora_dedup.errors import RetuneError
from velmora_dedup.io.fingerprints import check_record
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import ReadOptions
from velmora_dedup.io.remote import is_url
from velmora_dedup.io.writers import (
    CANDIDATE_BUCKETS,
    CANDIDATES,
    CLUSTER_SCHEMA,
    KEEP_KEYS,
    PAIR_SCHEMA,
    RETUNE,
    SUMMARY,
    InputChangedError,
    snapshot_sources,
    staging,
    write_deduplicated,
    write_summary,
    write_table,
)
from velmora_dedup.results.run import (
    StageTimer,
    banding_block,
    open_inputs,
    peak_rss_mb,
    stage_table,
)
from velmora_dedup.results.run_dir import RunDir, clobbers

__all__ = [
    "Decision",
    "LargeBuckets",
    "SavedRun",
    "candidates_format",
    "check_candidates",
    "checked_column",
    "decide",
    "load_run",
    "removed_curve",
]

CLUSTERS = "clusters.parquet"
OUTPUT_CHUNK = 1 << 20  # rows per written batch: a retune holds every row anyway
EXPAND_BLOCK = 1 << 20  # pairs of a large bucket compared at once


@dataclass
class LargeBuckets:
    """The buckets a run kept as their members, and each member's sketch once."""

    bucket: np.ndarray  # int64 per row: the bucket's number, ascending
    document: np.ndarray  # int64 per row: a member
    docs: np.ndarray  # int64: every member document once, ascending
    sketches: np.ndarray  # uint64 (len(docs), num_perm): row i is docs[i]'s sketch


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

    @property
    def documents(self) -> int:
        return self.clusters.num_rows

    @property
    def floor(self) -> float:
        return float(self.summary["candidates_floor"])


@dataclass
class Decision:
    """The answer at one threshold, as a run gives it (document numbers, input order)."""

    cluster: np.ndarray  # int64: the number of its cluster's kept document
    keep: np.ndarray  # bool
    duplicate_of: np.ndarray  # int64: the kept document it duplicates, or -1
    similarity: np.ndarray  # float64: of that pair; NaN when kept or not known
    pairs: tuple[np.ndarray, np.ndarray, np.ndarray]  # confirmed pairs (a < b, similarity)


# ---- reading a run --------------------------------------------------------------


def _read_table(run_dir: str, name: str, columns=None) -> pa.Table:
    # (the directory may be at a URL: read through its file system)
    return RunDir(run_dir, RetuneError).read_table(name, columns)


def _tie(table: pa.Table) -> str | None:
    meta = table.schema.metadata or {}
    tie = meta.get(b"velmora-run")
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
    candidates = _read_table(run_dir, CANDIDATES)
    clusters = _read_table(run_dir, CLUSTERS, ["id", "source", "line", "row", "too_short"])
    run_id = summary["run_id"]
    if _tie(candidates) != run_id:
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
        keys = _read_table(run_dir, KEEP_KEYS)
        if _tie(keys) != run_id or keys.num_rows != n:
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
    table = _read_table(run_dir, CANDIDATE_BUCKETS)
    if _tie(table) != run_id:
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


# ---- deciding -------------------------------------------------------------------


def _components(n: int, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The smallest member of each item's component of the pairs ``(a, b)``."""
    forest = Forest(n)
    forest.union(a, b)
    return forest.roots(np.arange(n, dtype=np.int64))


def _rank(run: SavedRun, keep: str) -> np.ndarray:
    """Each document's place in keep order under ``keep``."""
    n = run.documents
    numbers = np.arange(n, dtype=np.int64)
    if keep == "first":
        return numbers
    if keep != run.summary["keep_rule"] or run.keep_score is None:
        raise RetuneError(
            f"--keep {keep} needs the keep keys of a run made with --keep {keep}; "
            f"{run.run_dir} was made with --keep {run.summary['keep_rule']}"
        )
    return order_by_key(run.keep_missing, run.keep_score, numbers)


@dataclass
class _Plan:
    """What deciding needs that no threshold changes, for one keep rule.

    Groups of identical sketches are the components of the pairs at 1.0, which
    every threshold up to 1 keeps; a group is numbered by its smallest document.
    """

    rank: np.ndarray  # per document: its place in keep order
    group: np.ndarray  # per document: its group's number
    g0: np.ndarray  # per group number: its member first in keep order (no exact copy)
    by_group: np.ndarray  # the documents of groups of two or more, sorted by group
    others: int  # documents that are not their group's first: removed at every threshold
    # per document: the survivor of its exact copies when it is another of them, else -1
    exact_of: np.ndarray
    # the pairs between groups, each once, directed from the group earlier in keep order
    src: np.ndarray
    dst: np.ndarray
    sim: np.ndarray
    large: _Large | None = None  # the large buckets by group, when the run kept any


@dataclass
class _Large:
    """The large buckets of a run as rows of groups, and how to compare two groups.

    Rows are sorted by bucket and then keep order, a group once per bucket, as a
    visit takes its buckets' rows.
    """

    bucket: np.ndarray  # int64 per row
    group: np.ndarray  # int64 per row: a group number
    count: int  # buckets
    row_of: np.ndarray  # per group number: its row in sketches, or -1
    sketches: np.ndarray
    codes: np.ndarray  # the saved pairs between groups, as lo * n + hi, sorted
    code_sim: np.ndarray

    def similarity(self, x: np.ndarray, y: np.ndarray) -> np.ndarray:
        """Of groups ``x[k]`` and ``y[k]``: the saved pair's, else from their sketches
        (0 for two groups of which one has none: no candidates)."""
        n = len(self.row_of)
        x, y = np.asarray(x, dtype=np.int64), np.asarray(y, dtype=np.int64)
        out = np.zeros(len(x))
        if not len(x):
            return out
        if len(self.codes):
            want = np.minimum(x, y) * n + np.maximum(x, y)
            at = np.minimum(np.searchsorted(self.codes, want), len(self.codes) - 1)
            found = self.codes[at] == want
            out[found] = self.code_sim[at[found]]
        else:
            found = np.zeros(len(x), dtype=bool)
        rx, ry = self.row_of[x], self.row_of[y]
        measure = ~found & (rx >= 0) & (ry >= 0)
        if measure.any():
            out[measure] = pair_similarity(self.sketches, rx[measure], ry[measure])
        return out

    def shares(self, x: np.ndarray, y: np.ndarray) -> np.ndarray:
        """Whether groups ``x[k]`` and ``y[k]`` are members of one large bucket."""
        n = len(self.row_of)
        keys = self.bucket * n + self.group  # ascending: rows are sorted by bucket
        keys = np.sort(keys)
        order = np.argsort(self.group, kind="stable")
        g = self.group[order]
        starts = np.searchsorted(g, x, side="left")
        counts = np.searchsorted(g, x, side="right") - starts
        owner = np.repeat(np.arange(len(x)), counts)
        at = order[_ranges(starts, counts)]
        want = self.bucket[at] * n + y[owner]
        pos = np.minimum(np.searchsorted(keys, want), max(len(keys) - 1, 0))
        hit = np.zeros(len(x), dtype=bool)
        if len(keys):
            hit[owner[keys[pos] == want]] = True
        return hit


def _ranges(starts: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """The concatenation of ``arange(s, s + c)`` for each start and count."""
    offsets = np.cumsum(counts) - counts
    return np.repeat(starts - offsets, counts) + np.arange(int(counts.sum()), dtype=np.int64)


def _large_of(run: SavedRun, group: np.ndarray, rank: np.ndarray, g0: np.ndarray, pairs):
    """:class:`_Large` of the run's large buckets under one keep order."""
    large = run.large
    if large is None or not len(large.bucket):
        return None
    n = run.documents
    bucket, g = large.bucket, group[large.document]
    # a group once per bucket, in keep order within it
    order = np.lexsort((rank[g0[g]], g, bucket))
    bucket, g = bucket[order], g[order]
    once = np.r_[True, (bucket[1:] != bucket[:-1]) | (g[1:] != g[:-1])]
    bucket, g = bucket[once], g[once]
    order = np.lexsort((rank[g0[g]], bucket))
    row_of = np.full(n, -1, dtype=np.int64)
    row_of[group[large.docs]] = np.arange(len(large.docs))
    src, dst, sim = pairs
    codes = np.minimum(src, dst) * n + np.maximum(src, dst)
    by = np.argsort(codes)
    return _Large(
        bucket[order],
        g[order],
        int(bucket.max()) + 1,
        row_of,
        large.sketches,
        codes[by],
        sim[by],
    )


def _plan(run: SavedRun, keep: str) -> _Plan:
    if keep in run.plans:
        return run.plans[keep]
    n = run.documents
    rank = _rank(run, keep)
    copy = run.similarity == 1.0
    group = _components(n, run.a[copy], run.b[copy])
    # Exact copies (equal normalised text) were never sketched: a run takes the
    # survivor of each group of them (its first in keep order) through the visit,
    # and decides each other copy at its own place with the survivor's sketch. They
    # stay out of the visit here as well, and are decided as members of their group.
    exact_of = _exact_survivors(n, run.a[run.exact], run.b[run.exact], rank)
    visited = exact_of < 0
    # most documents are a group of their own: only the others are sorted (every
    # member of a group of two or more, so that a group whose one visited member is
    # not its number still finds it)
    size = np.bincount(group, minlength=n)
    every = np.flatnonzero(size[group] > 1)
    by_group = every[np.argsort(group[every], kind="stable")]
    multi = every[visited[every]]
    g0 = np.arange(n, dtype=np.int64)
    g0[group[multi]] = multi[first_in_order(group[multi], rank[multi])]
    ga, gb, gs = group[run.a[~copy]], group[run.b[~copy]], run.similarity[~copy]
    early = rank[g0[ga]] < rank[g0[gb]]
    src, dst = np.where(early, ga, gb), np.where(early, gb, ga)
    # a group with several heads meets another group once per head, at one similarity
    order = np.lexsort((dst, src))
    src, dst, gs = src[order], dst[order], gs[order]
    once = np.r_[True, (src[1:] != src[:-1]) | (dst[1:] != dst[:-1])] if len(src) else []
    src, dst, gs = src[once], dst[once], gs[once]
    plan = _Plan(
        rank=rank,
        group=group,
        g0=g0,
        by_group=by_group,
        others=int((g0[group[multi]] != multi).sum()) + int((~visited).sum()),
        exact_of=exact_of,
        src=src,
        dst=dst,
        sim=gs,
        large=_large_of(run, group, rank, g0, (src, dst, gs)),
    )
    run.plans[keep] = plan
    return plan


def _exact_survivors(n: int, a: np.ndarray, b: np.ndarray, rank: np.ndarray) -> np.ndarray:
    """Per document: the first in keep order of its exact copies when it is another
    of them, else -1; the copies are the components of the pairs ``(a, b)``."""
    exact_of = np.full(n, -1, dtype=np.int64)
    members = np.unique(np.r_[a, b])
    if not len(members):
        return exact_of
    label = _components(n, a, b)[members]
    survivor = members[first_in_order(label, rank[members])]
    others = survivor != members
    exact_of[members[others]] = survivor[others]
    return exact_of


def _check_threshold(run: SavedRun, threshold: float) -> None:
    if not 0.0 < threshold <= 1.0:  # (NaN too)
        raise RetuneError(f"--threshold {threshold:g} does not lie between 0 and 1")
    if threshold < run.floor:
        raise RetuneError(
            f"--threshold {threshold:g} is under the floor of the saved candidates "
            f"({run.floor:g}); pairs below it were not kept (run again with "
            "--keep-candidates-above to keep them)"
        )


def decide(
    run: SavedRun, threshold: float, cluster: str | None = None, keep: str | None = None
) -> Decision:
    """The answer of the run at ``threshold`` (from its floor up), by ``cluster`` mode
    and ``keep`` rule (the run's own when None)."""
    _check_threshold(run, threshold)
    cluster = cluster or run.summary.get("cluster_mode", "representative")
    plan = _plan(run, keep or run.summary["keep_rule"])
    on = plan.sim >= threshold
    src, dst, sim = plan.src[on], plan.dst[on], plan.sim[on]
    if cluster == "connected":
        alike = run.similarity >= threshold
        pairs = (run.a[alike], run.b[alike], run.similarity[alike])
        if plan.large is not None:
            la, lb, ls = _large_links(plan, src, dst, threshold)
            src, dst, sim = np.r_[src, la], np.r_[dst, lb], np.r_[sim, ls]
            pairs = _sorted_pairs(
                np.r_[pairs[0], plan.g0[la]], np.r_[pairs[1], plan.g0[lb]], np.r_[pairs[2], ls]
            )
        return _connected(run.documents, plan, src, dst, sim, pairs, threshold)
    if plan.large is None:
        return _representative(run.documents, plan, src, dst, sim, _visit(src, dst))
    visit = _large_visit(run.documents, plan, src, dst, threshold)
    ka, kb, ks = _large_kept_pairs(plan, visit, threshold)
    # with the saved pairs, each once (a pair can be both saved and in a large bucket)
    src, dst, sim = _once(np.r_[src, ka], np.r_[dst, kb], np.r_[sim, ks], len(plan.rank))
    return _representative(run.documents, plan, src, dst, sim, visit)


def _sorted_pairs(a, b, s):
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    order = np.lexsort((hi, lo))
    return lo[order], hi[order], s[order]


def _once(src, dst, sim, n):
    code = np.minimum(src, dst) * n + np.maximum(src, dst)
    _, first = np.unique(code, return_index=True)
    return src[first], dst[first], sim[first]


def _large_visit(n: int, plan: _Plan, src, dst, threshold: float):
    """``(groups, kept)`` as :func:`_visit` gives them, the large buckets taking part:
    the run's visit (:func:`~velmora_dedup.decide.representatives.representatives`) over the
    groups, each saved pair at or above ``threshold`` a bucket of its two groups."""
    large = plan.large
    rank = plan.rank[plan.g0]  # a group's place: its first member's
    two = np.arange(large.count, large.count + len(src), dtype=np.int64)
    rows = BucketRows(
        np.r_[large.bucket, np.repeat(two, 2)],
        np.r_[large.group, np.column_stack([src, dst]).ravel()],
        np.zeros(1, dtype=np.int64),
    )
    answer = representatives(
        np.empty((0, n), dtype=np.uint64), n, rank, large.similarity, threshold, rows=rows
    )
    groups = np.unique(rows.item)
    return groups, answer.duplicate_of[groups] < 0


def _large_kept_pairs(plan: _Plan, visit, threshold: float):
    """The pairs of large buckets at or above ``threshold`` with a kept group at one end,
    directed from the group earlier in keep order, each once."""
    large = plan.large
    n = len(plan.rank)
    groups, kept = visit
    is_kept = np.zeros(n, dtype=bool)
    is_kept[groups[kept]] = True
    starts = np.searchsorted(large.bucket, np.arange(large.count))
    sizes = np.diff(np.r_[starts, len(large.bucket)])
    rows = np.flatnonzero(is_kept[large.group])
    first, count = starts[large.bucket[rows]], sizes[large.bucket[rows]]
    total = np.cumsum(count)
    parts = []
    start = 0
    while start < len(rows):
        done = int(total[start - 1]) if start else 0
        end = max(int(np.searchsorted(total, done + EXPAND_BLOCK, side="right")), start + 1)
        part = slice(start, end)
        x = np.repeat(large.group[rows[part]], count[part])
        y = large.group[_ranges(first[part], count[part])]
        x, y = x[x != y], y[x != y]
        sim = np.empty(len(x))
        for lo in range(0, len(x), PAIR_CHUNK):
            sim[lo : lo + PAIR_CHUNK] = large.similarity(
                x[lo : lo + PAIR_CHUNK], y[lo : lo + PAIR_CHUNK]
            )
        ok = sim >= threshold
        parts.append((x[ok], y[ok], sim[ok]))
        start = end
    if not parts:
        return np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0)
    x, y, sim = (np.concatenate(p) for p in zip(*parts, strict=True))
    place = plan.rank[plan.g0]
    early = place[x] < place[y]
    src, dst = np.where(early, x, y), np.where(early, y, x)
    return _once(src, dst, sim, n)


def _large_links(plan: _Plan, src, dst, threshold: float):
    """Pairs of large buckets at or above ``threshold`` whose components are those of
    every such pair, with the saved pairs ``(src, dst)`` (alike already).

    A bucket's members are taken a block at a time. Each is compared first with
    one member of every component before its block, then with the members up to
    it whose component is still not its own; what is alike is joined before the
    next block, and a member keeps one link per component it joins. A bucket of
    near-copies is one component after its first block, and each later member
    costs one comparison.
    """
    large = plan.large
    n = len(plan.rank)
    forest = Forest(n)
    forest.union(src, dst)
    starts = np.searchsorted(large.bucket, np.arange(large.count))
    ends = np.r_[starts[1:], len(large.bucket)]
    links: list[tuple[np.ndarray, np.ndarray, np.ndarray]] = []

    def link(x: np.ndarray, y: np.ndarray) -> None:
        """Compare the pairs, keep one alike pair per member and component, join them."""
        if not len(x):
            return
        sim = large.similarity(x, y)
        ok = sim >= threshold
        x, y, sim = x[ok], y[ok], sim[ok]
        if not len(x):
            return
        root = forest.roots(y)
        _, first = np.unique(np.column_stack([x, root]), axis=0, return_index=True)
        x, y, sim = x[first], y[first], sim[first]
        forest.union(x, y)
        links.append((x, y, sim))

    for lo, hi in zip(starts.tolist(), ends.tolist(), strict=True):
        members = large.group[lo:hi]
        k = len(members)
        block = max(1, EXPAND_BLOCK // k)
        for at in range(0, k, block):
            mine = members[at : at + block]
            before = members[:at]
            # one member of each component before the block
            _, one = np.unique(forest.roots(before), return_index=True)
            heads = before[one]
            rm, rh = forest.roots(mine), forest.roots(heads)
            i, j = (
                np.repeat(np.arange(len(mine)), len(heads)),
                np.tile(np.arange(len(heads)), len(mine)),
            )
            apart = rm[i] != rh[j]
            link(mine[i[apart]], heads[j[apart]])
            # then every member up to it still apart (the block's own among them)
            upto = members[: at + len(mine)]
            rm, ru = forest.roots(mine), forest.roots(upto)
            i = np.repeat(np.arange(len(mine)), len(upto))
            j = np.tile(np.arange(len(upto)), len(mine))
            want = (j < i + at) & (rm[i] != ru[j])
            link(mine[i[want]], upto[j[want]])
    if not links:
        return np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0)
    return tuple(np.concatenate(p) for p in zip(*links, strict=True))


def _visit(src: np.ndarray, dst: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """``(groups, kept)``: the groups in any pair, and whether the keep-order visit
    keeps each; pairs directed from the earlier group.

    A group is removed once a kept group before it is alike, and kept once every
    group before it alike is removed, so each round decides at least the earliest
    undecided group; the work is done over the groups in pairs only.
    """
    groups, inverse = np.unique(np.r_[src, dst], return_inverse=True)
    m = len(groups)
    s, d = inverse[: len(src)], inverse[len(src) :]
    status = np.zeros(m, dtype=np.int8)  # 0 undecided, 1 kept, 2 removed
    while len(s):
        blocked = np.zeros(m, dtype=bool)
        blocked[d[status[s] == 0]] = True  # an undecided group before it
        hit = np.zeros(m, dtype=bool)
        hit[d[status[s] == 1]] = True  # a kept group before it
        undecided = status == 0
        status[undecided & hit] = 2
        status[undecided & ~hit & ~blocked] = 1
        live = status[d] == 0
        s, d = s[live], d[live]
    status[status == 0] = 1  # groups whose every pair led to removed groups
    return groups, status == 1


def _representative(n: int, plan: _Plan, src, dst, gs, visit) -> Decision:
    """The answer from the visit's ``(groups, kept)`` and the pairs at or above the
    threshold with a kept group at one end (or more pairs)."""
    rank, group, g0 = plan.rank, plan.group, plan.g0
    groups, kept = visit
    status = np.ones(n, dtype=np.int8)  # per group number: 1 kept (every group in no pair)
    status[groups[~kept]] = 2
    # the kept documents each document can be removed for: the kept member of a
    # kept group alike to its group, before it in keep order
    numbers = np.arange(n, dtype=np.int64)
    kept_group = status[group] == 1
    head_kept = kept_group & (g0[group] == numbers)
    entries_k, entries_d, entries_s = [], [], []
    for x, y in ((src, dst), (dst, src)):  # x the kept group, y the group of the document
        on = status[x] == 1
        x, y, s = x[on], y[on], gs[on]
        members, owner = _members(plan, y)
        k = g0[x][owner]
        before = rank[k] < rank[members]
        entries_k.append(k[before])
        entries_d.append(members[before])
        entries_s.append(s[owner][before])
    # within a kept group, the others duplicate its kept member at 1.0
    others = np.flatnonzero(kept_group & ~head_kept)
    entries_k.append(g0[group[others]])
    entries_d.append(others)
    entries_s.append(np.ones(len(others)))
    k, d, s = (np.concatenate(e) for e in (entries_k, entries_d, entries_s))
    dup = np.full(n, -1, dtype=np.int64)
    similarity = np.full(n, np.nan)
    if len(d):
        # best first: most similar, then the earliest kept one in keep order
        order = np.lexsort((rank[k], -s, d))
        d_sorted = d[order]
        first = np.r_[True, d_sorted[1:] != d_sorted[:-1]]
        best = order[first]
        dup[d[best]] = k[best]
        similarity[d[best]] = s[best]
    # an exact copy's pair is the one it is removed for only, as the run lists it
    chosen = (plan.exact_of[d] < 0) | (dup[d] == k)
    k, d, s = k[chosen], d[chosen], s[chosen]
    keep = dup < 0
    cluster = np.where(keep, numbers, dup)
    pa_, pb_ = np.minimum(k, d), np.maximum(k, d)
    order = np.lexsort((pb_, pa_))
    return Decision(cluster, keep, dup, similarity, (pa_[order], pb_[order], s[order]))


def _members(plan: _Plan, wanted: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """``(members, owner)``: every document of each group in ``wanted``, and the index
    in ``wanted`` it came from."""
    order = plan.by_group
    g = plan.group[order]
    starts = np.searchsorted(g, wanted, side="left")
    counts = np.searchsorted(g, wanted, side="right") - starts
    # a group of one (absent from by_group) is its own member
    alone = counts == 0
    counts[alone] = 1
    owner = np.repeat(np.arange(len(wanted)), counts)
    offsets = np.cumsum(counts) - counts
    at = np.repeat(starts - offsets, counts) + np.arange(int(counts.sum()))
    members = order[np.minimum(at, max(len(order) - 1, 0))] if len(order) else at
    single = alone[owner]
    members = np.where(single, wanted[owner], members)
    return members, owner


def _connected(n: int, plan: _Plan, ga, gb, gs, pairs, threshold: float = 1.0) -> Decision:
    rank, group = plan.rank, plan.group
    numbers = np.arange(n, dtype=np.int64)
    copies = np.flatnonzero(group != numbers)
    labels = _components(n, np.r_[ga, copies], np.r_[gb, group[copies]])
    kept_of = first_in_order(labels, rank)
    keep = kept_of == numbers
    dup = np.where(keep, -1, kept_of)
    similarity = np.full(n, np.nan)
    removed = np.flatnonzero(~keep)
    x, y = group[dup[removed]], group[removed]
    similarity[removed[x == y]] = 1.0
    # otherwise the pair of the two groups, when they are alike
    code = np.minimum(ga, gb) * n + np.maximum(ga, gb)
    order = np.argsort(code)
    code, by_code = code[order], gs[order]
    want = np.minimum(x, y) * n + np.maximum(x, y)
    found = np.zeros(len(want), dtype=bool)
    if len(code):
        at = np.minimum(np.searchsorted(code, want), len(code) - 1)
        found = (x != y) & (code[at] == want)
        similarity[removed[found]] = by_code[at[found]]
    if plan.large is not None:
        # or the two groups share a large bucket and are alike there
        ask = np.flatnonzero(~found & (x != y))
        if len(ask):
            ask = ask[plan.large.shares(x[ask], y[ask])]
            s = plan.large.similarity(x[ask], y[ask])
            alike = s >= threshold
            similarity[removed[ask[alike]]] = s[alike]
    return Decision(kept_of, keep, dup, similarity, pairs)


def removed_curve(
    run: SavedRun, thresholds: np.ndarray, cluster: str | None = None, keep: str | None = None
) -> np.ndarray:
    """Documents removed at each of ``thresholds`` (each from the run's floor up).

    Only the counts: every document that is not its group's first is removed at
    any threshold, so each threshold costs the visit of the groups alone.
    """
    cluster = cluster or run.summary.get("cluster_mode", "representative")
    plan = _plan(run, keep or run.summary["keep_rule"])
    counts = []
    for t in thresholds:
        _check_threshold(run, float(t))
        on = plan.sim >= t
        src, dst = plan.src[on], plan.dst[on]
        if plan.large is not None:
            if cluster == "connected":
                la, lb, _ = _large_links(plan, src, dst, float(t))
                src, dst = np.r_[src, la], np.r_[dst, lb]
            else:
                _, kept = _large_visit(run.documents, plan, src, dst, float(t))
                counts.append(plan.others + int((~kept).sum()))
                continue
        if cluster == "connected":
            groups, inverse = np.unique(np.r_[src, dst], return_inverse=True)
            roots = _components(len(groups), inverse[: len(src)], inverse[len(src) :])
            # a component of k groups keeps one document of them
            counts.append(plan.others + len(groups) - len(np.unique(roots)))
        else:
            _, kept = _visit(src, dst)
            counts.append(plan.others + int((~kept).sum()))
    return np.array(counts, dtype=np.int64)


def _summary(run: SavedRun, decision: Decision, args, keep: str, cluster: str) -> dict:
    old = run.summary
    n = run.documents
    _, sizes = np.unique(decision.cluster, return_counts=True)
    choice = BandChoice(old["bands"], old["rows"], float("nan"), float("nan"))
    summary = dict(old)
    # the run's copy is not this one's (write_outputs counts this one's, if any)
    for name in ("records_passed_through", "records_dropped_bad"):
        summary.pop(name, None)
    summary.update(
        run_id=os.urandom(16).hex(),
        command=_command(args),
        # a retune compares nothing: its candidates are the saved pairs it decided over
        candidates=int((run.similarity >= args.threshold).sum()),
        confirmed_pairs=len(decision.pairs[0]),
        clusters=int((sizes > 1).sum()),
        documents_removed=int(n - decision.keep.sum()),
        threshold=args.threshold,
        banding={**banding_block(choice, args.threshold), "slots": old["banding"]["slots"]},
        cluster_mode=cluster,
        keep_rule=keep,
        keep_field=old.get("keep_field") if keep == "field" else None,
        retuned_from={
            "run_dir": run.run_dir if is_url(run.run_dir) else os.path.abspath(run.run_dir),
            "run_id": old["run_id"],
            "threshold": old["threshold"],
        },
    )
    return summary


def _command(args) -> list[str]:
    argv = ["velmora-dedup", "retune", args.run_dir, "--threshold", repr(args.threshold)]
    for flag, value in (("--cluster", args.cluster), ("--keep", args.keep)):
        if value is not None:
            argv += [flag, value]
    argv += ["--output-dir", args.output_dir]
    argv += [
        f
        for f, on in (
            ("--jsonl", args.jsonl),
            ("--write-deduplicated", args.write_deduplicated),
            ("--drop-bad", args.drop_bad),
        )
        if on
    ]
    return argv


def _ids(run: SavedRun, numbers: np.ndarray) -> pa.Array:
    return (
        run.clusters["id"].chunk(0).take(pa.array(numbers))
        if run.documents
        else pa.array([], pa.string())
    )


def _cluster_batches(run: SavedRun, d: Decision):
    t = run.clusters
    for start in range(0, t.num_rows, OUTPUT_CHUNK):
        part = slice(start, start + OUTPUT_CHUNK)
        dup = d.duplicate_of[part]
        chunk = t.slice(start, OUTPUT_CHUNK)
        yield pa.record_batch(
            [
                chunk["id"].combine_chunks(),
                chunk["source"].combine_chunks(),
                chunk["line"].combine_chunks(),
                chunk["row"].combine_chunks(),
                pa.array(d.cluster[part]),
                pa.array(d.keep[part]),
                chunk["too_short"].combine_chunks(),
                pc.if_else(pa.array(dup >= 0), _ids(run, np.maximum(dup, 0)), None)
                if len(dup)
                else pa.array([], pa.string()),
                pa.array(d.similarity[part], type=pa.float64(), from_pandas=True),
            ],
            schema=CLUSTER_SCHEMA,
        )


def _pair_batches(run: SavedRun, pairs):
    a, b, s = pairs
    for start in range(0, len(a), OUTPUT_CHUNK):
        part = slice(start, start + OUTPUT_CHUNK)
        yield pa.record_batch(
            [_ids(run, a[part]), _ids(run, b[part]), pa.array(s[part])], schema=PAIR_SCHEMA
        )


def _copy_tied(run: SavedRun, name: str, target: str, run_id: str) -> None:
    """A file of the saved run, tied to the new run's summary."""
    table = _read_table(run.run_dir, name)
    meta = {**(table.schema.metadata or {}), b"velmora-run": run_id.encode()}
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
    with staging(args.output_dir, RETUNE) as stage:
        with timer("write"):
            out = stage.dir

            def jsonl(name):
                return os.path.join(out, name) if args.jsonl else None

            write_table(
                stage.path(CLUSTERS),
                CLUSTER_SCHEMA,
                _cluster_batches(run, decision),
                jsonl("clusters.jsonl"),
            )
            write_table(
                stage.path("pairs.parquet"),
                PAIR_SCHEMA,
                _pair_batches(run, decision.pairs),
                jsonl("pairs.jsonl"),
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
        summary["stages"] = stage_table(timer.stages, run.documents, 0, ())
        summary["peak_rss_mb"] = peak_rss_mb()
        write_summary(stage, RETUNE, summary)
        stage.commit()


def _largest(run: SavedRun, d: Decision, top: int):
    from velmora_dedup.results.run import SHOWN_IDS, ClusterReport

    if top <= 0 or d.keep.all():
        return []
    numbers, sizes = np.unique(d.cluster, return_counts=True)
    multi = sizes > 1
    numbers, sizes = numbers[multi], sizes[multi]
    reports = []
    for number, size in zip(
        *(x[np.lexsort((numbers, -sizes))[:top]].tolist() for x in (numbers, sizes)), strict=True
    ):
        members = np.flatnonzero(d.cluster == number)
        members = np.r_[number, members[members != number]][:SHOWN_IDS]
        s = d.similarity[d.cluster == number]
        s = s[~np.isnan(s)]
        reports.append(
            ClusterReport(
                number,
                size,
                _ids(run, members).to_pylist(),
                float(s.min()) if len(s) else float("nan"),
                float(s.max()) if len(s) else float("nan"),
            )
        )
    return reports

"""What the page computes from a run's tables: removal by input file (or directory),
exact copies removed, cluster sizes, documents removed against the threshold, and the
sample pairs across the similarity range. Each is
bounded, so a page of a million documents is the size of one of a hundred."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.config.report import ReportLimits
from velmora_dedup.decide.components import smallest_members
from velmora_dedup.decide.from_candidates import removed_curve
from velmora_dedup.errors import DedupError
from velmora_dedup.report.load import RunTables, rows_of
from velmora_dedup.results.saved_run import load_run

__all__ = [
    "Sample",
    "cluster_sizes",
    "curve_thresholds",
    "exact_removed",
    "pick_samples",
    "removal_by_directory",
    "removal_by_source",
    "removed_curve_of",
    "representative_removed_curve",
    "similarity_bins",
    "size_histogram",
    "stratified_pick",
]


def removal_by_source(clusters: pa.Table) -> list[tuple[str, int, int]]:
    """``(source, documents, removed)`` of every input file, most removed first
    (then most documents, then by name)."""
    encoded = pc.dictionary_encode(clusters["source"]).combine_chunks()
    codes = encoded.indices.to_numpy(zero_copy_only=False)
    names = encoded.dictionary.to_pylist()
    removed_mask = ~clusters["keep"].to_numpy(zero_copy_only=False).astype(bool)
    docs = np.bincount(codes, minlength=len(names))
    removed = np.bincount(codes, weights=removed_mask, minlength=len(names)).astype(np.int64)
    rows = [(str(names[i]), int(docs[i]), int(removed[i])) for i in range(len(names))]
    rows.sort(key=lambda r: (-r[2], -r[1], r[0]))
    return rows


def _directory(source: str) -> str:
    # sources are paths or URLs, both with '/' between their parts (a Windows path's
    # '\\' too, where a run named it so)
    cut = max(source.rfind("/"), source.rfind("\\"))
    return source[: cut + 1] if cut >= 0 else "./"


def removal_by_directory(rows: list[tuple[str, int, int]]) -> list[tuple[str, int, int]] | None:
    """``rows`` of :func:`removal_by_source` summed up by directory, when every input file
    holds one document (a file is then kept or removed whole, and a row per file says
    only 100% or 0%); None otherwise, or when there is one file only."""
    if len(rows) < 2 or any(docs != 1 for _, docs, _ in rows):
        return None
    docs: dict[str, int] = {}
    removed: dict[str, int] = {}
    for source, n, r in rows:
        d = _directory(source)
        docs[d] = docs.get(d, 0) + n
        removed[d] = removed.get(d, 0) + r
    out = [(d, docs[d], removed[d]) for d in docs]
    out.sort(key=lambda r: (-r[2], -r[1], r[0]))
    return out


def exact_removed(tables: RunTables) -> int | None:
    """Removed documents that are exact copies (equal normalised text) of another.

    Exact copies are the components of the candidates' pairs marked exact: a
    component of m documents holds m - 1 copies of one text, so of its removed
    members at most m - 1 went as copies (when all m went, one of them was removed
    as a near-duplicate of another text). A run without that mark (one without
    candidates.parquet) says how many copies its exact pass found, if anything."""
    if tables.exact_a is None:
        count = tables.summary.get("exact_duplicates")
        return int(count) if isinstance(count, int) and not isinstance(count, bool) else None
    if not len(tables.exact_a):
        return 0
    n = tables.clusters.num_rows
    members = np.unique(np.r_[tables.exact_a, tables.exact_b])
    label = smallest_members(n, tables.exact_a, tables.exact_b)[members]
    keep = tables.clusters["keep"].to_numpy(zero_copy_only=False).astype(bool)[members]
    groups, which, size = np.unique(label, return_inverse=True, return_counts=True)
    removed = np.bincount(which, weights=~keep, minlength=len(groups)).astype(np.int64)
    return int(np.minimum(removed, size - 1).sum())


def cluster_sizes(clusters: pa.Table) -> tuple[np.ndarray, np.ndarray]:
    """``(cluster numbers, sizes)`` of every cluster, too-short documents left out
    (each is its own cluster of one, never compared)."""
    short = clusters["too_short"].to_numpy(zero_copy_only=False).astype(bool)
    number = clusters["cluster"].to_numpy(zero_copy_only=False).astype(np.int64)[~short]
    return np.unique(number, return_counts=True)


_UNKNOWN, _KEPT, _REMOVED = 0, 1, 2
# Below this many open pairs a round of the array form costs more than visiting them.
_SEQUENTIAL_PAIRS = 20000


def _removed_at(n: int, a: np.ndarray, b: np.ndarray) -> int:
    """Documents removed when ``(a, b)`` (a < b) are the pairs at or above a threshold."""
    state = np.full(n, _UNKNOWN, dtype=np.int8)
    # earlier partners of each document not yet known to be removed
    pending = np.bincount(b, minlength=n)
    state[pending == 0] = _KEPT
    # Round by round: a document is removed as soon as one earlier partner is kept,
    # and kept once all of them are removed. A round decides a whole depth of the
    # pair graph at once; pairs that cannot change anything more are dropped, so
    # the rounds shrink.
    while len(b) > _SEQUENTIAL_PAIRS:
        sa = state[a]
        state[b[sa == _KEPT]] = _REMOVED
        gone = sa == _REMOVED
        np.subtract.at(pending, b[gone], 1)
        touched = b[gone]
        state[touched[(pending[touched] == 0) & (state[touched] == _UNKNOWN)]] = _KEPT
        open_pairs = (state[b] == _UNKNOWN) & ~gone
        if open_pairs.sum() == len(b):
            break  # no progress: only the visit in order decides the rest
        a, b = a[open_pairs], b[open_pairs]
    # The rest in input order. When the pairs of document y are visited, every
    # earlier open document is decided (its own open pairs came before).
    order = np.argsort(b, kind="stable")
    marks = state.tolist()
    previous = -1
    for x, y in zip(a[order].tolist(), b[order].tolist(), strict=True):
        if y != previous:
            if previous >= 0 and marks[previous] == _UNKNOWN:
                marks[previous] = _KEPT
            previous = y
        if marks[y] == _UNKNOWN and marks[x] == _KEPT:
            marks[y] = _REMOVED
    return marks.count(_REMOVED)


def representative_removed_curve(
    n_documents: int, a: np.ndarray, b: np.ndarray, sim: np.ndarray, thresholds: np.ndarray
) -> np.ndarray:
    """Documents removed at each threshold by the representative rule in input order:
    documents are visited in order, and one is removed when a kept earlier document
    has a pair with it of similarity at least the threshold."""
    return np.array(
        [_removed_at(n_documents, a[sim >= t], b[sim >= t]) for t in thresholds],
        dtype=np.int64,
    )


def removed_curve_of(tables: RunTables, thresholds: np.ndarray) -> tuple[np.ndarray, str]:
    """Documents removed at each of ``thresholds``, and how they were computed."""
    if tables.from_candidates:
        try:
            run = load_run(tables.run_dir)
            # the run's own cluster and keep rules, as velmora-dedup retune decides
            return np.asarray(removed_curve(run, thresholds), dtype=np.int64), "the run's rules"
        except DedupError as error:
            tables.notes.append(f"The saved candidates could not be decided again ({error}).")
    n = tables.clusters.num_rows
    curve = representative_removed_curve(
        n, tables.cand_a, tables.cand_b, tables.cand_sim, thresholds
    )
    return curve, "by representative, in input order"


@dataclass
class Sample:
    kept: int  # document numbers
    removed: int
    similarity: float
    bin: int = -1  # of a removed pair: its similarity bin (see :func:`similarity_bins`)


def pick_samples(tables: RunTables, limits: ReportLimits) -> tuple[list[Sample], list[Sample]]:
    """Removed documents beside the kept one they duplicate, a few from each similarity
    bin between the threshold and 1 (:func:`stratified_pick`), and candidate pairs just
    below the threshold."""
    t = float(tables.summary["threshold"])
    c = tables.clusters
    sim = c["similarity"].to_numpy(zero_copy_only=False).astype(np.float64)
    keep = c["keep"].to_numpy(zero_copy_only=False).astype(bool)
    removed = np.flatnonzero(~keep & np.isfinite(sim))
    edges = similarity_bins(min(t, 1.0), limits.sample_bins)
    picked = stratified_pick(sim[removed], edges, limits.samples)
    rows = np.concatenate([removed[p] for p in picked]) if picked else np.empty(0, np.int64)
    bins = np.concatenate([np.full(len(p), b) for b, p in enumerate(picked)]) if picked else []
    kept_rows = np.array([], dtype=np.int64)
    if len(rows):
        of = c["duplicate_of"].take(pa.array(rows)).combine_chunks()
        kept_rows = rows_of(c["id"], of)
    over = [
        Sample(int(k), int(r), float(sim[r]), int(b))
        for r, k, b in zip(rows, kept_rows, bins, strict=True)
        if k >= 0
    ]
    below_idx = np.flatnonzero(tables.cand_sim < t)
    below_idx = below_idx[np.lexsort((below_idx, -tables.cand_sim[below_idx]))][: limits.samples]
    under = [
        Sample(int(tables.cand_a[i]), int(tables.cand_b[i]), float(tables.cand_sim[i]))
        for i in below_idx
    ]
    return over, under


def similarity_bins(low: float, bins: int = 10) -> np.ndarray:
    """``bins + 1`` edges splitting ``[low, 1]`` evenly: the strata a reviewer judges a run by.

    ``low`` is the run's threshold (for removed pairs) or its candidates floor."""
    if not 0.0 <= low <= 1.0 or bins < 1:
        raise ValueError(f"similarity bins need 0 <= low <= 1 and bins >= 1, not {low}, {bins}")
    return np.linspace(low, 1.0, bins + 1)


def stratified_pick(similarity: np.ndarray, edges: np.ndarray, per_bin: int) -> list[np.ndarray]:
    """For each bin ``[edges[i], edges[i+1])`` (the last one closed), the positions of up to
    ``per_bin`` of the values falling in it, spread evenly over the bin's values in order.

    Evenly spaced in sorted order rather than drawn at random, so the same run always shows
    the same pairs and each bin's picks run from its lowest value to its highest; ties in
    similarity are taken in position order. NaN (no similarity) falls in no bin."""
    sim = np.asarray(similarity, dtype=np.float64)
    edges = np.asarray(edges, dtype=np.float64)
    which = np.searchsorted(edges, sim, side="right") - 1
    which[sim == edges[-1]] = len(edges) - 2  # the top edge belongs to the last bin
    inside = np.isfinite(sim) & (which >= 0) & (which < len(edges) - 1)
    out = []
    for b in range(len(edges) - 1):
        members = np.flatnonzero(inside & (which == b))
        members = members[np.lexsort((members, sim[members]))]
        if len(members) > per_bin:
            members = members[
                np.unique(np.linspace(0, len(members) - 1, per_bin).round().astype(int))
            ]
        out.append(members[:per_bin] if per_bin > 0 else members[:0])
    return out


def curve_thresholds(floor: float, threshold: float, points: int) -> np.ndarray:
    """``points`` thresholds from ``floor`` to 1, the run's own among them."""
    grid = np.linspace(min(floor, threshold), 1.0, points)
    return np.unique(np.append(grid, threshold))


def size_histogram(sizes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Clusters per size class, the classes powers of two: [1,2), [2,4), [4,8) ..."""
    top = int(sizes.max(initial=1))
    edges = 2 ** np.arange(0, max(int(np.ceil(np.log2(top + 1))), 1) + 1)
    counts, _ = np.histogram(sizes, bins=edges)
    return counts, edges

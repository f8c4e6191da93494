"""The buckets a run kept as their members, in a decision from its saved candidates.

A bucket too large to list as pairs is saved as its members, with one sketch
each (``candidate_buckets.parquet``). Deciding again, the members take part as
the run's buckets do: the visit compares each group it keeps with the members
after it from their sketches (:func:`large_visit`, :func:`large_kept_pairs`),
and the components join members alike to one another a block at a time,
comparing no pair whose ends are joined already (:func:`large_links`). The
pairs compared are those the decision needs, not every pair of the bucket, so
a bucket of thousands of near-copies costs about its size per kept group, not
its size squared.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from velmora_dedup._native import pair_similarity
from velmora_dedup.decide.buckets import PAIR_CHUNK
from velmora_dedup.decide.components import Forest
from velmora_dedup.decide.representatives import BucketRows, representatives

if TYPE_CHECKING:
    from velmora_dedup.decide.from_candidates import Plan

__all__ = [
    "LargeBuckets",
    "LargeGroups",
    "large_groups",
    "large_kept_pairs",
    "large_links",
    "large_visit",
    "once",
    "ranges",
]

EXPAND_BLOCK = 1 << 20  # pairs of a large bucket compared at once


@dataclass
class LargeBuckets:
    """The buckets a run kept as their members, and each member's sketch once."""

    bucket: np.ndarray  # int64 per row: the bucket's number, ascending
    document: np.ndarray  # int64 per row: a member
    docs: np.ndarray  # int64: every member document once, ascending
    sketches: np.ndarray  # uint64 (len(docs), num_perm): row i is docs[i]'s sketch


@dataclass
class LargeGroups:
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
        at = order[ranges(starts, counts)]
        want = self.bucket[at] * n + y[owner]
        pos = np.minimum(np.searchsorted(keys, want), max(len(keys) - 1, 0))
        hit = np.zeros(len(x), dtype=bool)
        if len(keys):
            hit[owner[keys[pos] == want]] = True
        return hit


def ranges(starts: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """The concatenation of ``arange(s, s + c)`` for each start and count."""
    offsets = np.cumsum(counts) - counts
    return np.repeat(starts - offsets, counts) + np.arange(int(counts.sum()), dtype=np.int64)


def once(src, dst, sim, n):
    code = np.minimum(src, dst) * n + np.maximum(src, dst)
    _, first = np.unique(code, return_index=True)
    return src[first], dst[first], sim[first]


def large_groups(
    large: LargeBuckets | None, n: int, group: np.ndarray, rank: np.ndarray, g0: np.ndarray, pairs
) -> LargeGroups | None:
    """:class:`LargeGroups` of a run's large buckets (over its ``n`` documents) under one
    keep order."""
    if large is None or not len(large.bucket):
        return None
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
    return LargeGroups(
        bucket[order],
        g[order],
        int(bucket.max()) + 1,
        row_of,
        large.sketches,
        codes[by],
        sim[by],
    )


def large_visit(n: int, plan: Plan, src, dst, threshold: float):
    """``(groups, kept)`` as the visit of the groups alone gives them, the large buckets taking part:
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


def large_kept_pairs(plan: Plan, visit, threshold: float):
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
        y = large.group[ranges(first[part], count[part])]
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
    return once(src, dst, sim, n)


def large_links(plan: Plan, src, dst, threshold: float):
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

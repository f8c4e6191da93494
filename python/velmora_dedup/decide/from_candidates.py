"""Deciding again from a run's saved candidates, at a threshold from their floor up.

A run with ``--output-dir`` keeps every candidate pair at or above a floor
(:mod:`velmora_dedup.decide.candidates`). At any threshold from that floor up,
the decision of a run with the same banding needs no other pair: a pair under
the floor is under the threshold too. So the clusters and the kept documents
come from the saved candidates alone (:func:`decide`), and so do the counts of
documents removed across thresholds that the report draws (:func:`removed_curve`).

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

Buckets the run kept as their members take part as the run's buckets do
(:mod:`velmora_dedup.decide.large_buckets`).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Protocol

import numpy as np

from velmora_dedup._native import Frontier
from velmora_dedup.decide.components import smallest_members
from velmora_dedup.decide.large_buckets import (
    LargeBuckets,
    LargeGroups,
    large_groups,
    large_kept_pairs,
    large_links,
    large_visit,
    once,
)
from velmora_dedup.decide.pipeline import first_in_order
from velmora_dedup.decide.representatives import order_by_key
from velmora_dedup.errors import RetuneError

__all__ = ["CandidateRun", "Decision", "Plan", "check_threshold", "decide", "removed_curve"]


class CandidateRun(Protocol):
    """What deciding again reads of a finished run (a saved run read back is one)."""

    run_dir: str
    summary: dict  # its keep_rule and cluster_mode are the defaults of a decision
    a: np.ndarray  # candidate pairs: document numbers, a < b
    b: np.ndarray
    similarity: np.ndarray
    exact: np.ndarray  # bool per pair: an exact copy with its survivor
    keep_missing: np.ndarray | None  # the run's keep key, when its rule is not input order
    keep_score: np.ndarray | None
    plans: dict  # a cache of :class:`Plan` per keep rule, filled here
    large: LargeBuckets | None

    @property
    def documents(self) -> int: ...

    @property
    def floor(self) -> float: ...


@dataclass
class Decision:
    """The answer at one threshold, as a run gives it (document numbers, input order)."""

    cluster: np.ndarray  # int64: the number of its cluster's kept document
    keep: np.ndarray  # bool
    duplicate_of: np.ndarray  # int64: the kept document it duplicates, or -1
    similarity: np.ndarray  # float64: of that pair; NaN when kept or not known
    pairs: tuple[np.ndarray, np.ndarray, np.ndarray]  # confirmed pairs (a < b, similarity)


def _rank(run: CandidateRun, keep: str) -> np.ndarray:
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
class Plan:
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
    large: LargeGroups | None = None  # the large buckets by group, when the run kept any


def _plan(run: CandidateRun, keep: str) -> Plan:
    if keep in run.plans:
        return run.plans[keep]
    n = run.documents
    rank = _rank(run, keep)
    copy = run.similarity == 1.0
    group = smallest_members(n, run.a[copy], run.b[copy])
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
    plan = Plan(
        rank=rank,
        group=group,
        g0=g0,
        by_group=by_group,
        others=int((g0[group[multi]] != multi).sum()) + int((~visited).sum()),
        exact_of=exact_of,
        src=src,
        dst=dst,
        sim=gs,
        large=large_groups(run.large, n, group, rank, g0, (src, dst, gs)),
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
    label = smallest_members(n, a, b)[members]
    survivor = members[first_in_order(label, rank[members])]
    others = survivor != members
    exact_of[members[others]] = survivor[others]
    return exact_of


def check_threshold(run: CandidateRun, threshold: float) -> None:
    if not 0.0 < threshold <= 1.0:  # (NaN too)
        raise RetuneError(f"--threshold {threshold:g} does not lie between 0 and 1")
    if threshold < run.floor:
        raise RetuneError(
            f"--threshold {threshold:g} is under the floor of the saved candidates "
            f"({run.floor:g}); pairs below it were not kept (run again with "
            "--keep-candidates-above to keep them)"
        )


def decide(
    run: CandidateRun, threshold: float, cluster: str | None = None, keep: str | None = None
) -> Decision:
    """The answer of the run at ``threshold`` (from its floor up), by ``cluster`` mode
    and ``keep`` rule (the run's own when None)."""
    check_threshold(run, threshold)
    cluster = cluster or run.summary.get("cluster_mode", "representative")
    plan = _plan(run, keep or run.summary["keep_rule"])
    if cluster == "connected":
        src, dst, sim, pairs = connected_links(run, plan, threshold)
        return _connected(run.documents, plan, src, dst, sim, pairs, threshold)
    on = plan.sim >= threshold
    src, dst, sim = plan.src[on], plan.dst[on], plan.sim[on]
    if plan.large is None:
        return _representative(run.documents, plan, src, dst, sim, _visit(src, dst))
    visit = large_visit(run.documents, plan, src, dst, threshold)
    ka, kb, ks = large_kept_pairs(plan, visit, threshold)
    # with the saved pairs, each once (a pair can be both saved and in a large bucket)
    src, dst, sim = once(np.r_[src, ka], np.r_[dst, kb], np.r_[sim, ks], len(plan.rank))
    return _representative(run.documents, plan, src, dst, sim, visit)


def connected_links(run: CandidateRun, plan, threshold: float):
    """``(src, dst, sim, pairs)`` of the connected mode at ``threshold``: the group links
    alike (with those of large buckets, compared from the sketches) and the document
    pairs alike, sorted, that its tables list."""
    on = plan.sim >= threshold
    src, dst, sim = plan.src[on], plan.dst[on], plan.sim[on]
    alike = run.similarity >= threshold
    pairs = (run.a[alike], run.b[alike], run.similarity[alike])
    if plan.large is not None:
        la, lb, ls = large_links(plan, src, dst, threshold)
        src, dst, sim = np.r_[src, la], np.r_[dst, lb], np.r_[sim, ls]
        pairs = _sorted_pairs(
            np.r_[pairs[0], plan.g0[la]], np.r_[pairs[1], plan.g0[lb]], np.r_[pairs[2], ls]
        )
    return src, dst, sim, pairs


def _sorted_pairs(a, b, s):
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    order = np.lexsort((hi, lo))
    return lo[order], hi[order], s[order]


def _visit(src: np.ndarray, dst: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """``(groups, kept)``: the groups in any pair, and whether the keep-order visit
    keeps each; pairs directed from the earlier group.

    A group is removed when a kept group before it is alike, and kept otherwise,
    decided once every group before it alike is. Each pair is a list of its two
    groups for a :class:`~velmora_dedup._native.Frontier`, which decides a group
    once it is first in all its pairs, so the visit costs the pairs once however
    long a chain of alike groups.
    """
    groups, inverse = np.unique(np.r_[src, dst], return_inverse=True)
    members = np.empty(2 * len(src), dtype=np.int64)
    members[0::2], members[1::2] = inverse[: len(src)], inverse[len(src) :]
    starts = np.arange(0, len(members) + 1, 2, dtype=np.int64)
    kept = Frontier(starts, members, np.zeros(len(groups), dtype=bool)).settle()
    return groups, kept


def _representative(n: int, plan: Plan, src, dst, gs, visit) -> Decision:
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


def _members(plan: Plan, wanted: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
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


def _connected(n: int, plan: Plan, ga, gb, gs, pairs, threshold: float = 1.0) -> Decision:
    rank, group = plan.rank, plan.group
    numbers = np.arange(n, dtype=np.int64)
    copies = np.flatnonzero(group != numbers)
    labels = smallest_members(n, np.r_[ga, copies], np.r_[gb, group[copies]])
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
    run: CandidateRun, thresholds: np.ndarray, cluster: str | None = None, keep: str | None = None
) -> np.ndarray:
    """Documents removed at each of ``thresholds`` (each from the run's floor up).

    Only the counts: every document that is not its group's first is removed at
    any threshold, so each threshold costs the visit of the groups alone.
    """
    cluster = cluster or run.summary.get("cluster_mode", "representative")
    plan = _plan(run, keep or run.summary["keep_rule"])
    counts = []
    for t in thresholds:
        check_threshold(run, float(t))
        on = plan.sim >= t
        src, dst = plan.src[on], plan.dst[on]
        if plan.large is not None:
            if cluster == "connected":
                la, lb, _ = large_links(plan, src, dst, float(t))
                src, dst = np.r_[src, la], np.r_[dst, lb]
            else:
                _, kept = large_visit(run.documents, plan, src, dst, float(t))
                counts.append(plan.others + int((~kept).sum()))
                continue
        if cluster == "connected":
            groups, inverse = np.unique(np.r_[src, dst], return_inverse=True)
            roots = smallest_members(len(groups), inverse[: len(src)], inverse[len(src) :])
            # a component of k groups keeps one document of them
            counts.append(plan.others + len(groups) - len(np.unique(roots)))
        else:
            _, kept = _visit(src, dst)
            counts.append(plan.others + int((~kept).sum()))
    return np.array(counts, dtype=np.int64)

"""Deciding again from saved candidates with some documents' answers fixed by a reviewer.

A reviewer's verdict on a document is a fixed point of the rule, and everything
else is decided by the rule as before, given those fixed points:

- a document fixed **keep** is kept, and so may be the reason later documents
  are removed for, as any kept document is;
- a document fixed **remove** is removed, for its most similar kept candidate
  (any saved pair of it from the candidates floor up, before or after it in keep
  order; ties to the earliest in keep order). A document with no kept candidate
  at all is removed with no partner: it is its own cluster, with no
  ``duplicate_of`` and no similarity. The reviewer said it goes, and no pair is
  made up to explain why.

By cluster mode:

- **representative**: the sequential visit in keep order, with the fixed
  documents' answers taken as given. A document whose reason was a document now
  removed is decided again at its own place: it is removed for the most similar
  kept document before it, or kept when there is none.
- **connected**: the components of the pairs at or above the threshold, as
  before. Each keeps its first member in keep order that is not fixed remove,
  and every member fixed keep; the others are removed for the first.

Documents are fixed one by one, not by group: one of a group of identical
sketches can be kept while the others go, so the visit runs over documents (in
Python, over those in a pair, a group or a large bucket only; a document in a
large bucket is measured against the kept members of its buckets from their
sketches). Without fixed points the vectorised decision of :mod:`.from_candidates`
gives the same answer, and is what a retune without decisions runs.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from velmora_dedup.decide.from_candidates import (
    CandidateRun,
    Decision,
    _connected,
    _plan,
    _sorted_pairs,
    check_threshold,
    connected_links,
)

__all__ = ["FIXED_KEEP", "FIXED_REMOVE", "decide_fixed"]

FIXED_KEEP = 1
FIXED_REMOVE = 2


def decide_fixed(
    run: CandidateRun,
    threshold: float,
    fixed: np.ndarray,
    cluster: str | None = None,
    keep: str | None = None,
) -> Decision:
    """The answer at ``threshold`` with ``fixed`` (int8 per document: 0 free,
    :data:`FIXED_KEEP` or :data:`FIXED_REMOVE`) taken as given."""
    check_threshold(run, threshold)
    cluster = cluster or run.summary.get("cluster_mode", "representative")
    plan = _plan(run, keep or run.summary["keep_rule"])
    fixed = np.asarray(fixed, dtype=np.int8)
    if cluster == "connected":
        d = _connected_fixed(run, plan, fixed, threshold)
    else:
        d = _representative_fixed(run, plan, fixed, threshold)
    _remove_fixed(run, plan, fixed, d)
    return d


def _connected_fixed(run, plan, fixed, threshold) -> Decision:
    src, dst, sim, pairs = connected_links(run, plan, threshold)
    # the first member not fixed remove heads its component: those fixed remove
    # come last in keep order (a component of them only is settled below)
    n = run.documents
    rank = plan.rank + np.where(fixed == FIXED_REMOVE, n, 0)
    shifted = dataclasses.replace(plan, rank=rank)
    d = _connected(n, shifted, src, dst, sim, pairs, threshold)
    kept = fixed == FIXED_KEEP
    d.keep[kept] = True
    d.duplicate_of[kept] = -1
    d.cluster[kept] = np.flatnonzero(kept)
    d.similarity[kept] = np.nan
    return d


def _adjacency(src, dst, sim, wanted) -> dict[int, list[tuple[int, float]]]:
    """Per group in ``wanted`` (a set): the groups alike to it and at what similarity."""
    out: dict[int, list[tuple[int, float]]] = {}
    for x, y, s in zip(src.tolist(), dst.tolist(), sim.tolist(), strict=True):
        if wanted is None or x in wanted:
            out.setdefault(x, []).append((y, s))
        if wanted is None or y in wanted:
            out.setdefault(y, []).append((x, s))
    return out


class _LargeMates:
    """The groups sharing a large bucket with a group that have a kept document, and
    how alike they are: the pairs of large buckets were not saved, so they are
    measured from the sketches, each group against the kept ones only."""

    def __init__(self, plan):
        self.large = plan.large
        self.buckets: dict[int, list[int]] = {}
        if self.large is not None:
            rows = zip(self.large.group.tolist(), self.large.bucket.tolist(), strict=True)
            for g, b in rows:
                self.buckets.setdefault(g, []).append(b)
        self.kept: dict[int, list[int]] = {}  # per bucket: its groups with a kept document

    def grouped(self) -> set[int]:
        return set(self.buckets)

    def add(self, g: int) -> None:
        for b in self.buckets.get(g, ()):
            self.kept.setdefault(b, []).append(g)

    def alike(self, g: int, at_least: float, saved) -> list[tuple[int, float]]:
        """``(group, similarity)`` of the kept groups in g's large buckets, from
        ``at_least`` up, but those in ``saved`` (pairs already known)."""
        if g not in self.buckets:
            return []
        known = {h for h, _ in saved}
        mates = {h for b in self.buckets[g] for h in self.kept.get(b, ()) if h != g} - known
        if not mates:
            return []
        others = np.fromiter(mates, dtype=np.int64, count=len(mates))
        sims = self.large.similarity(np.full(len(others), g, dtype=np.int64), others)
        on = sims >= at_least
        return list(zip(others[on].tolist(), sims[on].tolist(), strict=True))


def _representative_fixed(run, plan, fixed, threshold) -> Decision:
    n = run.documents
    rank, group = plan.rank, plan.group
    on = plan.sim >= threshold
    adjacency = _adjacency(plan.src[on], plan.dst[on], plan.sim[on], None)
    size = np.bincount(group, minlength=n)
    # a document in no pair, alone in its group and not fixed is kept by any rule
    large = _LargeMates(plan)
    touched = np.zeros(n, dtype=bool)
    touched[list(adjacency)] = True
    touched[list(large.grouped())] = True
    touched = touched[group] | (size[group] > 1) | (fixed != 0)
    order = np.flatnonzero(touched)
    order = order[np.argsort(rank[order], kind="stable")]
    dup = np.full(n, -1, dtype=np.int64)
    similarity = np.full(n, np.nan)
    kept_in: dict[int, list[int]] = {}  # per group: its kept documents, in keep order
    pa_, pb_, ps = [], [], []
    exact_of = plan.exact_of
    for x, g in zip(order.tolist(), group[order].tolist(), strict=True):
        verdict = int(fixed[x])
        if verdict == FIXED_REMOVE:
            continue  # its partner is chosen once every kept document is known
        alike = adjacency.get(g, [])
        alike = alike + large.alike(g, threshold, alike)
        options = [(1.0, k) for k in kept_in.get(g, ())]
        options += [(s, k) for h, s in alike for k in kept_in.get(h, ())]
        if verdict == FIXED_KEEP or not options:
            if g not in kept_in:
                large.add(g)
            kept_in.setdefault(g, []).append(x)
            continue
        s, k = min(options, key=lambda o: (-o[0], rank[o[1]]))
        dup[x], similarity[x] = k, s
        # the confirmed pairs: each kept candidate before it that it is alike to;
        # an exact copy lists only the one it is removed for, as a run does
        for s2, k2 in [(s, k)] if exact_of[x] >= 0 else options:
            pa_.append(min(k2, x))
            pb_.append(max(k2, x))
            ps.append(s2)
    keep = dup < 0
    keep[fixed == FIXED_REMOVE] = False
    numbers = np.arange(n, dtype=np.int64)
    a, b, s = _sorted_pairs(
        np.array(pa_, dtype=np.int64), np.array(pb_, dtype=np.int64), np.array(ps, dtype=float)
    )
    return Decision(np.where(dup >= 0, dup, numbers), keep, dup, similarity, (a, b, s))


def _remove_fixed(run, plan, fixed, d: Decision) -> None:
    """Each document fixed remove, removed for its most similar kept candidate."""
    removed = np.flatnonzero(fixed == FIXED_REMOVE)
    d.keep[removed] = False
    d.duplicate_of[removed] = -1
    d.cluster[removed] = removed
    d.similarity[removed] = np.nan
    if not len(removed):
        return
    rank, group = plan.rank, plan.group
    wanted = set(group[removed].tolist())
    adjacency = _adjacency(plan.src, plan.dst, plan.sim, wanted)
    large = _LargeMates(plan)
    near = wanted | _neighbours(adjacency)
    if large.large is not None:
        near |= large.grouped()
    kept_in: dict[int, list[int]] = {}
    members = np.flatnonzero(d.keep & np.isin(group, list(near)))
    for k in members[np.argsort(rank[members], kind="stable")].tolist():
        if int(group[k]) not in kept_in:
            large.add(int(group[k]))
        kept_in.setdefault(int(group[k]), []).append(k)
    extra = ([], [], [])
    for x in removed.tolist():
        g = int(group[x])
        alike = adjacency.get(g, [])
        # a large bucket's members are all candidates; a saved pair is one from the floor up
        alike = alike + large.alike(g, run.floor, alike)
        options = [(1.0, k) for k in kept_in.get(g, ())[:1]]
        options += [(s, ks[0]) for h, s in alike if (ks := kept_in.get(h))]
        if not options:
            continue
        s, k = min(options, key=lambda o: (-o[0], rank[o[1]]))
        d.duplicate_of[x], d.cluster[x], d.similarity[x] = k, k, s
        for column, value in zip(extra, (min(k, x), max(k, x), s), strict=True):
            column.append(value)
    if extra[0]:
        a, b, s = d.pairs
        # the pair it is removed for, once, among the others
        code = set(zip(a.tolist(), b.tolist(), strict=True))
        new = [i for i, p in enumerate(zip(extra[0], extra[1], strict=True)) if p not in code]
        d.pairs = _sorted_pairs(
            np.r_[a, np.array(extra[0], dtype=np.int64)[new]],
            np.r_[b, np.array(extra[1], dtype=np.int64)[new]],
            np.r_[s, np.array(extra[2], dtype=float)[new]],
        )


def _neighbours(adjacency: dict[int, list[tuple[int, float]]]) -> set[int]:
    return {h for alike in adjacency.values() for h, _ in alike}

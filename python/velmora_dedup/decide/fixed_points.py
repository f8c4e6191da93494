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
Python, over those in a pair or a group only); without fixed points the vectorised
decision of :mod:`.from_candidates` gives the same answer, and is what runs.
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
)
from velmora_dedup.errors import RetuneError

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
    if run.large is not None:
        # pairs inside the large buckets were never saved: they are measured from the
        # sketches as the visit needs them, and only the vectorised visit does that
        raise RetuneError(
            f"{run.run_dir} kept large buckets as their members: reviewers' decisions "
            "are applied to runs whose every candidate pair was saved"
        )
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
    on = plan.sim >= threshold
    alike = run.similarity >= threshold
    pairs = (run.a[alike], run.b[alike], run.similarity[alike])
    # the first member not fixed remove heads its component: those fixed remove
    # come last in keep order (a component of them only is settled below)
    n = run.documents
    rank = plan.rank + np.where(fixed == FIXED_REMOVE, n, 0)
    shifted = dataclasses.replace(plan, rank=rank)
    d = _connected(n, shifted, plan.src[on], plan.dst[on], plan.sim[on], pairs, threshold)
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


def _representative_fixed(run, plan, fixed, threshold) -> Decision:
    n = run.documents
    rank, group = plan.rank, plan.group
    on = plan.sim >= threshold
    adjacency = _adjacency(plan.src[on], plan.dst[on], plan.sim[on], None)
    size = np.bincount(group, minlength=n)
    # a document in no pair, alone in its group and not fixed is kept by any rule
    touched = np.zeros(n, dtype=bool)
    touched[list(adjacency)] = True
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
        options = [(1.0, k) for k in kept_in.get(g, ())]
        options += [(s, k) for h, s in adjacency.get(g, ()) for k in kept_in.get(h, ())]
        if verdict == FIXED_KEEP or not options:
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
    kept_in: dict[int, list[int]] = {}
    members = np.flatnonzero(d.keep & np.isin(group, list(wanted | _neighbours(adjacency))))
    for k in members[np.argsort(rank[members], kind="stable")].tolist():
        kept_in.setdefault(int(group[k]), []).append(k)
    extra = ([], [], [])
    for x in removed.tolist():
        g = int(group[x])
        options = [(1.0, k) for k in kept_in.get(g, ())[:1]]
        options += [(s, ks[0]) for h, s in adjacency.get(g, ()) if (ks := kept_in.get(h))]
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

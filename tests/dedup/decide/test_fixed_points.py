"""A reviewer's fixed points in deciding again, against a pure-Python model of the rule.

The model decides document by document over every candidate pair (documents
sharing a band key, at or above the floor), as the rule is stated: in keep
order for representative mode, by component for connected mode, with the
fixed documents' answers taken as given and each document fixed remove going
to its most similar kept candidate. The implementation decides over the saved
table, which lists groups of identical sketches once; both must agree on every
document, and with nothing fixed the fixed-point decision is the plain one.
"""

from __future__ import annotations

import math

import numpy as np
import pyarrow as pa
import pytest

from candidate_graphs import sketch_groups
from union_find_model import UnionFind
from velmora_dedup.decide.candidates import copy_heads, floor_candidates
from velmora_dedup.decide.fixed_points import FIXED_KEEP, FIXED_REMOVE, decide_fixed
from velmora_dedup.decide.from_candidates import decide
from velmora_dedup.decide.representatives import keep_ranks
from velmora_dedup.results.saved_run import SavedRun

FLOOR = 0.55


def _run(group, keys, sim, rule, values) -> SavedRun:
    n = len(group)
    head = copy_heads(group.astype(np.uint64), lambda x, y: sim[x, y] == 1.0)
    a, b, s, _ = floor_candidates(keys, head, lambda x, y: sim[x, y], FLOOR)
    summary = {"candidates_floor": FLOOR, "keep_rule": rule, "cluster_mode": "representative"}
    missing = np.isnan(values) if rule == "field" else None
    score = np.nan_to_num(values) if rule == "field" else None
    clusters = pa.table({"id": [str(i) for i in range(n)]})
    return SavedRun("mem", summary, clusters, a, b, s, np.zeros(len(a), bool), missing, score)


def _near(keys, sim):
    """Each document's candidates: sharing a band key, at or above the floor."""
    bands, n = keys.shape
    return {
        x: {
            y
            for y in range(n)
            if y != x and sim[x, y] >= FLOOR and (keys[:, x] == keys[:, y]).any()
        }
        for x in range(n)
    }


def _best(options, place):
    """The most similar, ties to the earliest in keep order: ``(similarity, doc)``."""
    return max(options, key=lambda o: (o[0], -place[o[1]]))


def model(keys, sim, rank, threshold, fixed, mode):
    """``(duplicate_of, similarity, kept)`` per document, by the stated rule."""
    n = len(rank)
    near = _near(keys, sim)
    place = {i: int(rank[i]) for i in range(n)}
    order = sorted(range(n), key=lambda i: place[i])
    dup, score = [-1] * n, [math.nan] * n
    kept = set()
    if mode == "representative":
        for d in order:
            if fixed[d] == FIXED_REMOVE:
                continue
            alike = [
                (sim[d, k], k) for k in near[d] if k in kept and sim[d, k] >= threshold
            ]  # every kept document is before it
            if fixed[d] == FIXED_KEEP or not alike:
                kept.add(d)
            else:
                score[d], dup[d] = _best(alike, place)
    else:
        pairs = [(x, y) for x in range(n) for y in near[x] if x < y and sim[x, y] >= threshold]
        forest = UnionFind(n)
        for x, y in pairs:
            forest.union(x, y)
        label = [forest.find(i) for i in range(n)]
        for comp in {label[i] for i in range(n)}:
            members = [i for i in order if label[i] == comp]
            free = [i for i in members if fixed[i] != FIXED_REMOVE]
            if not free:
                continue
            head = free[0]
            kept |= {head} | {i for i in members if fixed[i] == FIXED_KEEP}
            for i in members:
                if i not in kept and fixed[i] != FIXED_REMOVE:
                    dup[i] = head
                    alike = head in near[i] and sim[i, head] >= threshold
                    score[i] = sim[i, head] if alike else math.nan
    for d in range(n):
        if fixed[d] == FIXED_REMOVE:
            options = [(sim[d, k], k) for k in near[d] if k in kept]
            if options:
                score[d], dup[d] = _best(options, place)
    return np.array(dup), np.array(score), kept


def _fixings(rng, base, n):
    """Decisions worth testing, from the plain answer: by name, a ``fixed`` array."""
    removed, kept = np.flatnonzero(~base.keep), np.flatnonzero(base.keep)
    out = {}
    f = np.zeros(n, np.int8)
    f[rng.choice(removed, size=min(3, len(removed)), replace=False)] = FIXED_KEEP
    out["keep removed ones"] = f
    f = np.zeros(n, np.int8)
    f[rng.choice(kept, size=min(3, len(kept)), replace=False)] = FIXED_REMOVE
    out["remove kept ones"] = f
    out["mixed"] = rng.choice([0, 0, 0, FIXED_KEEP, FIXED_REMOVE], size=n).astype(np.int8)
    out["remove nearly all"] = rng.choice([FIXED_REMOVE] * 4 + [0], size=n).astype(np.int8)
    return out


GRAPHS = [
    (1, 10, 1, 2, 3),  # two big buckets
    (2, 30, 3, 6, 4),
    (4, 25, 2, 3, 6),
    (6, 8, 2, 2, 10),  # groups of many identical sketches
]


@pytest.mark.parametrize("rule", ["first", "field"])
@pytest.mark.parametrize("mode", ["representative", "connected"])
@pytest.mark.parametrize("graph", GRAPHS)
def test_fixed_points_follow_the_model(graph, mode, rule):
    rng, group, keys, sim = sketch_groups(*graph)
    n = len(group)
    values = rng.choice([1.0, 2.0, np.nan, -3.0], size=n)
    rank = keep_ranks(n, rule, values=values)
    run = _run(group, keys, sim, rule, values)
    for threshold in (0.6, 0.85):
        base = decide(run, threshold, mode)
        # nothing fixed: the plain decision, pairs and all
        same = decide_fixed(run, threshold, np.zeros(n, np.int8), mode)
        for name in ("cluster", "keep", "duplicate_of", "similarity"):
            np.testing.assert_array_equal(getattr(same, name), getattr(base, name))
        for x, y in zip(same.pairs, base.pairs, strict=True):
            np.testing.assert_array_equal(x, y)
        for name, fixed in _fixings(rng, base, n).items():
            got = decide_fixed(run, threshold, fixed, mode)
            dup, score, kept = model(keys, sim, rank, threshold, fixed, mode)
            np.testing.assert_array_equal(got.duplicate_of, dup, err_msg=name)
            np.testing.assert_array_equal(got.similarity, score, err_msg=name)
            np.testing.assert_array_equal(got.keep, np.isin(np.arange(n), list(kept)))
            np.testing.assert_array_equal(got.cluster, np.where(dup >= 0, dup, np.arange(n)))
            assert (
                (got.keep[fixed == FIXED_KEEP]).all() and not got.keep[fixed == FIXED_REMOVE].any()
            )
            # a removed document's partner is kept, and its pair is listed at its similarity
            listed = dict(zip(zip(*got.pairs[:2], strict=True), got.pairs[2], strict=True))
            for d in np.flatnonzero(dup >= 0).tolist():
                k = int(dup[d])
                assert got.keep[k]
                if mode == "representative" or fixed[d] == FIXED_REMOVE:
                    assert listed[(min(k, d), max(k, d))] == sim[k, d]
            np.testing.assert_array_equal(got.pairs[2], sim[got.pairs[0], got.pairs[1]])

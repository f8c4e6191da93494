"""The keep-order visit's frontier: the rounds it drives against the sequential rule,
against rounds that look for the first undecided members again over every row, and
the retune visit of alike groups against the same rule."""

from __future__ import annotations

import numpy as np
import pytest

from rep_model import candidates, visit
from velmora_dedup._native import Frontier
from velmora_dedup.decide import from_candidates
from velmora_dedup.decide import representatives as rep_module
from velmora_dedup.decide.representatives import bucket_rows, keep_ranks, representatives

LEVELS = np.array([0.5, 0.75, 0.8, 0.9, 1.0])  # few values: ties in similarity


def _keys(shape: str, n: int, bands: int, rng) -> np.ndarray:
    """Band keys of ``n`` items whose buckets make the named shape."""
    keys = rng.integers(1000, 10**9, size=(bands, n)).astype(np.uint64)  # singletons
    if shape == "chain":  # each item shares a band with the next few
        for j in range(bands):
            keys[j] = np.arange(n) // (j % 3 + 2) + j * 7919
            keys[j, rng.random(n) < 0.2] += np.uint64(10**9)
    elif shape == "star":  # one hub in a bucket with everyone, in every band
        keys[:, :] = rng.integers(0, 10**9, size=(bands, n))
        keys[:, rng.integers(n)] = 0
        for j in range(bands):
            keys[j, : n // 2] = 0
    elif shape == "clique":  # a few groups, each in one bucket in every band
        keys[:, :] = rng.integers(0, 3, size=n)
    elif shape == "mixed":
        keys = rng.integers(0, max(2, n // 4), size=(bands, n)).astype(np.uint64)
    return keys


def _sim(n: int, shape: str, rng) -> np.ndarray:
    sim = LEVELS[rng.integers(0, len(LEVELS), size=(n, n))]
    if shape == "chain":  # alike to the next ones only, as text that slides along
        gap = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
        sim = np.where(gap <= 1, 0.9, np.where(gap == 2, 0.8, 0.5))
    sim = np.triu(sim, 1)
    sim = sim + sim.T
    np.fill_diagonal(sim, 1.0)
    return sim


def _old_rounds(keys, n_new, rank, similarity, threshold):
    """The visit as its rounds were before the frontier: the first undecided member of
    every bucket found again over all the live rows each round (no saved corpus)."""
    n = keys.shape[1]
    rank = np.asarray(rank, dtype=np.int64)
    best = rep_module._Best(n_new, rank, similarity is None)
    status = np.zeros(n_new, dtype=np.int8)
    rows = bucket_rows(keys, n_new, rank)
    rows_b, rows_i = rows.bucket, rows.item
    in_rows = np.zeros(n_new, dtype=bool)
    in_rows[rows_i] = True
    status[~in_rows] = 1
    n_buckets = int(rows_b[-1]) + 1 if len(rows_b) else 0
    rounds = 0
    while len(rows_b):
        undecided = status[rows_i] == 0
        live = np.zeros(n_buckets, dtype=bool)
        live[rows_b[undecided]] = True
        alive = live[rows_b]
        rows_b, rows_i, undecided = rows_b[alive], rows_i[alive], undecided[alive]
        if not len(rows_b):
            break
        rounds += 1
        at = np.flatnonzero(undecided)
        bucket_of = rows_b[at]
        head = np.r_[True, bucket_of[1:] != bucket_of[:-1]]
        blocked = np.zeros(n_new, dtype=bool)
        blocked[rows_i[at[~head]]] = True
        heads = at[head]
        heads = heads[~blocked[rows_i[heads]]]
        status[rows_i[heads]] = 1
        ends = np.searchsorted(rows_b, rows_b[heads], side="right")
        rep_module._meet(heads, ends - heads - 1, rows_i, n, best, similarity, threshold, 64)
        status[(status == 0) & (best.of >= 0)] = 2
    return best, rounds


def _model_compared(keys, n_new, rank, dup) -> int:
    """Pairs the sequential visit compares: each document with every kept candidate
    before it, so each candidate pair whose earlier end is kept (new items only)."""
    near = candidates(keys[:, :n_new], n_new)
    return sum(1 for a in range(n_new) for b in near[a] if rank[a] < rank[b] and dup[a] < 0)


CASES = [
    # (shape, n, bands, rule, seed)
    ("chain", 60, 3, "first", 1),
    ("chain", 45, 2, "longest", 2),
    ("chain", 40, 4, "field", 3),
    ("star", 30, 2, "first", 4),
    ("star", 25, 3, "longest", 5),
    ("clique", 30, 2, "first", 6),
    ("clique", 35, 3, "field", 7),
    ("mixed", 50, 3, "first", 8),
    ("mixed", 40, 4, "longest", 9),
    ("mixed", 2, 1, "first", 10),
    ("mixed", 1, 2, "first", 11),
]


@pytest.mark.parametrize(("shape", "n", "bands", "rule", "seed"), CASES)
@pytest.mark.parametrize("no_confirm", [False, True])
def test_frontier_rounds_equal_the_rule_and_the_old_rounds(shape, n, bands, rule, seed, no_confirm):
    rng = np.random.default_rng(seed)
    keys = _keys(shape, n, bands, rng)
    sim = _sim(n, shape, rng)
    words = rng.integers(0, 3, size=n)  # ties in keep order, broken by input order
    values = rng.choice([1.0, 2.0, np.nan], size=n)
    rank = keep_ranks(n, rule, words=words, values=values)
    similarity = None if no_confirm else (lambda a, b: sim[a, b])
    got = representatives(keys, n, rank, similarity, 0.8, pair_chunk=64)
    dup, score = visit(keys, n, rank, sim, 0.8, no_confirm)
    np.testing.assert_array_equal(got.duplicate_of, dup)
    np.testing.assert_array_equal(got.similarity, score)
    assert got.compared == _model_compared(keys, n, rank, dup)
    # the same rounds as before, pair for pair and in the same order
    old, rounds = _old_rounds(keys, n, rank, similarity, 0.8)
    assert got.rounds == rounds
    np.testing.assert_array_equal(got.duplicate_of, old.of)
    assert got.compared == old.compared
    for mine, theirs in zip(got.pairs, old.pairs(), strict=True):
        np.testing.assert_array_equal(mine, theirs)


def test_a_chain_keeps_every_other_document_one_round_each():
    n = 400
    keys = np.stack([np.arange(n) // 2, (np.arange(n) + 1) // 2]).astype(np.uint64)
    sim = _sim(n, "chain", np.random.default_rng(0))
    got = representatives(keys, n, np.arange(n), lambda a, b: sim[a, b], 0.85)
    assert got.duplicate_of.tolist() == [-1 if i % 2 == 0 else i - 1 for i in range(n)]
    assert got.rounds == n // 2


def _frontier_model(lists: list[list[int]], n: int, decided: set[int], order: list[list[int]]):
    """The ready sets the frontier must give when the items of each ``order`` step are
    decided in turn: the undecided items first undecided in every list they are in."""
    decided = set(decided)
    given: set[int] = set()
    steps = []
    for step in [[], *order]:
        decided |= set(step)
        ready = []
        for i in range(n):
            if i in decided or i in given:
                continue
            mine = [m for m in lists if i in m]
            if all(next(x for x in m if x not in decided) == i for m in mine):
                ready.append(i)
        given |= set(ready)
        steps.append(ready)
    return steps


def _random_lists(rng, n: int, count: int) -> list[list[int]]:
    return [
        sorted(rng.choice(n, size=int(rng.integers(0, min(n, 6) + 1)), replace=False).tolist())
        for _ in range(count)
    ]


def _frontier(lists, n, decided, dtype=np.int64):
    starts = np.cumsum([0] + [len(m) for m in lists]).astype(np.int64)
    members = np.array([x for m in lists for x in m], dtype=dtype)
    flags = np.zeros(n, dtype=bool)
    flags[list(decided)] = True
    return Frontier(starts, members, flags), starts, members


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_frontier_gives_the_ready_items_of_the_model(seed, dtype):
    rng = np.random.default_rng(seed)
    n = 12
    lists = _random_lists(rng, n, 8)
    decided = set(rng.choice(n, size=2, replace=False).tolist())
    frontier, starts, members = _frontier(lists, n, decided, dtype)
    undecided = [i for i in rng.permutation(n).tolist() if i not in decided]
    order = [undecided[k : k + 3] for k in range(0, len(undecided), 3)]
    want = _frontier_model(lists, n, decided, order)
    assert frontier.take_ready().tolist() == want[0]
    for step, ready in zip(order, want[1:], strict=True):
        rows, after = frontier.rows_after(np.array(step, dtype=np.int64))
        mine = sorted(r for r in range(len(members)) if members[r] in step)
        assert rows.tolist() == mine
        ends = starts[np.searchsorted(starts, rows, side="right")]
        assert after.tolist() == (ends - rows - 1).tolist()
        frontier.decide(np.array(step, dtype=np.int64))
        assert frontier.take_ready().tolist() == ready


def _settle_model(lists, n):
    """Items in the order of the lists (a topological order exists: members are sorted),
    each removed when a kept one comes before it in one of its lists."""
    kept: set[int] = set()
    for i in range(n):
        before = {x for m in lists if i in m for x in m[: m.index(i)]}
        if not before & kept:
            kept.add(i)
    return [i in kept for i in range(n)]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize(("dtype", "taken"), [(np.int32, False), (np.int64, True)])
def test_settle_equals_the_model(seed, dtype, taken):
    rng = np.random.default_rng(seed)
    n = 15
    lists = _random_lists(rng, n, 10)
    frontier, _, _ = _frontier(lists, n, set(), dtype)
    if taken:  # items given out as ready and not decided are settled all the same
        assert len(frontier.take_ready())
    assert frontier.settle().tolist() == _settle_model(lists, n)


@pytest.mark.parametrize(
    ("starts", "members", "decided", "error"),
    [
        ([0, 2], [0, 5], 3, IndexError),  # a member that is no item
        ([1, 2], [0, 1], 3, ValueError),  # starts not from 0
        ([0, 2, 1, 2], [0, 1], 3, ValueError),  # starts going back
        ([], np.array([], np.int64), 3, ValueError),
        ([0, 2], [0.0, 1.0], 3, TypeError),  # members are item numbers
    ],
)
def test_frontier_refuses(starts, members, decided, error):
    with pytest.raises(error):
        Frontier(np.array(starts, np.int64), np.asarray(members), np.zeros(decided, bool))


def _old_group_visit(src, dst):
    """The retune visit as rounds over all the remaining pairs."""
    groups, inverse = np.unique(np.r_[src, dst], return_inverse=True)
    m = len(groups)
    s, d = inverse[: len(src)], inverse[len(src) :]
    status = np.zeros(m, dtype=np.int8)
    while len(s):
        blocked = np.zeros(m, dtype=bool)
        blocked[d[status[s] == 0]] = True
        hit = np.zeros(m, dtype=bool)
        hit[d[status[s] == 1]] = True
        undecided = status == 0
        status[undecided & hit] = 2
        status[undecided & ~hit & ~blocked] = 1
        live = status[d] == 0
        s, d = s[live], d[live]
    status[status == 0] = 1
    return groups, status == 1


@pytest.mark.parametrize("shape", ["chain", "star", "clique", "mixed"])
@pytest.mark.parametrize("seed", [1, 2])
def test_group_visit_equals_the_rule_and_the_old_rounds(shape, seed):
    # the alike pairs between groups, each directed from the group earlier in keep order
    rng = np.random.default_rng(seed)
    n = 40
    place = rng.permutation(n)  # keep order of the groups
    if shape == "chain":
        a = np.arange(n - 1)
        a, b = np.r_[a, a[:-1]], np.r_[a + 1, a[:-1] + 2]
    elif shape == "star":
        b = np.delete(np.arange(n), 3)
        a = np.full(len(b), 3)
    else:
        density = 0.5 if shape == "clique" else 0.08
        a, b = np.nonzero(np.triu(rng.random((n, n)) < density, 1))
    src = np.where(place[a] < place[b], a, b) * 10  # group numbers need not be dense
    dst = np.where(place[a] < place[b], b, a) * 10
    groups, kept = from_candidates._visit(src, dst)
    old_groups, old_kept = _old_group_visit(src, dst)
    np.testing.assert_array_equal(groups, old_groups)
    np.testing.assert_array_equal(kept, old_kept)
    # the sequential rule over the groups in keep order
    want = {}
    for g in sorted(set(src.tolist()) | set(dst.tolist()), key=lambda g: place[g // 10]):
        want[g] = not any(want.get(int(s)) for s in src[dst == g])
    assert kept.tolist() == [want[int(g)] for g in groups]

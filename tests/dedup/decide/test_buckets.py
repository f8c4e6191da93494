"""Buckets to linked pairs: star edges and rescue pairs against an all-pairs model."""

import numpy as np
import pytest

from union_find_model import UnionFind
from velmora_dedup.decide import buckets
from velmora_dedup.decide.buckets import linked_pairs, star_edges
from velmora_dedup.decide.components import Forest
from velmora_dedup.decide.pipeline import cluster_labels

THRESHOLD = 0.5
LARGE = 24  # buckets above this size are rescued member by member (small, to test both ways)


def all_pairs_labels(keys, n_new, sim, threshold):
    """Components of every pair sharing a band key (one end new) at or above the threshold,
    labelled by their smallest item."""
    bands, n = keys.shape
    linked = np.zeros((n, n), dtype=bool)
    for band in keys:
        linked |= band[:, None] == band[None, :]
    if sim is not None:
        linked &= sim >= threshold
    linked = np.triu(linked, 1)
    linked[n_new:, n_new:] = False
    uf = UnionFind(n)
    for i, j in zip(*np.nonzero(linked), strict=True):
        uf.union(int(i), int(j))
    groups = _members(uf, n)
    return np.array([min(groups[uf.find(i)]) for i in range(n)])


def _members(uf, n):
    groups = {}
    for i in range(n):
        groups.setdefault(uf.find(i), []).append(i)
    return groups


class Counting:
    """A similarity table that records what it was asked."""

    def __init__(self, table):
        self.table = table
        self.calls = []

    def __call__(self, a, b):
        self.calls.append(len(a))
        return self.table[a, b]


def check(keys, n_new, table, pair_chunk=buckets.PAIR_CHUNK, large_bucket=LARGE):
    sim = Counting(table) if table is not None else None
    a, b, s, compared = linked_pairs(keys, n_new, sim, THRESHOLD, pair_chunk, large_bucket)
    n = keys.shape[1]
    # every link is a candidate, one end new, confirmed, with its similarity; no pair twice
    assert (a < b).all() and (a < n_new).all()
    assert len(set(zip(a.tolist(), b.tolist(), strict=True))) == len(a)
    assert (keys[:, a] == keys[:, b]).any(axis=0).all()
    if table is not None:
        np.testing.assert_array_equal(s, table[a, b])
        assert (s >= THRESHOLD).all()
        assert max(sim.calls, default=0) <= pair_chunk  # compared in blocks
        assert compared == sum(sim.calls)
    else:
        assert np.isnan(s).all() and compared == len(a)
    want = all_pairs_labels(keys, n_new, table, THRESHOLD)
    np.testing.assert_array_equal(cluster_labels(n, a, b), want)
    return a, b, compared


def family_table(family):
    family = np.asarray(family)
    return (family[:, None] == family[None, :]).astype(np.float64)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("saved", [0, 9])
@pytest.mark.parametrize("pair_chunk", [3, 1024])
def test_random_buckets_give_the_all_pairs_components(seed, saved, pair_chunk):
    rng = np.random.default_rng(seed)
    n, bands = 60, 4
    keys = rng.integers(0, 2**64, size=(bands, n), dtype=np.uint64)
    for _ in range(80):  # shared keys: small buckets and a few larger ones
        i, j, band = rng.integers(n), rng.integers(n), rng.integers(bands)
        keys[band, j] = keys[band, i]
    keys[0, rng.choice(n, 20, replace=False)] = 7
    table = rng.random((n, n))
    table = np.triu(table, 1) + np.triu(table, 1).T
    check(keys, n - saved, table, pair_chunk)


@pytest.mark.parametrize(
    "shape",
    ["one family", "first unlike the rest", "chain", "two families", "none alike"],
)
@pytest.mark.parametrize("size", [LARGE - 4, 5 * LARGE])
def test_one_bucket_shapes(shape, size):
    keys = np.zeros((2, size), dtype=np.uint64)  # every item in one bucket of each band
    keys[1] = np.arange(size)  # and alone in band 1
    if shape == "one family":
        table = family_table(np.zeros(size))
    elif shape == "first unlike the rest":
        table = family_table(np.r_[1, np.zeros(size - 1)])
    elif shape == "two families":
        table = family_table(np.arange(size) % 2 == 1)
    elif shape == "chain":  # only neighbours alike: links come from rescue pairs alone
        i = np.arange(size)
        table = (np.abs(i[:, None] - i[None, :]) == 1).astype(np.float64)
    else:
        table = np.eye(size)
    a, _, compared = check(keys, size, table, pair_chunk=50)
    if shape in ("one family", "first unlike the rest"):
        # linear: the star, then rescue pairs of members not yet joined; a small bucket's
        # members are expanded a block at a time, which bounds what one block can waste
        slack = 0 if size > LARGE else 50 + LARGE
        assert compared <= 2 * size + slack
        assert len(a) <= 2 * size + slack


@pytest.mark.parametrize("size", [LARGE - 4, 5 * LARGE])
@pytest.mark.parametrize("new_alike", [False, True])
def test_saved_items_alike_are_not_linked_without_a_new_one(size, new_alike):
    # the last ten items are saved and alike; the new ones unlike them
    keys = np.zeros((1, size), dtype=np.uint64)
    family = np.r_[np.zeros(size - 10) if new_alike else np.arange(2, size - 8), np.ones(10)]
    check(keys, size - 10, family_table(family), pair_chunk=50)


def test_saved_items_are_never_compared_with_each_other():
    # items 0, 1 new; 2..5 saved and all alike; one bucket
    keys = np.zeros((1, 6), dtype=np.uint64)
    table = family_table([0, 1, 1, 1, 1, 1])
    sim = Counting(table)
    a, b, _, _ = linked_pairs(keys, 2, sim, THRESHOLD)
    assert set(zip(a.tolist(), b.tolist(), strict=True)) <= {(1, k) for k in range(2, 6)}
    assert cluster_labels(6, a, b).tolist() == [0, 1, 1, 1, 1, 1]
    # a bucket of saved items only makes no candidate
    assert linked_pairs(keys, 0, sim, THRESHOLD)[3] == 0


@pytest.mark.parametrize("saved", [0, 5])
def test_without_confirmation_every_candidate_component_is_linked(saved):
    rng = np.random.default_rng(3)
    keys = rng.integers(0, 6, size=(3, 40)).astype(np.uint64)
    check(keys, 40 - saved, None)


def test_star_edges_link_each_bucket_to_its_smallest_id():
    band = np.array([0, 0, 0, 1, 1, 0], dtype=np.int32)
    key = np.array([5, 5, 9, 5, 5, 5], dtype=np.uint64)
    gid = np.array([30, 10, 20, 40, 50, 60], dtype=np.int64)
    b, k, src, dst = star_edges(band, key, gid)
    assert sorted(zip(b.tolist(), k.tolist(), src.tolist(), dst.tolist(), strict=True)) == [
        (0, 5, 10, 30),
        (0, 5, 10, 60),
        (1, 5, 40, 50),
    ]
    # one band, ids in order: the same star without the band column
    _, _, src, dst = star_edges(None, np.array([3, 1, 3, 3], dtype=np.uint64), np.arange(4))
    assert (src.tolist(), dst.tolist()) == ([0, 0], [2, 3])


def test_forest_joins_batches_into_components():
    rng = np.random.default_rng(0)
    n = 200
    forest, uf = Forest(n), UnionFind(n)
    for _ in range(5):
        a, b = rng.integers(0, n, 40), rng.integers(0, n, 40)
        forest.union(a, b)
        for i, j in zip(a.tolist(), b.tolist(), strict=True):
            uf.union(i, j)
        roots = forest.roots(np.arange(n))
        want = [min(g) for g in map(_members(uf, n).get, (uf.find(i) for i in range(n)))]
        assert roots.tolist() == want

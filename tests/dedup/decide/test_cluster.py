"""Joining pairs into clusters, against breadth-first search: the package's NumPy forest,
and the reference union-find the engine tests check their clusters with."""

import random

import numpy as np
import pytest

from union_find_model import UnionFind, cluster_pairs
from velmora_dedup.decide.components import Forest, smallest_members


def components_by_search(n, edges):
    """Connected components by breadth-first search, the groups of two or more."""
    neighbours = {i: set() for i in range(n)}
    for a, b in edges:
        neighbours[a].add(b)
        neighbours[b].add(a)
    seen, groups = set(), []
    for start in range(n):
        if start in seen:
            continue
        frontier, group = [start], {start}
        while frontier:
            nxt = [m for v in frontier for m in neighbours[v] if m not in group]
            group.update(nxt)
            frontier = nxt
        seen |= group
        if len(group) > 1:
            groups.append(group)
    return groups


@pytest.mark.parametrize(
    "n, num_edges, seed",
    [(1, 0, 0), (10, 0, 0), (10, 3, 1), (50, 30, 2), (200, 150, 3), (200, 400, 4)],
)
def test_clusters_equal_connected_components(n, num_edges, seed):
    rng = random.Random(seed)
    # Self-loops and repeated edges are included on purpose.
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(num_edges)]
    clusters = cluster_pairs(n, edges)

    assert sorted(map(frozenset, clusters), key=sorted) == sorted(
        map(frozenset, components_by_search(n, edges)), key=sorted
    )
    assert [len(c) for c in clusters] == sorted((len(c) for c in clusters), reverse=True)
    assert all(c == sorted(c) for c in clusters)


def test_union_reports_whether_it_joined():
    uf = UnionFind(4)
    assert uf.union(0, 1) and uf.union(2, 3) and uf.union(1, 3)
    assert not uf.union(0, 2)
    assert len({uf.find(i) for i in range(4)}) == 1


@pytest.mark.parametrize(
    "n, num_edges, seed",
    # a long chain joined from its far end forces several rounds of hooking roots
    [(1, 0, 0), (10, 3, 1), (50, 30, 2), (200, 150, 3), (200, 400, 4), (500, 499, 5)],
)
def test_forest_labels_each_item_with_its_components_smallest(n, num_edges, seed):
    rng = random.Random(seed)
    if seed == 5:
        edges = [(i, i + 1) for i in reversed(range(n - 1))]
    else:
        edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(num_edges)]
    want = list(range(n))
    for group in components_by_search(n, edges):
        for item in group:
            want[item] = min(group)
    a = np.array([e[0] for e in edges], dtype=np.int64)
    b = np.array([e[1] for e in edges], dtype=np.int64)
    assert smallest_members(n, a, b).tolist() == want
    # the same, joined a batch at a time in two halves
    forest = Forest(n)
    half = len(a) // 2
    forest.union(a[:half], b[:half])
    forest.union(a[half:], b[half:])
    assert forest.roots(np.arange(n)).tolist() == want

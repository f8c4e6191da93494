"""Union-find clustering of confirmed pairs, against breadth-first search."""

import random

import pytest

from velmora_dedup.decide.union_find import UnionFind, cluster_pairs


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

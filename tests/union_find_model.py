"""A reference union-find: disjoint sets joined one pair at a time, in plain Python.

The package joins pairs with a NumPy forest (velmora_dedup.decide.components);
tests check its clusters against this one, which shares none of its code.
"""

from __future__ import annotations

from collections.abc import Iterable

__all__ = ["UnionFind", "cluster_pairs"]


class UnionFind:
    """Disjoint sets over 0..n-1 with union by size and path halving."""

    def __init__(self, n: int):
        self.parent = list(range(n))
        self.size = [1] * n

    def find(self, x: int) -> int:
        parent = self.parent
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    def union(self, a: int, b: int) -> bool:
        """Join the sets of a and b; False when they already were one."""
        ra, rb = self.find(a), self.find(b)
        if ra == rb:
            return False
        if self.size[ra] < self.size[rb]:
            ra, rb = rb, ra
        self.parent[rb] = ra
        self.size[ra] += self.size[rb]
        return True

    def groups(self) -> list[list[int]]:
        """All sets of two or more members: largest first, members ascending."""
        members: dict[int, list[int]] = {}
        for x in range(len(self.parent)):
            members.setdefault(self.find(x), []).append(x)
        groups = [g for g in members.values() if len(g) > 1]
        groups.sort(key=lambda g: (-len(g), g[0]))
        return groups


def cluster_pairs(n: int, pairs: Iterable[tuple[int, int]]) -> list[list[int]]:
    uf = UnionFind(n)
    for i, j in pairs:
        uf.union(i, j)
    return uf.groups()

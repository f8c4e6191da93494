"""Connected components: of pairs held in memory, and of an edge list that does not fit on one machine.

In memory (:class:`Forest`, :func:`smallest_members`), every pass that joins
pairs into clusters uses one NumPy forest: the local engine's clusters, the
groups and components retune finds in a run's candidates. A batch of pairs is
joined in a few array passes however long its chains are, where a Python
union-find takes a loop step per pair.

Across a cluster, the alternating large-star / small-star algorithm (Kiveris,
Lattanzi, Mirrokni, Rastogi and Vassilvitskii, "Connected Components in
MapReduce and Beyond", SoCC 2014) rewrites the edge list until every component
is a star whose centre is its smallest node. Each step is one shuffle of the
edges by a node followed by a pass over each node's neighbours, so it maps onto
a Dask DataFrame shuffle and a NumPy kernel per partition; it needs O(log^2 n)
rounds, where min-label propagation needs as many rounds as the longest path.

The partition kernels (:func:`large_star`, :func:`small_star`,
:func:`star_violations`, :func:`star_labels`) are plain NumPy over one
partition whose rows are grouped by ``u``; :func:`connected_components`
arranges them over a Dask DataFrame of edges ``(u, v)``. Their frames are
pandas', imported when they run: a run on one machine goes without it.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from velmora_dedup.errors import RunError

__all__ = [
    "Components",
    "Forest",
    "connected_components",
    "large_star",
    "small_star",
    "smallest_members",
    "star_labels",
    "star_violations",
]

# Generous: the rounds grow with the square of the logarithm of the node count.
MAX_ROUNDS = 200


class Forest:
    """Disjoint sets over ``0..n-1`` as a NumPy parent array, joined a batch at a time.

    A root is always the smallest item of its set (a larger root is hooked
    under a smaller one), so no batch can make a cycle.
    """

    def __init__(self, n: int):
        self.parent = np.arange(n, dtype=np.int64)

    def roots(self, items: np.ndarray) -> np.ndarray:
        r = self.parent[items]
        while True:
            up = self.parent[r]
            if np.array_equal(up, r):
                break
            r = up
        self.parent[items] = r  # shortcut the queried items for the next time
        return r

    def union(self, a: np.ndarray, b: np.ndarray) -> None:
        while len(a):
            ra, rb = self.roots(a), self.roots(b)
            apart = ra != rb
            if not apart.any():
                return
            a, b, ra, rb = a[apart], b[apart], ra[apart], rb[apart]
            np.minimum.at(self.parent, np.maximum(ra, rb), np.minimum(ra, rb))


def smallest_members(n: int, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The smallest member of each of ``n`` items' component of the pairs ``(a, b)``;
    an item in no pair is its own."""
    forest = Forest(n)
    forest.union(np.asarray(a, dtype=np.int64), np.asarray(b, dtype=np.int64))
    return forest.roots(np.arange(n, dtype=np.int64))


def _edge_meta():
    import pandas as pd

    return pd.DataFrame({"u": np.empty(0, np.int64), "v": np.empty(0, np.int64)})


def _label_meta():
    import pandas as pd

    return pd.DataFrame({"node": np.empty(0, np.int64), "label": np.empty(0, np.int64)})


def _edges(u: np.ndarray, v: np.ndarray):
    import pandas as pd

    return pd.DataFrame({"u": u.astype(np.int64, copy=False), "v": v.astype(np.int64, copy=False)})


def _grouped(frame) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Distinct edges sorted by (u, v), and the start and length of each u's run."""
    u = frame["u"].to_numpy(np.int64)
    v = frame["v"].to_numpy(np.int64)
    order = np.lexsort((v, u))
    u, v = u[order], v[order]
    if len(u):
        distinct = np.r_[True, (u[1:] != u[:-1]) | (v[1:] != v[:-1])]
        u, v = u[distinct], v[distinct]
    starts = np.flatnonzero(np.r_[True, u[1:] != u[:-1]]) if len(u) else np.empty(0, np.int64)
    counts = np.diff(np.r_[starts, len(u)])
    return u, v, starts, counts


def large_star(frame):
    """Large-star over one partition of symmetric edges grouped by ``u``.

    Each node u links every larger neighbour to m, the smallest of u and its
    neighbours: edges (v, m) for v > u.
    """
    u, v, starts, counts = _grouped(frame)
    if len(u) == 0:
        return _edge_meta()
    m = np.minimum(np.minimum.reduceat(v, starts), u[starts])
    m = np.repeat(m, counts)
    larger = v > u
    return _edges(v[larger], m[larger])


def small_star(frame):
    """Small-star over one partition of edges (u, v), v < u, grouped by ``u``.

    Each node u links itself and its smaller neighbours to m, the smallest of
    them: edges (w, m) for w in N(u) + {u}, w != m.
    """
    u, v, starts, counts = _grouped(frame)
    if len(u) == 0:
        return _edge_meta()
    m = v[starts]  # sorted, so a run's first neighbour is its smallest
    spread = np.repeat(m, counts)
    inner = v != spread
    return _edges(np.concatenate([v[inner], u[starts]]), np.concatenate([spread[inner], m]))


def star_violations(frame):
    """The nodes of one partition of symmetric edges that keep the graph from being stars.

    The graph is a set of stars centred on their smallest nodes exactly when
    every node either has only larger neighbours (a centre) or has a single
    neighbour, which is smaller (a leaf): a leaf's neighbour then has a larger
    neighbour, so it is no leaf, so it is a centre. Returns a one-row count.
    """
    import pandas as pd

    u, v, starts, counts = _grouped(frame)
    if len(u) == 0:
        return pd.DataFrame({"n": [0]})
    has_smaller = v[starts] < u[starts]
    return pd.DataFrame({"n": [int(np.count_nonzero(has_smaller & (counts > 1)))]})


def star_labels(frame):
    """The label of every leaf of one partition of star edges: its centre.

    Centres and nodes in no edge are labelled with themselves and have no row.
    """
    import pandas as pd

    u, v, starts, counts = _grouped(frame)
    if len(u) == 0:
        return _label_meta()
    leaf = v[starts] < u[starts]
    return pd.DataFrame({"node": u[starts][leaf], "label": v[starts][leaf]})


def _symmetric(edges):
    import dask.dataframe as dd

    return dd.concat([edges, edges.rename(columns={"u": "v", "v": "u"})[["u", "v"]]])


@dataclass
class Components:
    # Dask DataFrame (node, label): a row for each node of an edge that is not
    # the smallest of its component
    labels: object
    rounds: int  # large-star + small-star rounds until the edges formed stars


def connected_components(edges, client, npartitions: int | None = None) -> Components:
    """Components of a Dask DataFrame of int64 edges ``(u, v)`` (self-loops are harmless).

    Every round persists its edges on the cluster and asks it for one number,
    the count of nodes that are not yet a centre or a leaf; nothing
    edge-sized comes to the client. A node's label is the smallest node of its
    component.
    """
    npartitions = npartitions or max(1, edges.npartitions)
    current = client.persist(edges)
    rounds = 0
    while True:
        grouped = client.persist(_symmetric(current).shuffle(on="u", npartitions=npartitions))
        violations = int(
            grouped.map_partitions(star_violations, meta={"n": np.int64})["n"].sum().compute()
        )
        if violations == 0:
            labels = grouped.map_partitions(star_labels, meta=_label_meta())
            return Components(client.persist(labels), rounds)
        if rounds == MAX_ROUNDS:
            raise RunError(
                f"connected components did not converge in {MAX_ROUNDS} rounds; "
                "no output was written"
            )
        # Large-star emits (v, m) with m < v, the larger end first, which is
        # how small-star wants its edges grouped.
        stars = grouped.map_partitions(large_star, meta=_edge_meta())
        current = client.persist(
            stars.shuffle(on="u", npartitions=npartitions).map_partitions(
                small_star, meta=_edge_meta()
            )
        )
        rounds += 1

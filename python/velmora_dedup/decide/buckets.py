"""From LSH buckets to linked pairs, in time and memory linear in a bucket's size.

Two documents are candidates when they share a band key (they are in one
``(band, key)`` bucket); a pair is linked when it is a candidate and its
similarity reaches the threshold; clusters are the connected components of
linked pairs. Comparing every candidate pair costs the square of a bucket's
size, and a corpus with many copies of one document has one such bucket per
band. The same components come from fewer comparisons:

1. **star edges**: each bucket's first member against each other member;
2. **rescue pairs**: a member whose star edge is not confirmed against the
   bucket's other members.

Any candidate pair of a bucket either has the first member as one end (a star
edge), or involves a member whose star edge failed (a rescue pair), or joins
two members that are both confirmed to the first member, and so are already
in one component. Both engines use these kernels: the Dask engine through the
frame forms :func:`bucket_edges` and :func:`rescue_pairs`, the local engine
through :func:`linked_pairs`, which walks the buckets band by band and never
builds an array of a bucket's size squared.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from velmora_dedup.decide.components import Forest

__all__ = [
    "bucket_edges",
    "confirm_pairs",
    "linked_pairs",
    "rescue_candidates",
    "rescue_pairs",
    "sort_buckets",
    "star_edges",
]

# A similarity function: for item arrays a and b, the similarity of each pair (a[i], b[i]).
Similarity = Callable[[np.ndarray, np.ndarray], np.ndarray]

PAIR_CHUNK = 16384  # pairs gathered and compared at once (two 16 MiB sketch blocks at t = 128)
LARGE_BUCKET = 1024  # buckets above this size are rescued member by member


# ---- kernels ------------------------------------------------------------------------


def sort_buckets(
    key: np.ndarray, gid: np.ndarray, band: np.ndarray | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """``(order, first)``: rows sorted by ``(band, key, gid)`` and the mask of each
    bucket's first row in that order."""
    if band is None:
        # ids given ascending (the local engine's items) need only a stable sort of the keys
        ascending = len(gid) < 2 or bool((gid[1:] > gid[:-1]).all())
        order = np.argsort(key, kind="stable") if ascending else np.lexsort((gid, key))
        k = key[order]
        first = np.r_[True, k[1:] != k[:-1]] if len(k) else np.empty(0, bool)
        return order, first
    order = np.lexsort((gid, key, band))
    b, k = band[order], key[order]
    first = np.r_[True, (b[1:] != b[:-1]) | (k[1:] != k[:-1])] if len(k) else np.empty(0, bool)
    return order, first


def star_edges(
    band: np.ndarray | None, key: np.ndarray, gid: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """``(band, key, src, dst)``: each bucket's smallest id ``src`` to each other member.

    ``band`` may be None for the rows of one band; the returned band is then None too.
    """
    order, first = sort_buckets(key, gid, band)
    key, gid = key[order], gid[order]
    starts = np.flatnonzero(first)
    head = np.repeat(gid[starts], np.diff(np.r_[starts, len(gid)]))
    rest = ~first
    return (
        None if band is None else band[order][rest],
        key[rest],
        head[rest],
        gid[rest],
    )


def rescue_candidates(r: np.ndarray, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Pairs ``(min, max)`` of an unconfirmed member ``r`` and another member ``x``
    of its bucket (rows with ``x == r`` dropped)."""
    other = x != r
    r, x = r[other], x[other]
    return np.minimum(r, x), np.maximum(r, x)


# ---- frame forms for the Dask engine ----------------------------------------------------


def bucket_edges(frame):
    """Edges from each ``(band, key)`` bucket's smallest id to its other members.

    Each edge keeps its bucket, so the bucket's members can be found again
    among the edges: the ``src`` of any of them and all their ``dst``.
    """
    import pandas as pd

    band, key, src, dst = star_edges(
        frame["band"].to_numpy(np.int32),
        frame["key"].to_numpy(np.uint64),
        frame["gid"].to_numpy(np.int64),
    )
    return pd.DataFrame({"band": band, "key": key, "src": src, "dst": dst})


def rescue_pairs(frame):
    """Candidate pairs between a bucket's unconfirmed members and its other members.

    ``frame`` rows are ``(band, key, src, dst, r)``: every edge of a bucket
    (its smallest member ``src`` to member ``dst``), once for each member
    ``r`` whose edge from ``src`` was not confirmed. Returns ``(r, dst)``
    pairs, smaller id first, for ``dst != r``. With them the confirmed graph
    has the components of all candidate pairs: a pair of the bucket that
    involves no unconfirmed member joins two members already linked to ``src``.
    """
    import pandas as pd

    src, dst = rescue_candidates(frame["r"].to_numpy(np.int64), frame["dst"].to_numpy(np.int64))
    return pd.DataFrame({"src": src, "dst": dst})


# ---- the local engine's walk over the buckets -------------------------------------------


def confirm_pairs(
    a: np.ndarray,
    b: np.ndarray,
    similarity: Similarity | None,
    threshold: float,
    chunk: int,
) -> tuple[np.ndarray, np.ndarray]:
    """``(similarity, confirmed mask)`` of pairs, compared a chunk at a time."""
    if similarity is None:  # no confirmation: every candidate is a link
        return np.full(len(a), np.nan), np.ones(len(a), dtype=bool)
    sim = np.empty(len(a), dtype=np.float64)
    for start in range(0, len(a), chunk):
        part = slice(start, start + chunk)
        sim[part] = similarity(a[part], b[part])
    return sim, sim >= threshold


class _Links:
    """The confirmed pairs found so far, in parts."""

    def __init__(self) -> None:
        self.a: list[np.ndarray] = []
        self.b: list[np.ndarray] = []
        self.sim: list[np.ndarray] = []
        self.compared = 0

    def add(self, a: np.ndarray, b: np.ndarray, sim: np.ndarray, ok: np.ndarray) -> None:
        self.compared += len(a)
        if ok.any():
            self.a.append(a[ok])
            self.b.append(b[ok])
            self.sim.append(sim[ok])

    def arrays(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        if not self.a:
            return np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0, np.float64)
        return np.concatenate(self.a), np.concatenate(self.b), np.concatenate(self.sim)


def linked_pairs(
    keys: np.ndarray,
    n_new: int,
    similarity: Similarity | None,
    threshold: float,
    pair_chunk: int = PAIR_CHUNK,
    large_bucket: int = LARGE_BUCKET,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """Confirmed pairs ``(a, b, similarity)`` (a < b) and the number of pairs compared.

    ``keys`` is ``(bands, n)``: the band keys of items ``0..n-1``. Items below
    ``n_new`` are this run's documents, the others a saved corpus: saved items
    are never compared with each other, so a bucket's star centre is its
    smallest *new* member and a bucket of saved items only is skipped.
    ``similarity`` None links every star edge and compares nothing.

    The connected components of the result are those of all candidate pairs
    (pairs sharing a bucket, at least one new) whose similarity reaches
    ``threshold``. A rescue pair whose ends are already joined is not
    compared: it could not change a component. Memory: the keys, the star
    edges (at most ``bands * n``) and blocks of ``pair_chunk`` pairs.
    """
    bands, n = keys.shape
    gid = np.arange(n, dtype=np.int64)
    links = _Links()
    if n < 2 or bands == 0:
        return (*links.arrays(), 0)

    # 1. star edges of every band; a pair found in several bands is compared once
    codes = []
    for j in range(bands):
        _, _, src, dst = star_edges(None, keys[j], gid)
        new = src < n_new
        codes.append(src[new] * n + dst[new])
    code = np.unique(np.concatenate(codes))
    del codes
    a, b = code // n, code % n
    sim, ok = confirm_pairs(a, b, similarity, threshold, pair_chunk)
    links.add(a, b, sim, ok)
    failed = code[~ok]
    del code, a, b, sim, ok
    if similarity is None or not len(failed):
        return (*links.arrays(), links.compared)

    # 2. rescue: members whose star edge failed, against their buckets' other members
    forest = Forest(n)
    walk = _Rescue(n_new, forest, links, similarity, threshold, pair_chunk)
    for pa_, pb_ in zip(links.a, links.b, strict=True):
        forest.union(pa_, pb_)
    for j in range(bands):
        order, first = sort_buckets(keys[j], gid)
        starts = np.flatnonzero(first)
        sizes = np.diff(np.r_[starts, n])
        bucket = np.repeat(np.arange(len(starts)), sizes)
        head = order[starts][bucket]
        member = order
        # members whose star edge failed (the head is new: saved-only buckets have no edges)
        code = head * n + member
        pos = np.searchsorted(failed, code)
        lost = (pos < len(failed)) & (failed[np.minimum(pos, len(failed) - 1)] == code)
        if not lost.any():
            continue
        at = np.flatnonzero(lost)
        lo, hi = starts[bucket[at]], starts[bucket[at]] + sizes[bucket[at]]
        large = (hi - lo) > large_bucket
        _rescue_small(
            member[at[~large]],
            head[at[~large]],
            lo[~large],
            hi[~large],
            order,
            walk,
        )
        if large.any():
            _rescue_large(
                member[at[large]],
                head[at[large]],
                lo[large],
                hi[large],
                order,
                walk,
            )
    return (*links.arrays(), links.compared)


@dataclass
class _Rescue:
    """What the rescue step of one walk shares: the items' forest, the links found so far,
    and how pairs are compared."""

    n_new: int
    forest: Forest
    links: _Links
    similarity: Similarity
    threshold: float
    pair_chunk: int

    def compare_new(self, a: np.ndarray, b: np.ndarray) -> None:
        """Compare the pairs whose ends are not yet joined, keep and join the confirmed ones."""
        apart = self.forest.roots(a) != self.forest.roots(b)
        a, b = a[apart], b[apart]
        if not len(a):
            return
        sim, ok = confirm_pairs(a, b, self.similarity, self.threshold, self.pair_chunk)
        self.links.add(a, b, sim, ok)
        self.forest.union(a[ok], b[ok])


def _rescue_small(
    r: np.ndarray,
    head: np.ndarray,
    lo: np.ndarray,
    hi: np.ndarray,
    order: np.ndarray,
    walk: _Rescue,
) -> None:
    """Rescue pairs of many small buckets, expanded and compared in blocks.

    Unconfirmed member ``r[i]`` meets the members ``order[lo[i]:hi[i]]``; a block
    holds whole members' rows (fewer than ``pair_chunk`` pairs plus one bucket).
    """
    if not len(r):
        return
    size = hi - lo
    end = np.cumsum(size)
    block = (end - size) // walk.pair_chunk
    cuts = np.flatnonzero(np.r_[True, block[1:] != block[:-1], True])
    for s, e in zip(cuts[:-1].tolist(), cuts[1:].tolist(), strict=True):
        lens = size[s:e]
        total = int(lens.sum())
        offsets = np.cumsum(lens) - lens
        x = order[np.repeat(lo[s:e] - offsets, lens) + np.arange(total)]
        rr = np.repeat(r[s:e], lens)
        hh = np.repeat(head[s:e], lens)
        # the star edge itself was compared; saved items are never compared together
        keep = (x != hh) & ((rr < walk.n_new) | (x < walk.n_new))
        a, b = rescue_candidates(rr[keep], x[keep])
        if len(a):
            # an unconfirmed pair of two unconfirmed members comes from both ends
            n = len(walk.forest.parent)
            code = np.unique(a * n + b)
            a, b = code // n, code % n
            walk.compare_new(a, b)


def _rescue_large(
    r: np.ndarray,
    head: np.ndarray,
    lo: np.ndarray,
    hi: np.ndarray,
    order: np.ndarray,
    walk: _Rescue,
) -> None:
    """Rescue pairs of large buckets, one unconfirmed member at a time.

    Only the members not yet joined to the member are compared, a block at a
    time; once the whole bucket is one component the rest of its unconfirmed
    members have nothing left to join, and the bucket is done.
    """
    done: set[int] = set()
    for i in range(len(r)):
        start = int(lo[i])
        if start in done:
            continue
        members = order[start : int(hi[i])]
        u = int(r[i])
        root = walk.forest.roots(np.array([u]))[0]
        roots = walk.forest.roots(members)
        if (roots == roots[0]).all():
            done.add(start)
            continue
        x = members[(roots != root) & (members != head[i])]
        if u >= walk.n_new:
            x = x[x < walk.n_new]
        for s in range(0, len(x), walk.pair_chunk):
            part = x[s : s + walk.pair_chunk]
            a, b = rescue_candidates(np.full(len(part), u, dtype=np.int64), part)
            walk.compare_new(a, b)

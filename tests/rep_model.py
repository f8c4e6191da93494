"""A pure-Python model of removal by representative: the sequential visit itself."""

from __future__ import annotations

import numpy as np


def candidates(keys: np.ndarray, n_new: int) -> dict[int, set[int]]:
    """Each item's candidates: the items sharing a ``(band, key)`` with it (not two saved)."""
    bands, n = keys.shape
    near: dict[int, set[int]] = {i: set() for i in range(n)}
    for j in range(bands):
        for a in range(n):
            for b in range(a + 1, n):
                if keys[j, a] == keys[j, b] and (a < n_new or b < n_new):
                    near[a].add(b)
                    near[b].add(a)
    return near


def visit(keys, n_new, rank, sim, threshold, no_confirm=False):
    """``(duplicate_of, similarity)`` of each new item by the sequential rule.

    ``sim[a][b]`` is the similarity of items a and b. Saved items (``n_new`` on)
    are kept and come first, in their order.
    """
    n = keys.shape[1]
    near = candidates(keys, n_new)
    place = {i: int(rank[i]) for i in range(n_new)}
    place.update({i: i - n for i in range(n_new, n)})
    kept = set(range(n_new, n))
    dup = [-1] * n_new
    score = [float("nan")] * n_new
    for d in sorted(range(n_new), key=lambda i: place[i]):
        alike = [
            (1.0 if no_confirm else sim[d][k], -place[k], k)
            for k in near[d]
            if k in kept and place[k] < place[d] and (no_confirm or sim[d][k] >= threshold)
        ]
        if alike:
            s, _, k = max(alike)
            dup[d] = k
            score[d] = float("nan") if no_confirm else s
        else:
            kept.add(d)
    return np.array(dup, dtype=np.int64), np.array(score)

"""Random candidate graphs for the tests of deciding from saved candidates."""

from __future__ import annotations

import numpy as np

# similarities two groups may have; 1.0 only for identical sketches
LEVELS = np.array([0.3, 0.55, 0.6, 0.7, 0.8, 0.85, 0.9])


def sketch_groups(seed: int, n_groups: int, bands: int, alphabet: int, max_copies: int):
    """``(rng, group, keys, sim)``: documents in groups of identical sketches, each
    group's band keys and similarities to the others being those of its members."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(1, max_copies + 1, size=n_groups)
    group = rng.permutation(np.repeat(np.arange(n_groups), sizes))
    keys = rng.integers(0, alphabet, size=(bands, n_groups)).astype(np.uint64)[:, group]
    gsim = LEVELS[rng.integers(0, len(LEVELS), size=(n_groups, n_groups))]
    gsim = np.triu(gsim, 1) + np.triu(gsim, 1).T
    np.fill_diagonal(gsim, 1.0)
    return rng, group, keys, gsim[np.ix_(group, group)]

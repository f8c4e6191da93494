"""velmora_dedup.band_keys: the LSH index's band keys as an array.

Checked two ways: against a NumPy model written from the definition of the
band key, and against the index itself (two rows share a key in some band
exactly when LSH.query reports them as candidates).
"""

import numpy as np
import pytest

import Velmora
from velmora_dedup import band_keys

GOLDEN = np.uint64(0x9E3779B97F4A7C15)
DEFAULT_SEED = 0x9E3779B97F4A7C15


def np_fmix64(x):
    x = x ^ (x >> np.uint64(33))
    x = x * np.uint64(0xFF51AFD7ED558CCD)
    x = x ^ (x >> np.uint64(33))
    x = x * np.uint64(0xC4CEB9FE1A85EC53)
    return x ^ (x >> np.uint64(33))


def np_band_keys(rows, num_bands, seed):
    """Every row's keys at once, in wrapping uint64 arithmetic."""
    rows = np.asarray(rows, dtype=np.uint64)
    band_size = rows.shape[1] // num_bands
    out = np.empty((rows.shape[0], num_bands), dtype=np.uint64)
    with np.errstate(over="ignore"):
        for b in range(num_bands):
            band_seed = np_fmix64(np.uint64(seed) ^ (GOLDEN * np.uint64(b + 1)))
            h = np.full(rows.shape[0], (np.uint64(band_size) * GOLDEN) ^ band_seed)
            for j in range(band_size):
                h = np_fmix64(h ^ rows[:, b * band_size + j])
            out[:, b] = h
    return out


def planted_rows(num_perm, num_bands, n=120, seed=0):
    """Random rows in which some bands, and some whole rows, are copied from others."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, 2**64, size=(n, num_perm), dtype=np.uint64)
    band_size = num_perm // num_bands
    for _ in range(n // 2):
        i, j = rng.integers(0, n, size=2)
        b = rng.integers(0, num_bands)
        rows[j, b * band_size : (b + 1) * band_size] = rows[i, b * band_size : (b + 1) * band_size]
    rows[n - 5 :] = rows[:5]  # whole-row duplicates
    rows[3, :] = np.uint64(2**64 - 1)  # the empty-set sketch is hashed like any row
    rows[7, :] = np.uint64(2**64 - 1)
    return rows


CONFIGS = [
    (128, 32, DEFAULT_SEED),
    (128, 1, 0),
    (64, 64, 7),
    (64, 8, 2**64 - 1),
    (12, 3, 123456789),
]


@pytest.mark.parametrize("num_perm,num_bands,seed", CONFIGS)
def test_keys_match_model_and_index(num_perm, num_bands, seed):
    rows = planted_rows(num_perm, num_bands, seed=num_perm + num_bands)
    keys = band_keys(rows, num_bands, seed)
    assert keys.dtype == np.uint64 and keys.shape == (len(rows), num_bands)
    np.testing.assert_array_equal(keys, np_band_keys(rows, num_bands, seed))

    index = Velmora.LSH(num_perm, num_bands, seed)
    index.insert(rows)
    shared = (keys[:, None, :] == keys[None, :, :]).any(axis=2)
    assert shared.sum() - len(rows) >= 12  # the planted collisions are there
    for i in range(len(rows)):
        assert index.query(rows[i]) == np.flatnonzero(shared[i]).tolist()


def test_defaults_and_layouts():
    rows = planted_rows(32, 4)
    # The default seed is the index's default seed.
    np.testing.assert_array_equal(band_keys(rows, 4), np_band_keys(rows, 4, DEFAULT_SEED))
    np.testing.assert_array_equal(
        band_keys(sketches=rows, num_bands=4, seed=5), np_band_keys(rows, 4, 5)
    )
    # Strided and Fortran-ordered input gives the keys of its values.
    wide = np.repeat(rows, 2, axis=1)[:, ::2]
    assert not wide.flags.c_contiguous
    np.testing.assert_array_equal(band_keys(wide, 4), band_keys(rows, 4))
    np.testing.assert_array_equal(band_keys(np.asfortranarray(rows), 4), band_keys(rows, 4))
    assert band_keys(np.empty((0, 32), np.uint64), 8).shape == (0, 8)


@pytest.mark.parametrize(
    "sketches,num_bands,error,match",
    [
        (np.zeros((2, 8), np.int64), 2, TypeError, "dtype uint64"),
        (np.zeros((2, 8), np.float64), 2, TypeError, "dtype uint64"),
        ([[1, 2], [3, 4]], 1, TypeError, "NumPy uint64 array"),
        (None, 1, TypeError, "NumPy uint64 array"),
        (np.zeros(8, np.uint64), 2, ValueError, "2-dimensional"),
        (np.zeros((1, 2, 4), np.uint64), 2, ValueError, "2-dimensional"),
        (
            np.zeros((2, 8), np.uint64),
            3,
            ValueError,
            r"num_perm \(8\) must be divisible by num_bands \(3\)",
        ),
        (np.zeros((2, 8), np.uint64), 0, ValueError, "must be > 0"),
        (np.zeros((2, 0), np.uint64), 1, ValueError, "must be > 0"),
        (np.zeros((2, 8), np.uint64), -1, TypeError, None),
    ],
)
def test_refused_input(sketches, num_bands, error, match):
    with pytest.raises(error, match=match):
        band_keys(sketches, num_bands)

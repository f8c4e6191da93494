"""Duplicate flags: `duplicates` on self-query batches and
`insert_and_query_duplicates` across calls, against the model."""

import numpy as np
import pytest

import lsh_model
from Velmora import LSH

MASK = (1 << 64) - 1
X = [1, 2, 3, 4, 5, 6, 7, 8]
Y = [9, 10, 11, 12, 13, 14, 15, 16]


def test_flags_mark_both_rows_of_a_pair_and_never_change_later():
    lsh = LSH(8, 2)
    first = lsh.insert_and_query_duplicates([X, Y, X])
    assert first.tolist() == [1, 0, 1]
    assert lsh.insert_and_query_duplicates((tuple(Y),)).tolist() == [1]
    assert first.tolist() == [1, 0, 1]
    assert LSH(8, 2).insert_and_query_duplicates(np.array([X], dtype=np.uint64)).tolist() == [0]


@pytest.mark.parametrize(
    "num_perm, num_bands, alphabet, batches",
    [
        (8, 4, 3, [20, 1, 30, 0, 15]),
        (12, 3, 2, [5, 5, 5, 40]),
        (8, 1, 2, [60, 60]),
        (16, 16, 6, [10, 50]),
        # Long runs of equal rows: one list per band collects most of a batch.
        (8, 2, 1, [300, 7, 300]),
    ],
)
def test_insert_and_query_duplicates_across_calls(num_perm, num_bands, alphabet, batches):
    rng = np.random.default_rng([num_perm, num_bands, alphabet])
    lsh = LSH(num_perm, num_bands)
    plain = LSH(num_perm, num_bands)
    model = lsh_model.Model(num_perm, num_bands)
    seen = []
    fresh = iter(range(1000, 1 << 30))
    for size in batches:
        data = rng.integers(0, alphabet, size=(size, num_perm), dtype=np.uint64)
        # Every third row is unique, so both flag values occur.
        for row in data[::3]:
            row[:] = [next(fresh) for _ in range(num_perm)]
        flags = lsh.insert_and_query_duplicates(data)
        plain.insert(data)
        assert flags.tolist() == model.insert_and_query_duplicates(data.tolist())
        seen.append(flags.tolist())
    assert any(0 in f for f in seen) and any(1 in f for f in seen)
    # Filing row by row or band by band yields the same index.
    probes = rng.integers(0, alphabet, size=(40, num_perm), dtype=np.uint64)
    assert lsh.query(probes) == plain.query(probes) == [model.query(r) for r in probes.tolist()]


@pytest.mark.parametrize("earlier", [0, 10])
def test_duplicates_of_an_inserted_batch(earlier):
    rng = np.random.default_rng(earlier + 3)
    before = rng.integers(100, 200, size=(earlier, 8), dtype=np.uint64)
    data = rng.integers(0, 3, size=(60, 8), dtype=np.uint64)
    data[:5] = np.arange(1000, 1040, dtype=np.uint64).reshape(5, 8)  # unique rows
    lsh, model = LSH(8, 4), lsh_model.Model(8, 4)
    for part in (before, data):
        lsh.insert(part)
        model.insert(part.tolist())
    flags = lsh.duplicates(data, self_start=earlier)
    assert flags.dtype == np.uint8 and flags.shape == (60,)
    assert flags.tolist() == model.duplicates(data.tolist(), earlier)
    assert flags[:5].tolist() == [0] * 5 and flags.sum() > 5
    if earlier:
        # At the default start every row finds its own id, which is not 0 + i.
        assert lsh.duplicates(data).tolist() == [1] * 60


@pytest.mark.parametrize("self_start", [0, 1, 3, 7, 9, MASK, MASK - 2])
def test_self_start_rule(self_start):
    rows = [[i % 3] * 8 for i in range(9)]  # ids 0, 3, 6 hold equal rows; so do 1, 4, 7 ...
    rows[2] = list(range(50, 58))  # id 2: unique
    lsh, model = LSH(8, 2), lsh_model.Model(8, 2)
    lsh.insert(rows)
    model.insert(rows)
    probes = [rows[2], rows[0], rows[2], list(range(80, 88)), rows[2]]
    expected = model.duplicates(probes, self_start)
    assert lsh.duplicates(np.array(probes, dtype=np.uint64), self_start).tolist() == expected


def test_equal_rows_with_distant_ids():
    lsh = LSH(8, 2)
    lsh.insert([[i] * 8 for i in range(10, 13)] + [X] + [[i] * 8 for i in range(20, 23)] + [X])
    for self_start in (3, 7, 0):
        assert lsh.duplicates([X], self_start=self_start).tolist() == [1]
    lonely = LSH(8, 2)
    lonely.insert([[0] * 8, [0] * 8, Y])
    assert lonely.duplicates([Y], self_start=2).tolist() == [0]
    assert lonely.duplicates([Y], self_start=1).tolist() == [1]


def test_duplicates_changes_nothing():
    lsh = LSH(8, 2)
    lsh.insert([X, Y])
    lsh.duplicates([X, Y, [0] * 8])
    assert lsh.insert_and_query_duplicates([[0] * 8]).tolist() == [0]
    assert lsh.query([0] * 8) == [2]

"""Candidate queries: results against the model, and query input handling."""

import numpy as np
import pytest

import lsh_model
from Velmora import LSH

ROW_FORMS = {
    "array": lambda r: np.asarray(r, dtype=np.uint64),
    "list": lambda r: [int(v) for v in r],
    "tuple": lambda r: tuple(int(v) for v in r),
    "generator": lambda r: (int(v) for v in r),
}


def csr_lists(flat, indptr):
    return [flat[indptr[i] : indptr[i + 1]].tolist() for i in range(len(indptr) - 1)]


# Small value alphabets make band collisions common, so candidate lists are
# long and overlap across bands.
@pytest.mark.parametrize(
    "num_perm, num_bands, alphabet",
    [(8, 4, 3), (12, 3, 2), (8, 8, 5), (8, 1, 2), (16, 4, 2)],
)
@pytest.mark.parametrize("seed", [lsh_model.DEFAULT_SEED, 0, 987654321])
def test_every_query_shape_matches_model(num_perm, num_bands, alphabet, seed):
    rng = np.random.default_rng([num_perm, num_bands, alphabet, seed % 1000])
    data = rng.integers(0, alphabet, size=(80, num_perm), dtype=np.uint64)
    probes = rng.integers(0, alphabet, size=(20, num_perm), dtype=np.uint64)
    lsh = LSH(num_perm, num_bands, seed=seed)
    model = lsh_model.Model(num_perm, num_bands, seed)
    for part in (data[:30], data[30:]):
        lsh.insert(part)
        model.insert(part.tolist())

    outsider = np.full((1, num_perm), alphabet, dtype=np.uint64)  # matches no band
    rows = np.vstack([data, probes, outsider])
    expected = [model.query(r) for r in rows.tolist()]
    assert expected[-1] == [] and any(len(e) > 1 for e in expected)

    assert lsh.query(rows) == expected
    flat, indptr = lsh.query(rows, "csr")
    assert flat.dtype == indptr.dtype == np.uint64
    assert flat.ndim == indptr.ndim == 1
    assert indptr[0] == 0 and len(indptr) == len(rows) + 1
    assert csr_lists(flat, indptr) == expected
    assert [lsh.query(r) for r in rows] == expected
    assert [lsh.query(r.tolist()) for r in rows[:10]] == expected[:10]


def test_union_over_bands_is_sorted_and_repeat_free():
    lsh = LSH(8, 4)  # bands of two values
    q = [1, 2, 3, 4, 5, 6, 7, 8]
    lsh.insert(
        [
            [9] * 8,  # 0: shares nothing
            [1, 2, 0, 0, 0, 0, 0, 0],  # 1: band 0
            [2, 1, 4, 3, 6, 5, 8, 7],  # 2: every band's values, each in the other order
            [1, 2, 3, 4, 0, 0, 0, 0],  # 3: bands 0 and 1
            [0, 0, 0, 0, 0, 0, 7, 8],  # 4: band 3 only
            [3, 4, 1, 2, 7, 8, 5, 6],  # 5: q's band values, each in another band
        ]
    )
    assert lsh.query(q) == [1, 3, 4]


def test_equal_rows_keep_their_own_ids():
    lsh = LSH(8, 2)
    row = list(range(8))
    lsh.insert([row])
    lsh.insert(np.array([[9] * 8, row], dtype=np.uint64))
    assert lsh.query(row) == [0, 2]
    lsh.clear()
    lsh.insert([[9] * 8, row, row])
    assert lsh.query(row) == [1, 2]


@pytest.mark.parametrize("form", sorted(ROW_FORMS))
def test_single_row_forms_and_longer_rows(form):
    lsh = LSH(8, 2)
    lsh.insert([list(range(8)), list(range(10, 18))])
    assert lsh.query(ROW_FORMS[form](range(8))) == [0]
    # Values past num_perm are ignored.
    assert lsh.query(ROW_FORMS[form](list(range(10, 18)) + [5, 5])) == [1]
    assert lsh.query(ROW_FORMS[form]([True] + [0] * 7)) == lsh.query([1] + [0] * 7) == []


def test_empty_index_and_empty_batch():
    lsh = LSH(8, 2)
    assert lsh.query(np.zeros(8, dtype=np.uint64)) == []
    assert lsh.query(np.zeros((2, 8), dtype=np.uint64)) == [[], []]
    flat, indptr = lsh.query(np.zeros((2, 8), dtype=np.uint64), "csr")
    assert flat.tolist() == [] and indptr.tolist() == [0, 0, 0]
    assert flat.dtype == indptr.dtype == np.uint64
    empty = np.zeros((0, 8), dtype=np.uint64)
    assert lsh.query(empty) == []
    flat, indptr = lsh.query(empty, format="csr")
    assert flat.tolist() == [] and indptr.tolist() == [0]


def test_batch_conversion_from_other_layouts():
    rng = np.random.default_rng(5)
    data = rng.integers(0, 3, size=(30, 8), dtype=np.uint64)
    lsh = LSH(8, 4)
    lsh.insert(data)
    expected = lsh.query(data)
    assert lsh.query(data.astype(np.int64)) == expected
    assert lsh.query(np.asfortranarray(data)) == expected
    wide = np.repeat(data, 2, axis=1)
    assert lsh.query(wide[:, ::2]) == expected  # non-contiguous view
    assert lsh.query(data.astype(np.float64) + 0.25) == expected  # forced cast truncates


@pytest.mark.parametrize("fmt", ["csr", b"csr", bytearray(b"csr")])
def test_csr_format_spellings(fmt):
    lsh = LSH(8, 2)
    lsh.insert([list(range(8))])
    flat, indptr = lsh.query(np.arange(16, dtype=np.uint64).reshape(2, 8), fmt)
    assert flat.tolist() == [0] and indptr.tolist() == [0, 1, 1]


def test_format_is_ignored_for_single_rows():
    lsh = LSH(8, 2)
    lsh.insert([list(range(8))])
    for fmt in ("CSR", 5, object()):
        assert lsh.query(np.arange(8, dtype=np.uint64), fmt) == [0]
        assert lsh.query(list(range(8)), format=fmt) == [0]


def generator_that_fails():
    yield 1
    raise KeyError("from the iterator")


@pytest.mark.parametrize(
    "make_input, fmt, error, message",
    [
        (
            lambda: np.zeros((2, 8), dtype=np.uint64),
            "CSR",
            ValueError,
            "format must be None or 'csr'",
        ),
        (
            lambda: np.zeros((2, 8), dtype=np.uint64),
            "csr ",
            ValueError,
            "format must be None or 'csr'",
        ),
        (
            lambda: np.zeros((2, 9), dtype=np.uint64),
            "list",
            ValueError,
            "format must be None or 'csr'",
        ),
        (lambda: np.zeros((2, 8), dtype=np.uint64), 5, RuntimeError, None),
        (lambda: np.zeros((2, 9), dtype=np.uint64), None, ValueError, "t must equal num_perm"),
        (lambda: np.zeros((2, 9), dtype=np.uint64), "csr", ValueError, "t must equal num_perm"),
        (
            lambda: np.zeros((2, 2, 8), dtype=np.uint64),
            None,
            ValueError,
            "NumPy input must be 1D (single query) or 2D (batch query)",
        ),
        (
            lambda: np.array(3, dtype=np.uint64),
            None,
            ValueError,
            "NumPy input must be 1D (single query) or 2D (batch query)",
        ),
        (lambda: np.zeros(7, dtype=np.uint64), None, ValueError, "Row length must equal num_perm"),
        (lambda: [1] * 7, None, ValueError, "Row length must equal num_perm"),
        (lambda: [], None, ValueError, "Row length must equal num_perm"),
        (lambda: [[0] * 8, [0] * 8], None, ValueError, "All items must be integers"),
        (lambda: [1.5] + [0] * 7, None, ValueError, "All items must be integers"),
        (lambda: [-1] + [0] * 7, None, ValueError, "All items must be integers"),
        (lambda: [1 << 64] + [0] * 7, None, ValueError, "All items must be integers"),
        (lambda: [np.uint64(1)] + [0] * 7, None, ValueError, "All items must be integers"),
        (lambda: "01234567", None, ValueError, "All items must be integers"),
        (lambda: 5, None, TypeError, "Object of type 'int' is not an instance of 'iterable'"),
        (
            lambda: None,
            None,
            TypeError,
            "Object of type 'NoneType' is not an instance of 'iterable'",
        ),
        (generator_that_fails, None, KeyError, None),
    ],
)
def test_query_errors(make_input, fmt, error, message):
    lsh = LSH(8, 2)
    lsh.insert([list(range(8))])
    with pytest.raises(error) as info:
        lsh.query(make_input(), fmt)
    if message is not None:
        assert str(info.value) == message
    assert lsh.query(list(range(8))) == [0]


@pytest.mark.parametrize("num_perm", [2**40, 2**62])
@pytest.mark.parametrize(
    "make_row", [lambda: [1, 2, 3], lambda: iter([1, 2, 3]), lambda: np.arange(3, dtype=np.uint64)]
)
def test_short_row_on_a_huge_index(num_perm, make_row):
    # Room is taken for what the row holds, not for num_perm values up front.
    with pytest.raises(ValueError) as info:
        LSH(num_perm, 1).query(make_row())
    assert str(info.value) == "Row length must equal num_perm"


def test_numpy_conversion_error_propagates():
    lsh = LSH(8, 2)
    with pytest.raises(ValueError) as info:
        lsh.query(np.array(["x"] * 8, dtype=object))
    assert "must equal" not in str(info.value) and "integers" not in str(info.value)


def test_results_are_independent_copies():
    lsh = LSH(8, 2)
    lsh.insert([list(range(8))] * 3)
    batch = np.arange(8, dtype=np.uint64).reshape(1, 8)
    flat, indptr = lsh.query(batch, "csr")
    flat[:] = 99
    indptr[:] = 0
    single = lsh.query(batch[0])
    single.append(42)
    assert lsh.query(batch, "csr")[0].tolist() == [0, 1, 2]
    assert lsh.query(batch[0]) == [0, 1, 2]


def test_batches_larger_than_one_filing_chunk_match_the_model():
    # Bulk inserts file their rows in chunks; a batch spanning several chunks
    # must give the same tables and ids as the row-by-row model.
    rng = np.random.default_rng(21)
    rows = rng.integers(0, 6, size=(20_000, 4), dtype=np.uint64)
    lsh, model = LSH(4, 2), lsh_model.Model(4, 2)
    lsh.insert(rows[:1])
    model.insert(rows[:1].tolist())
    lsh.insert(rows[1:])
    model.insert(rows[1:].tolist())
    probes = rows[::997]
    assert lsh.query(probes) == [model.query(r) for r in probes.tolist()]

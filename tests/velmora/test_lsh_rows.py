"""Row input of insert, insert_and_query_duplicates and duplicates: which
overload takes which input, conversions, and refusals that change nothing."""

import numpy as np
import pytest

import lsh_model
from Velmora import LSH

NUM_PERM = 8
ROW_A = list(range(8))
ROW_B = list(range(100, 108))
PROBE = [(1 << 63) + 5] * NUM_PERM


def u64(rows):
    return np.array(rows, dtype=np.uint64).reshape(-1, NUM_PERM)


class ListSubclass(list):
    pass


def next_id(lsh):
    """Insert a row unlike any other and report the id it received."""
    lsh.insert(u64([PROBE]))
    return lsh.query(PROBE)[-1]


# (input maker, rows it stands for). Every row is inserted with its own value,
# so the model decides which ids each query must return.
ACCEPTED = {
    "uint64 matrix": (lambda: u64([ROW_A, ROW_B]), [ROW_A, ROW_B]),
    "empty uint64 matrix": (lambda: np.zeros((0, 8), dtype=np.uint64), []),
    "list of 1-D uint64 arrays": (
        lambda: [np.array(ROW_A, dtype=np.uint64), u64(ROW_B)[0]],
        [ROW_A, ROW_B],
    ),
    "list of non-contiguous rows": (lambda: [np.repeat(u64(ROW_B)[0], 2)[::2]], [ROW_B]),
    "list of int64 arrays": (lambda: [np.array(ROW_A, dtype=np.int64)], [ROW_A]),
    "list of lists": (lambda: [ROW_A, ROW_B], [ROW_A, ROW_B]),
    # NumPy force-casts list elements: only the list overload accepts floats.
    "list of float lists": (lambda: [[v + 0.5 for v in ROW_A]], [ROW_A]),
    "list subclass": (lambda: ListSubclass([ROW_B]), [ROW_B]),
    "empty list": (lambda: [], []),
    "tuple of tuples": (lambda: (tuple(ROW_A), tuple(ROW_B)), [ROW_A, ROW_B]),
    "extreme values and bools": (
        lambda: ((0, (1 << 64) - 1, True, False, 1, 2, 3, 4),),
        [[0, (1 << 64) - 1, 1, 0, 1, 2, 3, 4]],
    ),
    "generator of ranges": (lambda: (range(s, s + 8) for s in (0, 100)), [ROW_A, ROW_B]),
    "empty tuple": (lambda: (), []),
}


@pytest.mark.parametrize("method", ["insert", "insert_and_query_duplicates"])
@pytest.mark.parametrize("case", sorted(ACCEPTED))
def test_accepted_inputs_match_model(method, case):
    make, rows = ACCEPTED[case]
    lsh, model = LSH(8, 2), lsh_model.Model(8, 2)
    lsh.insert([ROW_A])  # an earlier row, so ids and flags span two calls
    model.insert([ROW_A])
    result = getattr(lsh, method)(make())
    flags = getattr(model, method)(rows)
    if method == "insert":
        assert result is None
    else:
        assert result.dtype == np.uint8 and result.shape == (len(rows),)
        assert result.tolist() == flags
    for row in rows + [ROW_A, ROW_B]:
        assert lsh.query(row) == model.query(row)
    assert next_id(lsh) == 1 + len(rows)


def fortran_u64():
    return np.asfortranarray(u64([ROW_A, ROW_B]))


def with_bad_second_row(second):
    return lambda: [np.array(ROW_B, dtype=np.uint64), second]


def failing_rows():
    yield ROW_B
    raise KeyError("from the iterator")


# (input maker, message of insert, message of insert_and_query_duplicates);
# a single message applies to both methods, None means "exception type only".
REFUSED = [
    (lambda: np.zeros((3, 9), dtype=np.uint64), ValueError, "t must equal num_perm"),
    (
        lambda: np.zeros(8, dtype=np.uint64),
        ValueError,
        ("Input must be a 2D array of shape (B, t)", "Input must be 2D (B,t) uint64 array"),
    ),
    (
        lambda: np.zeros((1, 1, 8), dtype=np.uint64),
        ValueError,
        ("Input must be a 2D array of shape (B, t)", "Input must be 2D (B,t) uint64 array"),
    ),
    # Arrays that are not uint64 C-contiguous reach the nested-sequence
    # overload, whose values are NumPy scalars rather than Python ints.
    (lambda: u64([ROW_B, ROW_A]).astype(np.int64), ValueError, "All items must be integers"),
    (fortran_u64, ValueError, "All items must be integers"),
    (lambda: u64([ROW_B]).astype(np.float64), ValueError, "All items must be integers"),
    (lambda: np.repeat(u64([ROW_B]), 2, axis=1)[:, ::2], ValueError, "All items must be integers"),
    (lambda: np.arange(8, dtype=np.int64), TypeError, "Each row must be a sequence"),
    (lambda: 5, TypeError, "rows must be a sequence"),
    (lambda: None, TypeError, "rows must be a sequence"),
    (lambda: (5,), TypeError, "Each row must be a sequence"),
    (lambda: (tuple(ROW_B), 5), TypeError, "Each row must be a sequence"),
    (lambda: ((1,) * 7,), ValueError, "Row length must equal num_perm"),
    (lambda: (tuple(ROW_B), (1,) * 9), ValueError, "Row length must equal num_perm"),
    (lambda: ((1.5,) + (0,) * 7,), ValueError, "All items must be integers"),
    (lambda: (tuple(ROW_B), (-1,) + (0,) * 7), ValueError, "All items must be integers"),
    (lambda: ((1 << 64,) + (0,) * 7,), ValueError, "All items must be integers"),
    (lambda: (("a",) * 8,), ValueError, "All items must be integers"),
    (lambda: ((np.uint64(1),) * 8,), ValueError, "All items must be integers"),
    (failing_rows, KeyError, None),
    (with_bad_second_row(np.zeros((2, 2), dtype=np.uint64)), ValueError, "Each array must be 1D"),
    (with_bad_second_row(5), ValueError, "Each array must be 1D"),
    (
        with_bad_second_row(np.zeros(7, dtype=np.uint64)),
        ValueError,
        "Row length must equal num_perm",
    ),
    (with_bad_second_row([1] * 9), ValueError, "Row length must equal num_perm"),
    (with_bad_second_row(["x"] * 8), ValueError, None),  # NumPy's own error
]


@pytest.mark.parametrize(
    "method_index, method", [(0, "insert"), (1, "insert_and_query_duplicates")]
)
@pytest.mark.parametrize("make, error, message", REFUSED)
def test_refused_inputs_change_nothing(method_index, method, make, error, message):
    lsh = LSH(8, 2)
    lsh.insert([ROW_A])
    with pytest.raises(error) as info:
        getattr(lsh, method)(make())
    if isinstance(message, tuple):
        message = message[method_index]
    if message is not None:
        assert str(info.value) == message
    # Neither ROW_B (present in most inputs) nor any id was added.
    assert lsh.query(ROW_B) == []
    assert lsh.query(ROW_A) == [0]
    assert next_id(lsh) == 1


@pytest.mark.parametrize(
    "make",
    [
        lambda d: d,
        lambda d: d.astype(np.int64),
        lambda d: np.asfortranarray(d),
        lambda d: d.tolist(),
        lambda d: [tuple(r) for r in d.tolist()],
    ],
)
def test_duplicates_converts_any_array_like(make):
    data = u64([ROW_A, ROW_B, ROW_A])
    lsh = LSH(8, 2)
    lsh.insert(data)
    flags = lsh.duplicates(make(data))
    assert flags.dtype == np.uint8 and flags.tolist() == [1, 0, 1]
    assert lsh.duplicates(make(data), 0).tolist() == lsh.duplicates(data, self_start=0).tolist()


@pytest.mark.parametrize(
    "data, self_start, error, message",
    [
        (np.zeros((2, 9), dtype=np.uint64), 0, ValueError, "t must equal num_perm"),
        (np.zeros(8, dtype=np.uint64), 0, ValueError, "Input must be 2D (B,t) uint64 array"),
        (
            np.zeros((1, 2, 8), dtype=np.uint64),
            0,
            ValueError,
            "Input must be 2D (B,t) uint64 array",
        ),
        ("not numbers", 0, TypeError, None),
        (np.zeros((1, 8), dtype=np.uint64), -1, TypeError, None),
        (np.zeros((1, 8), dtype=np.uint64), 1.0, TypeError, None),
        (np.zeros((1, 8), dtype=np.uint64), 1 << 64, TypeError, None),
    ],
)
def test_duplicates_refusals(data, self_start, error, message):
    lsh = LSH(8, 2)
    with pytest.raises(error) as info:
        lsh.duplicates(data, self_start)
    if message is not None:
        assert str(info.value) == message


def test_empty_batches():
    lsh = LSH(8, 2)
    for flags in (
        lsh.duplicates(np.zeros((0, 8), dtype=np.uint64)),
        lsh.insert_and_query_duplicates([]),
        lsh.insert_and_query_duplicates(()),
        lsh.insert_and_query_duplicates(np.zeros((0, 8), dtype=np.uint64)),
    ):
        assert flags.dtype == np.uint8 and flags.shape == (0,)
    assert next_id(lsh) == 0


def test_all_row_forms_build_the_same_index():
    rng = np.random.default_rng(11)
    data = rng.integers(0, 3, size=(50, 8), dtype=np.uint64)
    forms = [data, list(data), data.tolist(), tuple(map(tuple, data.tolist()))]
    results = []
    for form in forms:
        lsh = LSH(8, 4)
        lsh.insert(data[:5])
        flags = lsh.insert_and_query_duplicates(form).tolist()
        lsh.insert(form)
        results.append((flags, lsh.query(data)))
    assert all(r == results[0] for r in results)

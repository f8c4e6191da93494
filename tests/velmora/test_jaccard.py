"""estimate_jaccard: the fraction of equal positions, and its argument rules."""

import numpy as np
import pytest

from Velmora import FastSimilaritySketch, estimate_jaccard

M64 = 2**64 - 1


def reference(a, b):
    return sum(x == y for x, y in zip(a, b, strict=False)) / len(a)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1, 2, 3], [1, 5, 3], 2 / 3),
        ([1, 2, 3], [1, 2, 3], 1.0),
        ([1, 2, 3], [4, 5, 6], 0.0),
        ([M64, 0], [M64, 1], 0.5),  # the empty-slot value is an ordinary value
        ([True], [1], 1.0),
    ],
)
def test_values(a, b, expected):
    assert estimate_jaccard(a, b) == expected
    assert estimate_jaccard(np.array(a, dtype=np.uint64), b) == expected
    assert estimate_jaccard(sketch_b=a, sketch_a=b) == expected


def test_accepted_forms_agree():
    rng = np.random.default_rng(3)
    a = rng.integers(0, 4, 64, dtype=np.uint64)
    b = rng.integers(0, 4, 64, dtype=np.uint64)
    expected = reference(a.tolist(), b.tolist())
    forms_b = [b, b.tolist(), tuple(b.tolist()), iter(b.tolist()), (int(x) for x in b)]
    for fb in forms_b:
        assert estimate_jaccard(a, fb) == expected
    assert estimate_jaccard(range(5), [0, 1, 9, 3, 9]) == 0.6


def test_non_contiguous_arrays_are_read_in_index_order():
    a = np.arange(10, dtype=np.uint64)
    assert estimate_jaccard(a[::-1], list(range(9, -1, -1))) == 1.0
    assert estimate_jaccard(a[::2], [0, 2, 4, 6, 7]) == 0.8


def test_estimate_tracks_true_jaccard():
    sk = FastSimilaritySketch(1024)
    a, b = set(range(0, 3000)), set(range(1000, 4000))  # J = 2000 / 4000
    est = estimate_jaccard(sk(list(a)), np.array(sk(list(b)), dtype=np.uint64))
    assert abs(est - 0.5) < 0.06


ERRORS = [
    ([], [], ValueError, "Sketch length must be greater than zero"),
    ([], [1], ValueError, "Sketches must have identical length"),
    ([1, 2, 3], [1, 2, 3, 4], ValueError, "Sketches must have identical length"),
    (np.zeros((2, 2), dtype=np.uint64), [1], ValueError, "Sketch arrays must be 1-dimensional"),
    (np.array(3, dtype=np.uint64), [1], ValueError, "Sketch arrays must be 1-dimensional"),
    ([-1], [1], ValueError, "Sketch entries must fit in uint64"),
    ([2**64], [1], ValueError, "Sketch entries must fit in uint64"),
    ([1.0], [1], ValueError, "Sketch entries must fit in uint64"),
    (np.array([1, 2], dtype=np.int64), [1, 2], ValueError, "Sketch entries must fit in uint64"),
    (5, [1], TypeError, "Sketch must be a sequence of integers"),
    # Both invalid: sketch_a's error wins.
    ([-1], 5, ValueError, "Sketch entries must fit in uint64"),
]


@pytest.mark.parametrize("a, b, exc, message", ERRORS)
def test_errors(a, b, exc, message):
    with pytest.raises(exc) as info:
        estimate_jaccard(a, b)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(), ([1],), ([1], [1], [1])])
def test_wrong_argument_count(args):
    with pytest.raises(TypeError):
        estimate_jaccard(*args)


def test_reentrant_call_from_an_iterator_keeps_the_outer_values():
    inner_results = []

    def values():
        # A nested call on the same thread, with longer sketches, while the
        # outer call is converting sketch_b.
        inner_results.append(estimate_jaccard(list(range(100)), list(range(100))))
        yield from [1, 2, 3, 4]

    outer = estimate_jaccard([1, 2, 0, 0], values())
    assert inner_results == [1.0]
    assert outer == 0.5

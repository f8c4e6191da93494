"""batch_csr: CSR input, equality with batch, offset checks and errors."""

import numpy as np
import pytest

from Velmora import FastSimilaritySketch

T = 64


@pytest.fixture(scope="module")
def sk():
    return FastSimilaritySketch(T, 5)


def random_csr(seed, rows=200, max_len=300, dtype=np.uint32):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, max_len, rows)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint64)
    hi = 2**32 if dtype == np.uint32 else 2**63
    data = rng.integers(0, hi, int(indptr[-1]), dtype=np.uint64).astype(dtype)
    return data, indptr


@pytest.mark.parametrize("prehashed, dtype", [(False, np.uint32), (True, np.uint64)])
def test_equals_batch_and_single_calls(sk, prehashed, dtype):
    data, indptr = random_csr(1, dtype=dtype)
    sets = [data[indptr[i] : indptr[i + 1]] for i in range(len(indptr) - 1)]
    out = sk.batch_csr(data, indptr, prehashed=prehashed)
    assert out.shape == (len(sets), T) and out.dtype == np.uint64 and out.flags.c_contiguous
    assert np.array_equal(out, sk.batch(sets, prehashed=prehashed))
    nonempty = [i for i, s in enumerate(sets) if len(s)]
    for i in nonempty[:20]:
        assert out[i].tolist() == sk(sets[i], prehashed=prehashed)


def test_offsets_need_not_start_at_zero(sk):
    data = np.arange(5, dtype=np.uint32)
    assert sk.batch_csr(data, [2, 5]).tolist() == [sk([2, 3, 4])]


def test_empty_rows_give_the_empty_set_sketch(sk):
    out = sk.batch_csr(np.array([1], dtype=np.uint32), [0, 0, 1, 1])
    empty = [((T + b) << 52 | 0xFFFFFFFFFFFFF) for b in range(T)]
    assert out[0].tolist() == empty and out[2].tolist() == empty
    assert out[1].tolist() == sk([1])


@pytest.mark.parametrize(
    "data, expected_tokens",
    [
        (np.array([1, 2], dtype=np.int32), [1, 2]),
        (np.array([1, 2], dtype=np.int64), [1, 2]),
        ([1, 2], [1, 2]),
        (np.array([-1], dtype=np.int32), [2**32 - 1]),  # wraps, no sign check here
    ],
)
def test_data_is_cast_to_uint32(sk, data, expected_tokens):
    assert sk.batch_csr(data, [0, len(expected_tokens)]).tolist() == [sk(expected_tokens)]


def test_prehashed_data_is_cast_to_uint64(sk):
    out = sk.batch_csr(
        np.array([-1, 5], dtype=np.int64), np.array([0, 2], dtype=np.int64), prehashed=True
    )
    assert out.tolist() == [sk([2**64 - 1, 5], prehashed=True)]


@pytest.mark.parametrize("num_threads", [0, 1, 5, -1])
def test_num_threads_has_no_effect(sk, num_threads):
    data, indptr = random_csr(2, rows=30)
    assert np.array_equal(
        sk.batch_csr(data, indptr, num_threads=num_threads), sk.batch_csr(data, indptr)
    )


ERRORS = [
    (
        np.array([1], dtype=np.uint32),
        np.zeros((2, 2), dtype=np.uint64),
        "indptr must be a 1D array",
    ),
    (
        np.zeros((2, 2)),
        np.zeros((2, 2), dtype=np.uint64),
        "indptr must be a 1D array",
    ),  # indptr first
    (np.array([1], dtype=np.uint32), [0], "indptr must have length >= 2"),
    (np.array([1], dtype=np.uint32), np.array([], dtype=np.uint64), "indptr must have length >= 2"),
    (np.zeros((2, 2), dtype=np.uint32), [0, 1], "data must be a 1D array"),
    (np.arange(5, dtype=np.uint32), [0, 3, 2], "indptr entries must be non-decreasing"),
    (np.arange(5, dtype=np.uint32), [0, 6], "indptr entries must not exceed the length of data"),
    (
        np.arange(5, dtype=np.uint32),
        np.array([0, -1], dtype=np.int64),
        "indptr entries must not exceed the length of data",
    ),
]


@pytest.mark.parametrize("data, indptr, message", ERRORS)
def test_errors(sk, data, indptr, message):
    with pytest.raises(ValueError) as info:
        sk.batch_csr(data, indptr)
    assert str(info.value) == message


def test_unconvertible_arguments(sk):
    with pytest.raises(TypeError):
        sk.batch_csr(np.arange(3, dtype=np.uint32), "not offsets")
    with pytest.raises(ValueError):  # NumPy's own conversion error for data
        sk.batch_csr(["x"], [0, 1])


def test_threads_sharing_one_sketcher(run_concurrently):
    sk = FastSimilaritySketch(128, 3)
    data, indptr = random_csr(4, rows=400)
    expected = FastSimilaritySketch(128, 3).batch_csr(data, indptr)
    half = len(indptr) // 2
    results = {}

    def run(name, lo, hi):
        part = indptr[lo : hi + 1]
        results[name] = sk.batch_csr(data, part)

    run_concurrently(lambda: run("a", 0, half), lambda: run("b", half, len(indptr) - 1))
    assert np.array_equal(np.vstack([results["a"], results["b"]]), expected)

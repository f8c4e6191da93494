"""batch: input families, equality with the single-set call, and every error."""

import random
import threading

import numpy as np
import pytest

import sketch_model as model
from Velmora import FastSimilaritySketch

T = 32


@pytest.fixture(scope="module")
def sk():
    return FastSimilaritySketch(T, 11)


def rows_of(sk, sets, **kw):
    return [sk(s, **kw) for s in sets]


def empty_row():
    return [((T + b) << 52 | 0xFFFFFFFFFFFFF) % 2**64 for b in range(T)]


class TestResultArray:
    def test_shape_dtype_layout(self, sk):
        out = sk.batch([[1, 2, 3]])
        assert out.shape == (1, T) and out.dtype == np.uint64
        assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
        assert out.strides == (T * 8, 8)
        out[0, 0] = 7  # writable, owns no view of anything shared

    def test_rows_follow_batches_order(self, sk):
        sets = [[1, 2], [3], [4, 5, 6]]
        assert sk.batch(sets).tolist() == rows_of(sk, sets)


class TestFamiliesEqualTheSingleCall:
    SETS = [[1, 2, 3], [7], list(range(100, 400)), [2**32 - 1, 0]]

    @pytest.mark.parametrize(
        "convert",
        [
            list,
            tuple,
            set,
            lambda s: np.array(s, dtype=np.uint32),
            lambda s: np.array(s, dtype=np.uint32)[::-1],
        ],
        ids=["list", "tuple", "set", "uint32", "uint32-reversed"],
    )
    def test_integer_sets(self, sk, convert):
        assert sk.batch([convert(s) for s in self.SETS]).tolist() == rows_of(sk, self.SETS)

    def test_int32_arrays(self, sk):
        sets = [s for s in self.SETS if max(s) < 2**31]
        got = sk.batch([np.array(s, dtype=np.int32) for s in sets])
        assert got.tolist() == rows_of(sk, sets)

    def test_strings_and_bytes(self, sk):
        sets = [["a", "b"], ["naïve", "café", "x" * 30], ["日本"]]
        expected = rows_of(sk, sets)
        assert sk.batch(sets).tolist() == expected
        assert sk.batch([tuple(s) for s in sets]).tolist() == expected
        as_bytes = [[x.encode() for x in s] for s in sets]
        assert sk.batch(as_bytes).tolist() == expected

    def test_mixed_buffer_items(self, sk):
        class Raw(bytes):
            pass

        mixed = [
            [Raw(b"ab"), "cd", bytearray(b"ef"), memoryview(b"gh"), np.frombuffer(b"ij", np.uint8)]
        ]
        assert sk.batch(mixed).tolist() == [sk([b"ab", b"cd", b"ef", b"gh", b"ij"])]

    def test_prehashed(self, sk):
        sets = [[1, 2, 3], [2**64 - 1], [5, 6]]
        expected = rows_of(sk, sets, prehashed=True)
        assert sk.batch(sets, prehashed=True).tolist() == expected
        as_arrays = [np.array(s, dtype=np.uint64) for s in sets]
        assert sk.batch(as_arrays, prehashed=True).tolist() == expected
        signed = [np.array([1, 2, 3], dtype=np.int64), np.array([-1], dtype=np.int64), [5, 6]]
        assert sk.batch(signed, prehashed=True).tolist() == expected

    def test_order_and_repeats_do_not_matter(self, sk):
        out = sk.batch([[3, 1, 2, 1, 3], [1, 2, 3]])
        assert out[0].tolist() == out[1].tolist()

    def test_bool_and_str_element_semantics(self, sk):
        assert sk.batch([[True, 0]]).tolist() == [sk([1, 0])]
        # A str element is the set of its characters.
        assert sk.batch(["abc"]).tolist() == [sk(["a", "b", "c"])]
        # A bytes first element iterates as its byte values (integer tokens).
        assert sk.batch([b"AB", [1]]).tolist() == [sk([65, 66]), sk([1])]


class TestEmptyRows:
    def test_later_empty_rows_give_the_empty_set_sketch(self, sk):
        out = sk.batch([[1], []])
        assert out[1].tolist() == empty_row()
        assert sk.batch([[1], []], prehashed=True)[1].tolist() == empty_row()
        assert sk.batch([["a"], []])[1].tolist() == empty_row()

    def test_empty_first_array(self, sk):
        out = sk.batch([np.array([], dtype=np.uint32), np.array([1], dtype=np.uint32)])
        assert out[0].tolist() == empty_row()


ERRORS = [
    # (batches, prehashed, exception, message)
    ([], False, ValueError, "batches cannot be empty"),
    ([], True, ValueError, "batches cannot be empty"),
    (
        [np.array([1], dtype=np.int64)],
        False,
        ValueError,
        "Only int32/uint32 NumPy arrays are supported in batch",
    ),
    ([np.array([1.0])], False, ValueError, "Only int32/uint32 NumPy arrays are supported in batch"),
    ([np.array(["a"])], False, ValueError, "Only int32/uint32 NumPy arrays are supported in batch"),
    (
        [np.array(["a"], dtype=object)],
        False,
        ValueError,
        "Only int32/uint32 NumPy arrays are supported in batch",
    ),
    ([5], False, ValueError, "Each batch element must be an iterable (array/list/tuple/set)"),
    ([[], [1]], False, ValueError, "Inner iterable cannot be empty"),
    ([np.zeros((2, 2), dtype=np.uint32)], False, ValueError, "All arrays must be 1D"),
    ([[1], [[1, 2]]], True, ValueError, "All arrays must be 1D"),
    ([[1], 5], True, ValueError, "All arrays must be 1D"),
    (
        [np.array([1], dtype=np.int32), np.array([2**31], dtype=np.uint32)],
        False,
        ValueError,
        "FastSimilaritySketch requires non-negative integers",
    ),
    (
        [np.array([1, -2], dtype=np.int32)],
        False,
        ValueError,
        "FastSimilaritySketch requires non-negative integers",
    ),
    ([[1], 5], False, TypeError, "Each batch element must be a sequence of integers"),
    ([[1, 2**32]], False, ValueError, "Integer exceeds uint32 range"),
    ([[1, 2**64 - 1]], False, ValueError, "Integer exceeds uint32 range"),
    ([[1, -1]], False, ValueError, "All inner items must be integers"),
    ([[1, 2.0]], False, ValueError, "All inner items must be integers"),
    ([[1, np.int64(2)]], False, ValueError, "All inner items must be integers"),
    ([[1], ["a"]], False, ValueError, "All inner items must be integers"),
    ([["a"], 5], False, TypeError, "Each batch element must be a sequence"),
    ([[b"a", "b"]], False, ValueError, "All items must be bytes"),
    ([[b"a"], [bytearray(b"b")]], False, ValueError, "All items must be bytes"),
    # memoryview has no __bytes__, so it selects the integer family.
    ([[memoryview(b"a"), 5]], False, ValueError, "All inner items must be integers"),
    # Iterating a later ndarray yields NumPy scalars, which are not Python ints.
    ([[1], np.array([2], dtype=np.uint32)], False, ValueError, "All inner items must be integers"),
]


@pytest.mark.parametrize("batches, prehashed, exc, message", ERRORS)
def test_errors(sk, batches, prehashed, exc, message):
    with pytest.raises(exc) as info:
        sk.batch(batches, prehashed=prehashed)
    assert str(info.value) == message


def test_mixed_sub_branch_refuses_other_items(sk):
    class Raw(bytes):
        pass

    with pytest.raises(
        ValueError, match=r"^All inner items must be str/bytes/bytearray or buffer$"
    ):
        sk.batch([[Raw(b"a"), 5]])


@pytest.mark.parametrize(
    "batches, exc",
    [
        ([["a", 1]], TypeError),  # a str batch meeting an int: the UTF-8 accessor's error
        ([["a", b"b"]], TypeError),
        ([["\ud800"]], UnicodeEncodeError),
        ([(x for x in [1])], TypeError),  # a generator has no length
        ((), TypeError),  # not a list
    ],
)
def test_interpreter_errors_pass_through(sk, batches, exc):
    with pytest.raises(exc):
        sk.batch(batches)


def test_non_contiguous_buffer_item_is_refused_by_the_exporter(sk):
    class Raw(bytes):
        pass

    strided = memoryview(bytearray(b"abcdef"))[::2]
    with pytest.raises(BufferError):
        sk.batch([[Raw(b"x"), strided]])


def test_element_that_claims_items_but_yields_none(sk):
    class Liar:
        def __len__(self):
            return 3

        def __iter__(self):
            return iter(())

    with pytest.raises(ValueError, match="^Inner iterable cannot be empty$"):
        sk.batch([Liar()])


def test_bytes_method_selects_the_byte_family_without_calling_it(sk):
    class Token(bytes):
        def __bytes__(self):
            raise AssertionError("never called")

    assert sk.batch([[Token(b"q")]]).tolist() == [sk([b"q"])]


@pytest.mark.parametrize("num_threads", [0, 1, 7, -3])
def test_num_threads_never_changes_results(sk, num_threads):
    rng = np.random.default_rng(num_threads % 5)
    words = [f"w{i}" for i in range(500)]
    str_sets = [list(rng.choice(words, size=int(n))) for n in rng.integers(1, 60, 300)]
    int_sets = [
        rng.integers(0, 2**32, size=int(n), dtype=np.uint32) for n in rng.integers(1, 60, 50)
    ]
    assert sk.batch(str_sets, num_threads=num_threads).tolist() == rows_of(sk, str_sets)
    assert sk.batch(int_sets, num_threads=num_threads).tolist() == rows_of(sk, int_sets)


def text_items(kind):
    """Items of 0 to 70 bytes (of UTF-8, for non-ASCII str), every tail length
    of the hash's 8-byte words, with bytes of the high half too."""
    rng = random.Random(3)
    if kind == "bytes":
        return [bytes(rng.randrange(256) for _ in range(n)) for n in range(71)]
    letters = "abcxyz~" if kind == "ascii" else "aé€𝄞"
    items = ["".join(rng.choice(letters) for _ in range(n)) for n in range(71)]
    return items if kind == "ascii" else [s for s in items if len(s.encode()) <= 70]


@pytest.mark.parametrize("kind", ["ascii", "non-ascii", "bytes"])
@pytest.mark.parametrize("other_thread", [False, True], ids=["alone", "other-thread"])
def test_text_hashes_match_the_model_at_every_length(sk, kind, other_thread):
    # With another Python thread alive, batch hashes str and bytes items after
    # releasing the lock, with a hash loop of its own; alone, it hashes them in
    # the pass that reads them. A row of one item pins that item's hash.
    items = text_items(kind)
    sets = [[x] for x in items] + [items, items[::-1]]
    expected = [model.Sketcher(T, 11).strings(s) for s in sets]
    idle, stop = None, threading.Event()
    if other_thread:
        idle = threading.Thread(target=stop.wait)
        idle.start()
    try:
        assert sk.batch(sets).tolist() == expected
        assert sk.batch(sets, num_threads=1).tolist() == expected
    finally:
        stop.set()
        if idle is not None:
            idle.join()


def test_chunked_string_path_reports_errors_from_later_chunks(sk):
    sets = [["a"]] * 300 + [["b", 1]]
    with pytest.raises(TypeError):
        sk.batch(sets, num_threads=1)


def test_two_threads_on_one_sketcher_get_exact_results(run_concurrently):
    sk = FastSimilaritySketch(128, 1)
    rng = np.random.default_rng(9)
    sets = [
        rng.integers(0, 2**32, size=int(n), dtype=np.uint32) for n in rng.integers(1, 3000, 200)
    ]
    expected = FastSimilaritySketch(128, 1).batch(sets)

    def worker():
        for _ in range(5):
            assert np.array_equal(sk.batch(sets), expected)

    run_concurrently(worker, worker)

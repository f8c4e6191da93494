"""The single-set call: input kinds, their equivalences and every error."""

import numpy as np
import pytest

from Velmora import FastSimilaritySketch

M64 = 2**64 - 1


@pytest.fixture(scope="module")
def sk():
    return FastSimilaritySketch(64, 42)


class TestEquivalentInputs:
    def test_integer_token_forms(self, sk, model_cache):
        expected = model_cache(64, 42).tokens([1, 2, 3])
        forms = [
            [1, 2, 3],
            (1, 2, 3),
            np.array([1, 2, 3], dtype=np.uint32),
            np.array([1, 2, 3], dtype=np.int32),
            np.array([1, 2, 3], dtype=">u4"),  # byte-swapped, converted
            np.array([1, 0, 2, 0, 3], dtype=np.uint32)[::2],  # strided view
        ]
        for form in forms:
            assert sk(form) == expected, repr(form)

    def test_prehashed_forms(self, sk, model_cache):
        expected = model_cache(64, 42).prehashed([1, 2, 3])
        for form in (
            [1, 2, 3],
            (1, 2, 3),
            {1, 2, 3},
            range(1, 4),
            iter([1, 2, 3]),
            np.array([1, 2, 3], dtype=np.uint64),
            np.array([1.0, 2.0, 3.0]),
        ):
            assert sk(form, prehashed=True) == expected, repr(form)
        assert sk([1, 2, 3], prehashed=True) != sk([1, 2, 3])

    def test_signed_64_bit_array_keeps_its_bits(self, sk):
        assert sk(np.array([-1], dtype=np.int64), prehashed=True) == sk([M64], prehashed=True)

    def test_text_and_bytes_forms(self, sk, model_cache):
        expected = model_cache(64, 42).strings(["a", "b"])
        for form in (["a", "b"], [b"a", b"b"], np.array(["a", "b"], dtype=object)):
            assert sk(form) == expected

    def test_non_ascii_text_is_hashed_as_utf8(self, sk):
        assert sk(["é"]) == sk([b"\xc3\xa9"])
        # The two bytes form one zero-padded word: the FxHash step of 0xA9C3.
        word = int.from_bytes(b"\xc3\xa9", "little")
        assert sk(["é"]) == sk([(word * 0x517CC1B727220A95) % 2**64], prehashed=True)

    def test_trailing_zero_bytes_inside_the_last_word(self, sk):
        assert sk([b"a"]) == sk([b"a\x00"])
        assert sk([b"a"]) != sk([b"a" + b"\x00" * 8])

    def test_strided_object_array_uses_only_the_view(self, sk):
        arr = np.array(["x", "junk", "y", "junk"], dtype=object)
        assert sk(arr[::2]) == sk(["x", "y"])

    def test_bools_are_tokens_one_and_zero(self, sk):
        assert sk([True, False]) == sk([1, 0])

    def test_int_token_and_digit_text_differ(self, sk):
        assert sk([5]) != sk(["5"])

    def test_prehashed_flag_conversion(self, sk):
        assert sk([1], prehashed=None) == sk([1])
        assert sk([1], prehashed=np.bool_(True)) == sk([1], prehashed=True)
        assert sk([1], prehashed=2) == sk([1], prehashed=True)
        with pytest.raises(TypeError):
            sk([1], prehashed="yes")


ERRORS = [
    # (items, prehashed, exception, message)
    ([], False, ValueError, "List cannot be empty"),
    ((), False, ValueError, "Tuple cannot be empty"),
    (np.array([], dtype=np.uint32), False, ValueError, "Array cannot be empty"),
    (np.array([], dtype=np.uint64), True, ValueError, "Array cannot be empty"),
    ([], True, ValueError, "Items cannot be empty"),
    ((), True, ValueError, "Items cannot be empty"),
    ([-1], False, ValueError, "All items must be non-negative integers fitting in uint32"),
    ([2**32], False, ValueError, "All items must be non-negative integers fitting in uint32"),
    ((1, "a"), False, ValueError, "All items must be non-negative integers fitting in uint32"),
    ([1, 2.5], False, ValueError, "All items must be non-negative integers fitting in uint32"),
    (
        np.array([1, -1], dtype=np.int32),
        False,
        ValueError,
        "FastSimilaritySketch requires non-negative integers",
    ),
    ([-1], True, ValueError, "All items must be non-negative integers fitting in uint64"),
    ([2**64], True, ValueError, "All items must be non-negative integers fitting in uint64"),
    ([1.0], True, ValueError, "All items must be non-negative integers fitting in uint64"),
    (np.zeros((2, 2), dtype=np.uint32), False, ValueError, "NumPy array must be 1-dimensional"),
    (np.zeros((2, 2), dtype=np.uint64), True, ValueError, "NumPy array must be 1-dimensional"),
    (
        np.array([1.0]),
        False,
        ValueError,
        "For numeric arrays, use np.int32 or np.uint32. For strings, use dtype=object.",
    ),
    (
        np.array([1], dtype=np.int64),
        False,
        ValueError,
        "For numeric arrays, use np.int32 or np.uint32. For strings, use dtype=object.",
    ),
    (
        np.array([1, "a"], dtype=object),
        False,
        ValueError,
        "NumPy object array must contain strings",
    ),
    (("a",), False, ValueError, "For tuples, only integer elements are supported in fast path"),
    ([1.5], False, ValueError, "List items must be strings, bytes, or integers"),
    ([None], False, ValueError, "List items must be strings, bytes, or integers"),
    ([b"a", "b"], False, ValueError, "All items must be bytes objects for fast path"),
    ({1, 2}, False, ValueError, "Input must be a numpy array, list, or tuple"),
    ("abc", False, ValueError, "Input must be a numpy array, list, or tuple"),
    (5, True, TypeError, "items must be a list or tuple of integers"),
]


@pytest.mark.parametrize("items, prehashed, exc, message", ERRORS)
def test_errors(sk, items, prehashed, exc, message):
    with pytest.raises(exc) as info:
        sk(items, prehashed=prehashed)
    assert str(info.value) == message
    assert sk([1, 2]) == sk((1, 2))  # still usable afterwards


@pytest.mark.parametrize(
    "items, exc",
    [
        (["a", 1], TypeError),
        (np.array(["a", 1], dtype=object), TypeError),
        (["\ud800"], UnicodeEncodeError),
    ],
)
def test_interpreter_errors_pass_through(sk, items, exc):
    with pytest.raises(exc):
        sk(items)


def test_largest_uint32_token_is_accepted(sk, model_cache):
    assert sk([2**32 - 1]) == model_cache(64, 42).tokens([2**32 - 1])


def test_index_objects_are_accepted_in_tuples(sk):
    class Idx:
        def __index__(self):
            return 7

    assert sk((7, Idx())) == sk([7])


def test_result_is_a_list_of_t_ints(sk):
    out = sk([9])
    assert type(out) is list and len(out) == 64 and all(type(v) is int for v in out)


def test_concurrent_calls_on_one_sketcher_stay_exact(model_cache, run_concurrently):
    sk = FastSimilaritySketch(128, 42)
    rng = np.random.default_rng(1)
    sets = [rng.integers(0, 2**32, size=int(n), dtype=np.uint32) for n in rng.integers(1, 5000, 24)]
    expected = [FastSimilaritySketch(128, 42)(s) for s in sets]

    def worker(offset):
        for rep in range(30):
            i = (offset + rep) % len(sets)
            assert sk(sets[i]) == expected[i], f"set {i}"

    run_concurrently(*(lambda k=k: worker(k) for k in range(4)))
    assert expected[0] == model_cache(128, 42).tokens(sets[0].tolist())


class IntSub(int):
    pass


# Boundaries of CPython's 30-bit int digits, where the conversion changes path.
BOUNDARY_INTS = [
    0,
    1,
    2**30 - 1,
    2**30,
    2**32 - 1,
    2**32,
    2**60 - 1,
    2**60,
    2**63,
    2**64 - 1,
    IntSub(2**40 + 3),
    True,
]


def test_int_conversion_at_digit_boundaries(model_cache):
    sk = FastSimilaritySketch(16, 42)
    ref = model_cache(16, 42)
    values = [int(v) for v in BOUNDARY_INTS]
    assert sk(BOUNDARY_INTS, prehashed=True) == ref.prehashed(values)
    from Velmora import estimate_jaccard

    assert estimate_jaccard(BOUNDARY_INTS, np.array(values, dtype=np.uint64)) == 1.0
    small = [v for v in BOUNDARY_INTS if v < 2**32]
    assert sk(small) == ref.tokens([int(v) for v in small])
    assert sk.batch([small]).tolist() == [sk(small)]


@pytest.mark.parametrize("value", [-1, -(2**30), -(2**61), 2**64, 2**64 + 5, 2**90])
def test_int_conversion_refuses_out_of_range(value):
    sk = FastSimilaritySketch(16, 42)
    with pytest.raises(
        ValueError, match="^All items must be non-negative integers fitting in uint64$"
    ):
        sk([1, value], prehashed=True)
    with pytest.raises(ValueError, match="^All inner items must be integers$"):
        sk.batch([[1, value]])

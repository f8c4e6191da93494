"""Hostile inputs for every entry point, each a small function run in a child
process by test_hostile_inputs.py, so that a crash or a hang fails its own
case instead of ending the test run.

The inputs run Python code in the middle of a conversion (from `__len__`,
`__iter__`, `__index__`, `__buffer__`, `__array__` or an item's `__eq__`) and
use it to shrink, clear, resize or reuse what the call is reading. Each case
states the exception it must end in, or None when it must return; a case
that returns checks its own result.

Run by hand: python tests/hostile_cases.py [case names]  (all by default)
"""

import json
import sys
import traceback

import numpy as np

from Velmora import LSH, FastSimilaritySketch, estimate_jaccard

CASES = {}
T = 16  # sketch size and num_perm of the cases


def case(expect):
    """Registers a case that must raise `expect` (an exception type), or
    return normally when `expect` is None."""

    def register(fn):
        CASES[fn.__name__] = (fn, expect)
        return fn

    return register


class Hook:
    """An iterable whose __len__, __iter__ and __index__ run `action` first."""

    def __init__(self, items, action, on=("len", "iter")):
        self.items, self.action, self.on = list(items), action, on

    def __len__(self):
        if "len" in self.on:
            self.action()
        return len(self.items)

    def __iter__(self):
        if "iter" in self.on:
            self.action()
        return iter(self.items)


class HookInt:
    """Not an int, but convertible through __index__, which runs `action`."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


class EqInt(int):
    """An int whose comparison runs `action` (and must never be needed)."""

    action = None

    def __eq__(self, other):
        EqInt.action()
        return int(self) == other

    __hash__ = int.__hash__


class Exporter:
    """A buffer exporter written in Python: __buffer__ runs `action` first."""

    def __init__(self, data, action):
        self.data, self.action = data, action

    def __buffer__(self, flags):
        self.action()
        return memoryview(self.data)


class ArrayLike:
    """An array-like whose __array__ runs `action` first."""

    def __init__(self, values, dtype, action):
        self.values, self.dtype, self.action = values, dtype, action

    def __array__(self, dtype=None, copy=None):
        self.action()
        return np.array(self.values, dtype=dtype or self.dtype)


def row(seed):
    return [seed * 1000 + j for j in range(T)]


def misaligned(values, shape=None):
    """`values` as a C-contiguous uint64 array at an odd address."""
    values = np.asarray(values, dtype=np.uint64)
    buf = bytearray(values.nbytes + 1)
    out = np.frombuffer(buf, dtype=np.uint64, count=values.size, offset=1)
    out[:] = values.ravel()
    out = out.reshape(values.shape if shape is None else shape)
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


# ---- batch ------------------------------------------------------------------


@case(IndexError)
def batch_str_outer_cleared_by_first_len():
    batches = []
    batches.append(Hook(["a"], batches.clear, on=("len",)))
    FastSimilaritySketch(T).batch(batches, num_threads=1)


@case(IndexError)
def batch_str_outer_cleared_by_first_iter():
    batches = []
    batches.append(Hook(["a"], batches.clear, on=("iter",)))
    batches.append(["b"])
    FastSimilaritySketch(T).batch(batches, num_threads=1)


@case(IndexError)
def batch_str_outer_shrunk_by_first_len_general_path():
    batches = [["x"]] * 3
    batches[0] = Hook(["a"], lambda: batches.pop(), on=("len",))
    FastSimilaritySketch(T).batch(batches)


@case(IndexError)
def batch_int_outer_cleared_by_later_iter():
    batches = [[1, 2], None, [3]]
    batches[1] = Hook([4], batches.clear, on=("iter",))
    FastSimilaritySketch(T).batch(batches)


@case(None)
def batch_str_earlier_row_cleared_by_later_iter():
    first = ["a", "b"]
    batches = [first, Hook(["c"], first.clear, on=("iter",))]
    sk = FastSimilaritySketch(T)
    out = sk.batch(batches)
    # The row is read after its own conversion, as it is by then.
    assert out.shape == (2, T)
    assert out[1].tolist() == sk(["c"])


@case(None)
def batch_buffer_items_clear_their_row_and_the_outer_list():
    class Blob(bytes):
        pass

    batches = []
    inner = [Blob(b"k"), None, b"z"]
    inner[1] = Exporter(b"xy", lambda: (inner.clear(), batches.clear()))
    batches.append(inner)
    sk = FastSimilaritySketch(T)
    out = sk.batch(batches)
    assert out.shape == (1, T)
    assert out[0].tolist() == sk([b"k", b"xy", b"z"])


@case(ValueError)
def batch_int_items_with_index_are_refused():
    batches = [[1, 2, 3]]
    batches[0].append(HookInt(4, batches.clear))
    FastSimilaritySketch(T).batch(batches)


@case(IndexError)
def batch_arrays_outer_cleared_by_array_conversion():
    batches = [np.array([1, 2], dtype=np.uint32), None, np.array([3], dtype=np.uint32)]
    batches[1] = ArrayLike([4], np.uint32, batches.clear)
    FastSimilaritySketch(T).batch(batches)


@case(None)
def batch_arrays_earlier_array_resized_by_later_conversion():
    first = np.arange(1, 200, dtype=np.uint32)

    def shrink():
        first.resize(1, refcheck=False)

    sk = FastSimilaritySketch(T)
    out = sk.batch([first, ArrayLike([5], np.uint32, shrink)])
    # Row 0 is the array as it is once every element is converted.
    assert out.tolist() == [sk([1]), sk([5])]


@case(IndexError)
def batch_prehashed_outer_cleared_by_array_conversion():
    batches = [[1, 2], None, [3]]
    batches[1] = ArrayLike([4], np.uint64, batches.clear)
    FastSimilaritySketch(T).batch(batches, prehashed=True)


@case(None)
def batch_element_with_huge_len():
    class Huge(Hook):
        def __len__(self):
            return 2**60

    # The element's length is what its iteration yields, not what it claims.
    sk = FastSimilaritySketch(T)
    assert sk.batch([["a"], Huge(["b"], lambda: None)]).tolist() == [sk(["a"]), sk(["b"])]


# ---- batch_csr ----------------------------------------------------------------


@case(None)
def batch_csr_indptr_shrunk_by_data_conversion():
    indptr = np.array([0, 1, 2, 3, 4], dtype=np.uint64)

    def shrink():
        indptr.resize(2, refcheck=False)

    data = ArrayLike([0, 1, 2, 3], np.uint32, shrink)
    out = FastSimilaritySketch(T).batch_csr(data, indptr)
    # The offsets are those of indptr after the conversion: one row.
    assert out.shape == (1, T)


# ---- __call__ -----------------------------------------------------------------


@case(None)
def call_list_cleared_by_index():
    items = [1, 2, 3]
    items[1] = HookInt(7, items.clear)
    sk = FastSimilaritySketch(T)
    # Items are read as long as the list holds them.
    assert sk(items) == sk([1, 7])


@case(ValueError)
def call_prehashed_items_with_index_are_refused():
    items = [1, 2]
    items.append(HookInt(3, items.clear))
    FastSimilaritySketch(T)(items, prehashed=True)


@case(None)
def call_items_with_eq_are_never_compared():
    EqInt.action = lambda: (_ for _ in ()).throw(AssertionError("__eq__ called"))
    sk = FastSimilaritySketch(T)
    assert sk([EqInt(5), EqInt(6)]) == sk([5, 6])
    assert sk.batch([[EqInt(5), EqInt(6)]]).tolist() == [sk([5, 6])]


# ---- estimate_jaccard ---------------------------------------------------------


@case(ValueError)
def jaccard_first_array_resized_by_second_iter():
    a = np.arange(64, dtype=np.uint64)

    def shrink():
        a.resize(1, refcheck=False)

    estimate_jaccard(a, Hook(list(range(64)), shrink, on=("iter",)))


@case(None)
def jaccard_nested_call_from_second_iter():
    a = [1, 2, 3, 4]

    def inner():
        assert estimate_jaccard([9, 9], [9, 8]) == 0.5

    assert estimate_jaccard(a, Hook([1, 2, 0, 0], inner, on=("iter",))) == 0.5


@case(None)
def jaccard_misaligned_arrays():
    a = np.arange(40, dtype=np.uint64)
    b = a.copy()
    b[::3] = 0
    assert estimate_jaccard(misaligned(a), misaligned(b)) == estimate_jaccard(a, b)


# ---- LSH ----------------------------------------------------------------------


@case(None)
def lsh_insert_list_cleared_by_row_conversion():
    rows = [np.array(row(0), dtype=np.uint64), None, np.array(row(2), dtype=np.uint64)]
    rows[1] = ArrayLike(row(1), np.uint64, rows.clear)
    lsh = LSH(T, 4)
    lsh.insert(rows)
    # The rows are those the list held when the call began.
    assert [lsh.query(row(i)) for i in range(3)] == [[0], [1], [2]]


@case(ValueError)
def lsh_insert_list_earlier_array_resized_by_later_conversion():
    first = np.array(row(0), dtype=np.uint64)

    def shrink():
        first.resize(3, refcheck=False)

    LSH(T, 4).insert([first, ArrayLike(row(1), np.uint64, shrink)])


@case(None)
def lsh_flagged_insert_list_cleared_by_row_conversion():
    rows = [np.array(row(0), dtype=np.uint64), None, np.array(row(0), dtype=np.uint64)]
    rows[1] = ArrayLike(row(1), np.uint64, rows.clear)
    assert LSH(T, 4).insert_and_query_duplicates(rows).tolist() == [1, 0, 1]


@case(None)
def lsh_insert_rows_cleared_by_later_row_iter():
    first = row(0)
    rows = (first, Hook(row(1), first.clear, on=("iter",)))
    lsh = LSH(T, 4)
    try:
        lsh.insert(rows)
    except ValueError as e:  # the first row, re-read, may now be too short
        assert str(e) == "Row length must equal num_perm"
        return
    assert lsh.query(row(1)) == [1]


@case(ValueError)
def lsh_insert_items_with_index_are_refused():
    r = row(0)
    r[-1] = HookInt(5, r.clear)
    LSH(T, 4).insert((r,))


@case(None)
def lsh_query_iterator_inserts_into_the_same_index():
    lsh = LSH(T, 4)

    def grow():
        lsh.insert(np.array([row(0)], dtype=np.uint64))

    # Each __iter__ call inserts one more copy; the query sees the index as
    # it is once the row has been read.
    found = lsh.query(Hook(row(0), grow, on=("iter",)))
    assert found and found == list(range(len(found)))


@case(None)
def lsh_query_items_with_eq_are_never_compared():
    EqInt.action = lambda: (_ for _ in ()).throw(AssertionError("__eq__ called"))
    lsh = LSH(T, 4)
    lsh.insert(np.array([row(0)], dtype=np.uint64))
    assert lsh.query([EqInt(v) for v in row(0)]) == [0]


@case(None)
def lsh_methods_on_misaligned_arrays():
    data = np.array([row(0), row(1), row(0)], dtype=np.uint64)
    odd = misaligned(data)
    plain, lsh = LSH(T, 4), LSH(T, 4)
    plain.insert(data)
    lsh.insert(odd)
    assert lsh.query(odd) == plain.query(data)
    assert [a.tolist() for a in lsh.query(odd, "csr")] == [
        a.tolist() for a in plain.query(data, "csr")
    ]
    assert lsh.query(odd[0]) == plain.query(data[0]) == [0, 2]
    assert lsh.duplicates(odd).tolist() == plain.duplicates(data).tolist() == [1, 0, 1]
    assert LSH(T, 4).insert_and_query_duplicates(odd).tolist() == [1, 0, 1]
    assert LSH(T, 4).insert_and_query_duplicates([odd[0], odd[1], odd[2]]).tolist() == [1, 0, 1]
    fresh = LSH(T, 4)
    fresh.insert([odd[0], odd[1]])
    assert fresh.query(data[0]) == [0]


# ---- velmora_dedup.band_keys -------------------------------------------------------


@case(None)
def band_keys_on_misaligned_and_strided_arrays():
    from velmora_dedup._native import band_keys

    data = np.array([row(k) for k in range(5)], dtype=np.uint64)
    expected = band_keys(data, 4)
    wide = np.repeat(data, 3, axis=1)[:, ::3]
    assert not wide.flags.c_contiguous
    # Every layout gives the keys of its values: a misaligned array is copied,
    # never read at its odd address.
    layouts = [
        (misaligned(data), expected),
        (wide, expected),
        (np.asfortranarray(data), expected),
        (misaligned(data)[::2], expected[::2]),
    ]
    for layout, keys in layouts:
        assert band_keys(layout, 4).tolist() == keys.tolist()


# ---- instances whose __init__ never ran -----------------------------------------


def _uninitialised(cls, call):
    def run():
        call(cls.__new__(cls))

    return run


_ROWS = np.zeros((1, 8), dtype=np.uint64)
_UNINIT_LSH = {
    "num_perm": lambda x: x.num_perm,
    "num_bands": lambda x: x.num_bands,
    "band_size": lambda x: x.band_size,
    "num_threads": lambda x: x.num_threads,
    "set_num_threads": lambda x: x.set_num_threads(1),
    "reserve": lambda x: x.reserve(10),
    "clear": lambda x: x.clear(),
    "insert_array": lambda x: x.insert(_ROWS),
    "insert_list": lambda x: x.insert([_ROWS[0]]),
    "insert_empty_list": lambda x: x.insert([]),
    "insert_tuples": lambda x: x.insert(((0,) * 8,)),
    "query_row": lambda x: x.query([0] * 8),
    "query_array": lambda x: x.query(_ROWS[0]),
    "query_batch": lambda x: x.query(_ROWS, "csr"),
    "duplicates": lambda x: x.duplicates(_ROWS),
    "flagged_insert_array": lambda x: x.insert_and_query_duplicates(_ROWS),
    "flagged_insert_list": lambda x: x.insert_and_query_duplicates([_ROWS[0]]),
    "flagged_insert_tuples": lambda x: x.insert_and_query_duplicates(((0,) * 8,)),
}
_UNINIT_SKETCH = {
    "call": lambda x: x([1, 2]),
    "call_str": lambda x: x(["a"]),
    "call_prehashed": lambda x: x(np.array([1], dtype=np.uint64), prehashed=True),
    "batch": lambda x: x.batch([[1, 2]]),
    "batch_str": lambda x: x.batch([["a"]], num_threads=1),
    "batch_csr": lambda x: x.batch_csr(
        np.array([1], dtype=np.uint32), np.array([0, 1], dtype=np.uint64)
    ),
}
for _name, _call in _UNINIT_LSH.items():
    CASES[f"uninitialised_lsh_{_name}"] = (_uninitialised(LSH, _call), TypeError)
for _name, _call in _UNINIT_SKETCH.items():
    CASES[f"uninitialised_sketch_{_name}"] = (
        _uninitialised(FastSimilaritySketch, _call),
        TypeError,
    )


# ---- child process ------------------------------------------------------------


def run(name):
    fn, _ = CASES[name]
    try:
        fn()
    except Exception as e:  # reported to the parent, which judges it
        return {
            "raised": type(e).__name__,
            "message": str(e),
            "traceback": traceback.format_exc(limit=3),
        }
    return {"raised": None}


def main(names):
    for name in names or list(CASES):
        print(json.dumps({"start": name}), flush=True)
        print(json.dumps({"end": name, **run(name)}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])

"""Fuzz harness of the sketcher's Python entry points and estimate_jaccard.

Every input picks a sketch size, a seed, an input family and a few sets; the
sketches from `__call__`, `batch` (lists and NumPy arrays) and `batch_csr`
must all equal the pure-Python model in tests/sketch_model.py, and
`estimate_jaccard` must equal the fraction of equal positions counted here.

    python fuzz/py/fuzz_sketch.py [libFuzzer options] [corpus dirs]

(`make fuzz` runs it on the sanitizer build with the checked-in seeds.)
"""

import os
import sys

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

with atheris.instrument_imports():
    import sketch_model

import numpy as np

from Velmora import FastSimilaritySketch, estimate_jaccard

SIZES = (1, 2, 8, 16, 64)
SEEDS = (0, 42, 2**64 - 1)
FAMILIES = ("tokens", "str", "bytes", "mixed", "prehashed")
_sketchers = {}


class Blob(bytes):
    """A bytes subclass: a row starting with one takes the general byte path."""


def sketcher(t, seed):
    key = (t, seed)
    if key not in _sketchers:
        _sketchers[key] = (FastSimilaritySketch(t, seed), sketch_model.Sketcher(t, seed))
    return _sketchers[key]


def make_set(fdp, family, n):
    small = fdp.ConsumeBool()  # a small alphabet repeats items
    if family == "tokens":
        return [fdp.ConsumeIntInRange(0, 5 if small else 2**32 - 1) for _ in range(n)]
    if family == "prehashed":
        return [fdp.ConsumeIntInRange(0, 5 if small else 2**64 - 1) for _ in range(n)]
    items = []
    for i in range(n):
        text = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 3 if small else 24))
        if family == "str":
            items.append(text)
        elif family == "bytes":
            items.append(text.encode())
        else:
            # Mixed rows start with a bytes subclass, so that no fast path
            # for exact str or bytes applies, then take any byte-like item.
            kind = 0 if i == 0 else fdp.ConsumeIntInRange(0, 4)
            raw = text.encode()
            items.append((Blob(raw), text, raw, bytearray(raw), memoryview(raw))[kind])
    return items


def expected_of(model, family, items):
    if family == "tokens":
        return model.tokens(items)
    if family == "prehashed":
        return model.prehashed(items)
    return model.strings(items)


def check_csr(sk, family, sets, expected):
    prehashed = family == "prehashed"
    dtype = np.uint64 if prehashed else np.uint32
    # Items before indptr[0] belong to no row.
    lead = [7, 8, 9]
    data = np.array(lead + [x for s in sets for x in s], dtype=dtype)
    indptr = np.cumsum([len(lead)] + [len(s) for s in sets]).astype(np.uint64)
    got = sk.batch_csr(data, indptr, prehashed=prehashed)
    assert got.tolist() == expected, ("batch_csr", sets)


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    t = fdp.PickValueInList(list(SIZES))
    sk, model = sketcher(t, fdp.PickValueInList(list(SEEDS)))
    family = fdp.PickValueInList(list(FAMILIES))
    prehashed = family == "prehashed"
    num_sets = fdp.ConsumeIntInRange(1, 4)
    # Only the first set must be non-empty (batch reads its family from it).
    sets = [
        make_set(fdp, family, fdp.ConsumeIntInRange(1 if i == 0 else 0, 12))
        for i in range(num_sets)
    ]
    expected = [expected_of(model, family, s) for s in sets]

    for s, want in zip(sets, expected, strict=True):
        if s and family != "mixed":
            assert sk(s, prehashed=prehashed) == want, ("__call__", s)
        if s and family == "tokens":
            assert sk(tuple(s)) == want, ("__call__ tuple", s)
            assert sk(np.array(s, dtype=np.uint32)) == want, ("__call__ uint32", s)
        if s and prehashed:
            assert sk(np.array(s, dtype=np.uint64), prehashed=True) == want, ("__call__ uint64", s)

    assert sk.batch(sets, prehashed=prehashed).tolist() == expected, ("batch", sets)
    assert sk.batch(sets, prehashed=prehashed, num_threads=1).tolist() == expected, (
        "batch 1",
        sets,
    )
    if family in ("tokens", "prehashed"):
        arrays = [np.array(s, dtype=np.uint64 if prehashed else np.uint32) for s in sets]
        assert sk.batch(arrays, prehashed=prehashed).tolist() == expected, ("batch arrays", sets)
        check_csr(sk, family, sets, expected)

    a = np.array(expected[0], dtype=np.uint64)
    b = np.array(expected[-1], dtype=np.uint64)
    want = sum(int(x == y) for x, y in zip(expected[0], expected[-1], strict=True)) / t
    assert estimate_jaccard(a, b) == want
    assert estimate_jaccard(expected[0], b) == want
    assert estimate_jaccard(a, iter(expected[-1])) == want


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

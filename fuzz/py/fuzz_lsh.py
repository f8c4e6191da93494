"""Fuzz harness of the LSH index's Python entry points.

Every input builds a small index and runs a sequence of calls on it: inserts
and flagged inserts through every overload (2-D arrays, also at an odd byte
offset, lists of 1-D arrays, tuples of tuples), single and batch queries in
every result form, and self-queries. Each result must equal the brute-force
band comparison of tests/lsh_model.py.

    python fuzz/py/fuzz_lsh.py [libFuzzer options] [corpus dirs]

(`make fuzz` runs it on the sanitizer build with the checked-in seeds.)
"""

import os
import sys

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

with atheris.instrument_imports():
    import lsh_model

import numpy as np

from Velmora import LSH

SHAPES = ((1, 1), (2, 1), (2, 2), (4, 2), (6, 3), (8, 4), (8, 8))
SEEDS = (0, 1, lsh_model.DEFAULT_SEED)


def misaligned(rows):
    """The rows as a C-contiguous uint64 array that starts at an odd address."""
    raw = np.ascontiguousarray(rows, dtype=np.uint64).reshape(len(rows), -1)
    buf = bytearray(raw.nbytes + 1)
    out = np.frombuffer(buf, dtype=np.uint64, count=raw.size, offset=1).reshape(raw.shape)
    out[...] = raw
    return out


def as_form(rows, form, num_perm):
    """One batch in the input form numbered `form`."""
    if form == 0:
        return np.array(rows, dtype=np.uint64).reshape(len(rows), num_perm)
    if form == 1:
        return misaligned(rows) if rows else np.zeros((0, num_perm), dtype=np.uint64)
    if form == 2:
        return [np.array(r, dtype=np.uint64) for r in rows]
    return tuple(tuple(r) for r in rows)


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    num_perm, num_bands = fdp.PickValueInList(list(SHAPES))
    seed = fdp.PickValueInList(list(SEEDS))
    lsh = LSH(num_perm, num_bands, seed)
    model = lsh_model.Model(num_perm, num_bands, seed)
    top = fdp.PickValueInList([1, 3, 2**64 - 1])

    def rows_of(count):
        return [[fdp.ConsumeIntInRange(0, top) for _ in range(num_perm)] for _ in range(count)]

    for _ in range(fdp.ConsumeIntInRange(1, 8)):
        op = fdp.ConsumeIntInRange(0, 4)
        rows = rows_of(fdp.ConsumeIntInRange(0, 12))
        form = fdp.ConsumeIntInRange(0, 3)
        batch = as_form(rows, form, num_perm)
        if op == 0:
            lsh.insert(batch)
            model.insert(rows)
        elif op == 1:
            got = lsh.insert_and_query_duplicates(batch)
            assert got.dtype == np.uint8
            assert got.tolist() == model.insert_and_query_duplicates(rows), (rows, form)
        elif op == 2:
            for r in rows:
                want = model.query(r)
                assert lsh.query(r) == want
                assert lsh.query(iter(r)) == want
                assert lsh.query(misaligned([r])[0]) == want
            if rows:
                matrix = as_form(rows, fdp.ConsumeIntInRange(0, 1), num_perm)
                want = [model.query(r) for r in rows]
                assert lsh.query(matrix) == want
                flat, indptr = lsh.query(matrix, "csr")
                assert indptr.tolist()[0] == 0 and len(indptr) == len(rows) + 1
                got = [flat[indptr[i] : indptr[i + 1]].tolist() for i in range(len(rows))]
                assert got == want
        elif op == 3:
            self_start = fdp.ConsumeIntInRange(0, 2 * model.next_id + 1)
            matrix = as_form(rows, fdp.ConsumeIntInRange(0, 1), num_perm)
            assert lsh.duplicates(matrix, self_start).tolist() == model.duplicates(rows, self_start)
        else:
            lsh.clear()
            model.clear()


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

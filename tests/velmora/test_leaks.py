"""No entry point keeps memory or references per call: every entry point,
succeeding and failing, is called in a bounded loop; the references held to
the inputs, the Python heap (tracemalloc: objects, NumPy data) and resident
memory (the C++ side) must not grow beyond a generous margin."""

import os
import sys
import tracemalloc

import numpy as np
import pytest

from Velmora import LSH, FastSimilaritySketch, estimate_jaccard

ROUNDS = 300
# A steady loop grows by a few KiB at most. One leaked result list per round
# adds about 400 KiB to the Python heap over the loop; a leaked copy of an
# input or a batch result adds megabytes to resident memory.
PY_HEAP_MARGIN = 256 << 10
RSS_MARGIN = 4 << 20
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make_inputs():
    rng = np.random.default_rng(5)
    rows = rng.integers(0, 2**64, size=(64, 32), dtype=np.uint64)
    tokens = rng.integers(0, 2**32, size=2000, dtype=np.uint32)
    return {
        "tokens": tokens,
        "token_list": tokens.tolist(),
        "token_tuple": tuple(tokens.tolist()),
        "int32": tokens.astype(np.int32) & 0x7FFFFFFF,
        "strings": [f"word{i}" for i in range(500)],
        "bytes": [f"word{i}".encode() for i in range(500)],
        "objects": np.array([f"w{i}" for i in range(300)], dtype=object),
        "prehashed": rows.ravel().copy(),
        "sets": [tokens[i * 50 : (i + 1) * 50].tolist() for i in range(40)],
        "str_sets": [[f"w{j}" for j in range(i, i + 30)] for i in range(40)],
        "arrays": [tokens[i * 50 : (i + 1) * 50] for i in range(40)],
        "indptr": np.arange(0, 2001, 50, dtype=np.uint64),
        "rows": rows,
        "row_arrays": list(rows),
        "row_tuples": tuple(tuple(r) for r in rows.tolist()),
        "row_list": rows[0].tolist(),
        "sketch_list": rows[0].tolist(),
        "bad_sets": [[1, 2], ["x"]],
        "bad_rows": tuple(tuple(r) for r in rows.tolist()) + ((1, 2),),
        "wide": np.zeros((4, 33), dtype=np.uint64),
    }


def calls(x):
    """(callable, fails) for every entry point; failing calls must raise."""
    sk = FastSimilaritySketch(32, 7)

    def lsh_with_rows():
        lsh = LSH(32, 8)
        lsh.insert(x["rows"])
        return lsh

    return [
        (lambda: FastSimilaritySketch(64, 3), False),
        (lambda: FastSimilaritySketch(3), True),
        (lambda: sk(x["tokens"]), False),
        (lambda: sk(x["token_list"]), False),
        (lambda: sk(x["token_tuple"]), False),
        (lambda: sk(x["int32"]), False),
        (lambda: sk(x["strings"]), False),
        (lambda: sk(x["bytes"]), False),
        (lambda: sk(x["objects"]), False),
        (lambda: sk(x["prehashed"], prehashed=True), False),
        (lambda: sk(x["token_list"], prehashed=True), False),
        (lambda: sk(x["strings"] + [1]), True),
        (lambda: sk([]), True),
        (lambda: sk.batch(x["sets"]), False),
        (lambda: sk.batch(x["str_sets"]), False),
        (lambda: sk.batch(x["str_sets"], num_threads=1), False),
        (lambda: sk.batch(x["arrays"]), False),
        (lambda: sk.batch(x["arrays"], prehashed=True), False),
        (lambda: sk.batch(x["bad_sets"]), True),
        (lambda: sk.batch([]), True),
        (lambda: sk.batch_csr(x["tokens"], x["indptr"]), False),
        (lambda: sk.batch_csr(x["prehashed"], x["indptr"], prehashed=True), False),
        (lambda: sk.batch_csr(x["tokens"], x["indptr"][::-1].copy()), True),
        (lambda: estimate_jaccard(x["rows"][0], x["rows"][1]), False),
        (lambda: estimate_jaccard(x["sketch_list"], x["rows"][0]), False),
        (lambda: estimate_jaccard(x["sketch_list"], x["sketch_list"][:-1]), True),
        (lambda: estimate_jaccard(x["sketch_list"] + [-1], x["sketch_list"] + [1]), True),
        (lambda: LSH(32, 5), True),
        (lambda: LSH(32, 8).set_num_threads(2), True),
        (lambda: LSH(32, 8).reserve(1000), False),
        (lambda: lsh_with_rows().clear(), False),
        (lambda: LSH(32, 8).insert(x["row_arrays"]), False),
        (lambda: LSH(32, 8).insert(x["row_tuples"]), False),
        (lambda: LSH(32, 8).insert(x["bad_rows"]), True),
        (lambda: LSH(32, 8).insert(x["wide"]), True),
        (lambda: lsh_with_rows().query(x["row_list"]), False),
        (lambda: lsh_with_rows().query(x["rows"][0]), False),
        (lambda: lsh_with_rows().query(x["rows"]), False),
        (lambda: lsh_with_rows().query(x["rows"], "csr"), False),
        (lambda: lsh_with_rows().query(x["rows"], "CSR"), True),
        (lambda: lsh_with_rows().query(x["row_list"][:-1]), True),
        (lambda: lsh_with_rows().duplicates(x["rows"]), False),
        (lambda: lsh_with_rows().duplicates(x["wide"]), True),
        (lambda: LSH(32, 8).insert_and_query_duplicates(x["rows"]), False),
        (lambda: LSH(32, 8).insert_and_query_duplicates(x["row_arrays"]), False),
        (lambda: LSH(32, 8).insert_and_query_duplicates(x["row_tuples"]), False),
        (lambda: LSH(32, 8).insert_and_query_duplicates(x["bad_rows"]), True),
        (lambda: LSH(32, 8).insert_and_query_duplicates(x["wide"]), True),
        (lambda: (LSH(32, 8).num_perm, LSH(32, 8).band_size, LSH(32, 8).num_threads), False),
    ]


def run_round(entries):
    for fn, fails in entries:
        try:
            fn()
        except (ValueError, TypeError, RuntimeError):
            if not fails:
                raise
        else:
            assert not fails, fn


def test_no_entry_point_keeps_memory_or_references():
    inputs = make_inputs()
    entries = calls(inputs)
    for _ in range(5):  # warm-up: per-thread scratch and caches reach their size
        run_round(entries)
    refs = {k: sys.getrefcount(v) for k, v in inputs.items()}
    rss_before = rss()
    tracemalloc.start()
    try:
        run_round(entries)
        heap_before, _ = tracemalloc.get_traced_memory()
        for _ in range(ROUNDS):
            run_round(entries)
        heap_after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    rss_after = rss()
    assert {k: sys.getrefcount(v) for k, v in inputs.items()} == refs
    assert heap_after - heap_before < PY_HEAP_MARGIN
    if UNDER_ASAN:
        pytest.skip("resident memory is not meaningful under ASan (freed memory is quarantined)")
    assert rss_after - rss_before < RSS_MARGIN

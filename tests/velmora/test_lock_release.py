"""Which calls give up the interpreter lock while the core works, and which keep
it (docs/decisions.md says why)."""

import sys
import threading
import time

import numpy as np
import pytest

from Velmora import LSH, FastSimilaritySketch, estimate_jaccard


def _spin(seconds):
    """Busy-wait in Python without giving up the interpreter lock."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def other_thread_ran_during(call, action=lambda: None):
    """Whether a second Python thread ran (doing `action`) while `call` was
    inside the module.

    The switch interval is raised so far that this thread never hands the lock
    over on its own; the second thread, already waiting for the lock, can run
    only if the call releases it. A call that keeps the lock therefore always
    answers False; one that releases it answers True unless the call ends
    before the other thread is scheduled, which is why callers try again.
    """
    ran = []
    go = threading.Event()
    other = threading.Thread(target=lambda: (go.wait(), action(), ran.append(True)))
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        other.start()
        go.set()
        _spin(0.02)  # the other thread wakes and waits for the lock
        call()
        seen = bool(ran)
    finally:
        sys.setswitchinterval(old)
        other.join(timeout=60)
    assert not other.is_alive()
    return seen


@pytest.fixture(scope="module")
def inputs():
    rng = np.random.default_rng(5)
    tokens = rng.integers(0, 2**32, size=2_000_000, dtype=np.uint32)
    indptr = np.arange(0, tokens.size + 1, 1000, dtype=np.uint64)
    words = [[f"w{v}" for v in row] for row in tokens[:400_000].reshape(-1, 1000).tolist()]
    rows = rng.integers(0, 2**64, size=(20_000, 128), dtype=np.uint64)
    return {"tokens": tokens, "indptr": indptr, "words": words, "rows": rows}


def filled_index(rows, reserve=0):
    lsh = LSH(128, 32)
    lsh.reserve(reserve)
    lsh.insert(rows)
    return lsh


def sketcher(_):
    return FastSimilaritySketch(128)


def empty_index(_):
    return LSH(128, 32)


# name: (set-up, not observed; the call observed on what the set-up made)
RELEASING = {
    "__call__": (sketcher, lambda sk, d: sk(d["tokens"])),
    "batch (lists of str)": (sketcher, lambda sk, d: sk.batch(d["words"])),
    "batch_csr": (sketcher, lambda sk, d: sk.batch_csr(d["tokens"], d["indptr"])),
    "LSH.insert": (empty_index, lambda lsh, d: lsh.insert(d["rows"])),
    "LSH.insert_and_query_duplicates": (
        empty_index,
        lambda lsh, d: lsh.insert_and_query_duplicates(d["rows"]),
    ),
    "LSH.query (matrix)": (lambda d: filled_index(d["rows"]), lambda lsh, d: lsh.query(d["rows"])),
    "LSH.duplicates": (lambda d: filled_index(d["rows"]), lambda lsh, d: lsh.duplicates(d["rows"])),
    "LSH.reserve": (lambda d: LSH(128, 4), lambda lsh, d: lsh.reserve(2_000_000)),
    # Clearing is fast on a small index, so this one is large enough to take
    # a few milliseconds.
    "LSH.clear": (lambda d: filled_index(d["rows"], 500_000), lambda lsh, d: lsh.clear()),
}


@pytest.mark.parametrize("name", sorted(RELEASING))
def test_core_work_runs_without_the_interpreter_lock(inputs, name):
    set_up, call = RELEASING[name]

    def attempt():
        target = set_up(inputs)
        return other_thread_ran_during(lambda: call(target, inputs))

    # Three tries: a release is missed only when the other thread is not
    # scheduled at all during the call; a call that keeps the lock never passes.
    assert any(attempt() for _ in range(3))


def test_estimate_jaccard_keeps_the_lock(inputs):
    a = inputs["rows"].ravel()
    b = a.copy()
    b[::2] += np.uint64(1)
    assert not other_thread_ran_during(lambda: estimate_jaccard(a, b))
    assert estimate_jaccard(a, b) == 0.5


class Text(bytes):
    """A bytes subclass: it sends batch down the path that takes any buffer,
    bytearray included."""


def test_text_is_hashed_before_the_lock_is_released():
    # While batch sketches its first chunk without the lock, another thread
    # rewrites bytearray items of row 0 in place. Row 0 was hashed before the
    # release, so its sketch is the one of the original text; the core never
    # reads the items' memory, which the rewrite moves.
    sk = FastSimilaritySketch(128)
    original = [[b"a", b"b", b"c"]] + [
        [b"w%d-%d" % (r, i) for i in range(1000)] for r in range(300)
    ]
    rewritten = [b"a"] + [b"rewritten %d " % i * 20 for i in (1, 2)]
    expected = sk.batch(original)
    assert not np.array_equal(sk.batch([rewritten])[0], expected[0])

    def attempt():
        rows = [[Text(row[0])] + [bytearray(item) for item in row[1:]] for row in original]
        result = []

        def rewrite():
            for item, text in zip(rows[0][1:], rewritten[1:], strict=True):
                item[:] = text

        if not other_thread_ran_during(lambda: result.append(sk.batch(rows)), rewrite):
            return False
        assert rows[0] == rewritten
        assert np.array_equal(result[0], expected)
        return True

    assert any(attempt() for _ in range(3)), "the other thread never ran while batch sketched"


@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_str_and_bytes_emptied_by_another_thread_are_still_sketched(kind):
    # While batch sketches a chunk without the lock, another thread empties
    # row 0, the only holder of its str (or bytes) items, and allocates text
    # of the same sizes, which would reuse their memory if the items were
    # freed. Row 0 is still the sketch of the original text (the one __call__
    # gives): whatever crosses into the lock-free part must not depend on the
    # items staying in their list.
    sk = FastSimilaritySketch(128)
    encode = (lambda s: s) if kind == "str" else (lambda s: s.encode())

    def text(i, tag):
        return encode(f"{'é' * 3000}{tag}-{i}")  # non-ASCII: a str's UTF-8 form is cached

    def rows_for(tag):
        first = [text(i, tag) for i in range(3)]
        return [first] + [[encode(f"w{r}-{i}") for i in range(1000)] for r in range(300)]

    expected = sk.batch(rows_for("a"))
    assert np.array_equal(expected[0], np.array(sk(rows_for("a")[0]), dtype=np.uint64))

    def attempt():
        rows = rows_for("a")
        result, garbage = [], []

        def empty_row_0():
            rows[0].clear()
            garbage.extend(text(i, "overwritten") for i in range(300))

        if not other_thread_ran_during(lambda: result.append(sk.batch(rows)), empty_row_0):
            return False
        assert rows[0] == []
        assert np.array_equal(result[0], expected)
        return True

    assert any(attempt() for _ in range(3)), "the other thread never ran while batch sketched"

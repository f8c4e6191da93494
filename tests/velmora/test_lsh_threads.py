"""Several Python threads on one index: writers and readers overlap (the
interpreter lock is released around the core), and every read sees whole
batches only."""

import threading

import numpy as np

from Velmora import LSH

NUM_PERM, NUM_BANDS = 16, 4
NUM_PROBES = 8
BATCH = 2000
NUM_BATCHES = 24
READERS = 3


def make_batches(rng, probes):
    """Batches of random rows, each holding one copy of every probe row at a
    fixed position, so that the candidates of a probe after k batches are
    known without a model."""
    positions = rng.choice(BATCH, size=NUM_PROBES, replace=False)
    batches = []
    for _ in range(NUM_BATCHES):
        data = rng.integers(0, 1 << 64, size=(BATCH, NUM_PERM), dtype=np.uint64)
        data[positions] = probes
        batches.append(data)
    return batches, positions


def expected_after(k, positions):
    """Candidates of each probe once the first k batches are in."""
    return [
        [j] + [NUM_PROBES + b * BATCH + int(positions[j]) for b in range(k)]
        for j in range(NUM_PROBES)
    ]


def test_readers_see_whole_batches_while_a_writer_inserts(run_concurrently):
    rng = np.random.default_rng(2024)
    probes = rng.integers(0, 1 << 64, size=(NUM_PROBES, NUM_PERM), dtype=np.uint64)
    batches, positions = make_batches(rng, probes)
    snapshots = [expected_after(k, positions) for k in range(NUM_BATCHES + 1)]
    lookup = {}
    for k, snap in enumerate(snapshots):
        for j, ids in enumerate(snap):
            lookup[(j, tuple(ids))] = k

    lsh = LSH(NUM_PERM, NUM_BANDS)
    lsh.insert(probes)
    done = threading.Event()
    writer_flags = []

    def snapshot_of(results):
        ks = {lookup.get((j, tuple(ids))) for j, ids in enumerate(results)}
        assert len(ks) == 1 and None not in ks, results
        return ks.pop()

    def single_queries(rows, last):
        # Single queries run one by one, so later ones may see more batches;
        # each one still sees whole batches only.
        ks = [lookup.get((j, tuple(lsh.query(r)))) for j, r in enumerate(rows)]
        assert None not in ks and ks == sorted(ks) and ks[0] >= last, ks
        return ks

    def writer():
        try:
            for k, data in enumerate(batches):
                if k % 3 == 0:
                    lsh.insert(data)
                elif k % 3 == 1:
                    writer_flags.append(lsh.insert_and_query_duplicates(list(data)))
                else:
                    lsh.reserve(BATCH * (k + 2))
                    writer_flags.append(lsh.insert_and_query_duplicates(data))
        finally:
            done.set()  # the readers stop even when the writer fails

    def reader(which):
        last = 0
        while True:
            finished = done.is_set()
            if which == 0:
                last = single_queries(probes, last)[-1]
            elif which == 1:
                k = snapshot_of(lsh.query(probes))
                flat, indptr = lsh.query(probes, "csr")
                k2 = snapshot_of(
                    [flat[indptr[i] : indptr[i + 1]].tolist() for i in range(NUM_PROBES)]
                )
                assert last <= k <= k2
                last = k2
            else:
                flags = lsh.duplicates(probes).tolist()
                assert flags in ([0] * NUM_PROBES, [1] * NUM_PROBES)
                ks = single_queries(probes.tolist(), last)
                assert flags[0] == 0 or ks[0] > 0
                last = ks[-1]
            if finished:
                assert last == NUM_BATCHES
                return

    run_concurrently(writer, *(lambda i=i: reader(i) for i in range(READERS)))

    # Each flagged batch marks exactly its probe copies (they collide with
    # the first insert), whatever the readers did meanwhile.
    expected = np.zeros(BATCH, dtype=np.uint8)
    expected[positions] = 1
    assert len(writer_flags) == 2 * NUM_BATCHES // 3
    for flags in writer_flags:
        assert flags.tolist() == expected.tolist()
    assert [lsh.query(p) for p in probes] == snapshots[-1]


def test_concurrent_clear_and_insert_leave_a_consistent_index(run_concurrently):
    rng = np.random.default_rng(7)
    data = rng.integers(0, 1 << 64, size=(BATCH, NUM_PERM), dtype=np.uint64)
    lsh = LSH(NUM_PERM, NUM_BANDS)

    def repeat(action):
        return lambda: [action() for _ in range(40)]

    run_concurrently(
        repeat(lambda: lsh.insert(data)), repeat(lsh.clear), repeat(lambda: lsh.query(data))
    )
    # Whatever the interleaving, the index holds whole copies of `data` with
    # consecutive ids from 0, so row i's candidates are i, i + B, i + 2B, ...
    copies = len(lsh.query(data[0]))
    assert lsh.query(data) == [[i + c * BATCH for c in range(copies)] for i in range(BATCH)]

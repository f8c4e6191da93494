"""Short sets (10 to 1,000 tokens): every Velmora entry point against rensa's R-MinHash.

    python bench/bench_small_sets.py [--quick] [--sizes 10 100 1000]

Each row pairs a Velmora call with the rensa call that takes the same input,
timed in the same run on the same sets (t = 128, seed 42, one thread):

- batch_csr over the tokens as one uint32 array with row offsets, against
  rensa's digest_matrix_from_flat_token_hashes over the same rows as 64-bit
  hashes (rensa takes no 32-bit tokens; it then hashes nothing);
- batch_csr prehashed over those 64-bit hashes, against the same rensa call;
- batch over lists of str (each token's decimal text), against rensa's
  digest_matrix_from_token_sets over the same lists;
- __call__ on one set at a time (a uint32 array, and a list of str), against
  rensa's per-set RMinHash(...).update(...) and digest().

Times are CPU time of the process (best of several rounds), which a loaded
machine inflates less than wall time; rensa is held to one thread.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

os.environ.setdefault("RAYON_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import rensa  # noqa: E402

from common import best_time, machine, table  # noqa: E402
from Velmora import FastSimilaritySketch  # noqa: E402

T = 128
SEED = 42


def mix64(x: np.ndarray) -> np.ndarray:
    """MurmurHash3's 64-bit finaliser: token ids to well-spread 64-bit hashes."""
    x = x.astype(np.uint64)
    for shift, mul in ((33, 0xFF51AFD7ED558CCD), (33, 0xC4CEB9FE1A85EC53)):
        x ^= x >> np.uint64(shift)
        x *= np.uint64(mul)
    return x ^ (x >> np.uint64(33))


def rensa_one(tokens: list[str]) -> list[int]:
    m = rensa.RMinHash(T, SEED)
    m.update(tokens)
    return m.digest()


def measure(
    n: int, sets: int, single: int, repeats: int, min_time: float
) -> list[tuple[str, float, float]]:
    rng = np.random.default_rng(n)
    ids = rng.integers(0, 2**32, size=(sets, n), dtype=np.uint32)
    data = ids.ravel()
    indptr = np.arange(0, sets * n + 1, n, dtype=np.uint64)
    hashes = mix64(data)
    strings = [[str(x) for x in row] for row in ids]
    sk = FastSimilaritySketch(T, SEED)

    def rate(fn, count):
        return count / best_time(fn, min_time, repeats, clock=time.process_time)

    r_flat = rate(
        lambda: rensa.RMinHash.digest_matrix_from_flat_token_hashes(hashes, indptr, T, SEED), sets
    )
    r_str = rate(lambda: rensa.RMinHash.digest_matrix_from_token_sets(strings, T, SEED), sets)
    single = min(single, sets)
    r_one = rate(lambda: [rensa_one(s) for s in strings[:single]], single)
    return [
        (
            "batch_csr (uint32 tokens) / rensa flat hashes",
            rate(lambda: sk.batch_csr(data, indptr), sets),
            r_flat,
        ),
        (
            "batch_csr prehashed / rensa flat hashes",
            rate(lambda: sk.batch_csr(hashes, indptr, prehashed=True), sets),
            r_flat,
        ),
        ("batch (list of str) / rensa token sets", rate(lambda: sk.batch(strings), sets), r_str),
        (
            "__call__ (uint32 array) / rensa RMinHash.update",
            rate(lambda: [sk(r) for r in ids[:single]], single),
            r_one,
        ),
        (
            "__call__ (list of str) / rensa RMinHash.update",
            rate(lambda: [sk(s) for s in strings[:single]], single),
            r_one,
        ),
    ]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer sets and shorter rounds")
    ap.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000], help="tokens per set")
    args = ap.parse_args()
    repeats, min_time = (2, 0.05) if args.quick else (5, 0.3)

    results = {
        n: measure(
            n,
            max(200, min(20_000, 2_000_000 // n)),
            2_000 if not args.quick else 200,
            repeats,
            min_time,
        )
        for n in args.sizes
    }
    names = [name for name, _, _ in results[args.sizes[0]]]
    print(f"Sets per second (CPU time), Velmora / rensa R-MinHash, t = {T} ({machine()})\n")
    rows = []
    for i, name in enumerate(names):
        cells = []
        for n in args.sizes:
            _, ours, theirs = results[n][i]
            cells.append(f"{ours:,.0f} / {theirs:,.0f} = {ours / theirs:.2f}x")
        rows.append([name] + cells)
    print(table(["Velmora call / rensa call"] + [f"{n:,} tokens" for n in args.sizes], rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())

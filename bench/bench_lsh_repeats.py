"""Duplicate flags on batches full of repeated rows.

Run by hand (or through `make bench`):

    python bench/bench_lsh_repeats.py [--quick] [--rows 10000 40000 160000]

Corpora hold many empty or boilerplate documents, whose sketches are equal, so
one band key can collect a large share of a batch. The baseline is `insert`
followed by `duplicates` on the same rows, which gives the same flags; the
figure to watch is `insert_and_query_duplicates` as a multiple of it, which
must stay flat as the batch grows (a cost that walks every earlier equal row
grows with the batch instead). Writes bench/results/bench_lsh_repeats.json.
"""

import argparse

import numpy as np

import Velmora
from common import machine, machine_info, timed, write_results


def measure(data, num_bands):
    t = data.shape[1]
    one_pass = Velmora.LSH(t, num_bands)
    secs_one, flags_one = timed(lambda: one_pass.insert_and_query_duplicates(data))
    two_pass = Velmora.LSH(t, num_bands)

    def insert_then_flag():
        two_pass.insert(data)
        return two_pass.duplicates(data)

    secs_two, flags_two = timed(insert_then_flag)
    if not np.array_equal(flags_one, flags_two):
        raise SystemExit("insert_and_query_duplicates and insert + duplicates disagree")
    return secs_one, secs_two, int(flags_one.sum())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[10_000, 40_000, 160_000])
    parser.add_argument("--num-perm", type=int, default=128)
    parser.add_argument("--bands", type=int, default=32)
    parser.add_argument("--quick", action="store_true", help="10,000 and 40,000 rows only")
    args = parser.parse_args()
    if args.quick:
        args.rows = [n for n in args.rows if n <= 40_000] or [10_000]

    t, bands = args.num_perm, args.bands
    info = machine_info()
    rng = np.random.default_rng(7)
    row = rng.integers(0, 2**64, size=t, dtype=np.uint64, endpoint=False)
    print(f"num_perm {t}, {bands} bands; seconds per call ({machine(info)})")
    figures = []
    for n in args.rows:
        scenarios = {
            "identical rows": np.tile(row, (n, 1)),
            # Half unique rows, half copies of one row: one long list per
            # band among many single-id keys.
            "half identical": np.where(
                (np.arange(n) % 2 == 0)[:, None],
                row,
                rng.integers(0, 2**64, size=(n, t), dtype=np.uint64, endpoint=False),
            ),
        }
        for name, data in scenarios.items():
            one, two, flagged = measure(np.ascontiguousarray(data), bands)
            print(
                f"{name:<16} {n:>8} rows  insert_and_query_duplicates {one:8.3f} s  "
                f"insert + duplicates {two:8.3f} s  ratio {one / two:6.2f}  ({flagged} flagged)"
            )
            figures.append(
                {
                    "scenario": name,
                    "rows": n,
                    "insert_and_query_duplicates_s": one,
                    "insert_then_duplicates_s": two,
                    "flagged": flagged,
                }
            )
    path = write_results(
        "bench_lsh_repeats",
        {"machine": info, "num_perm": t, "bands": bands, "rows": figures},
        quick=args.quick,
    )
    print(f"figures: {path}")


if __name__ == "__main__":
    main()

"""Bulk sketching: batch_csr and batch over 100,000 sets of 10 to 1,000 tokens.

Reports sets per second and ns per token for each input form, against the
sketch kernel alone (the single-set kernel entry called from C++ on every
row) and the arithmetic floor (two SplitMix64 steps per token), and the
scaling of batch_csr from one to two Python threads on one sketcher.
Prints the tables and writes bench/results/bench_batch.json.
"""

import argparse
import threading

import numpy as np

from common import (
    best_of,
    best_time,
    load_floor,
    load_kernel_rows,
    machine,
    machine_info,
    table,
    write_results,
)
from Velmora import FastSimilaritySketch


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="10,000 sets instead of 100,000")
    ap.add_argument("--sets", type=int, default=None)
    args = ap.parse_args()
    B = args.sets or (10_000 if args.quick else 100_000)
    repeats = 2 if args.quick else 3

    rng = np.random.default_rng(1)
    lengths = rng.integers(10, 1001, B)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint64)
    data = rng.integers(0, 2**32, int(indptr[-1]), dtype=np.uint64).astype(np.uint32)
    total = int(indptr[-1])
    sk = FastSimilaritySketch(128, 42)

    floor = load_floor()
    floor_ns = best_time(lambda: floor(data), min_time=0.5, repeats=3) / total * 1e9
    kernel = load_kernel_rows()
    kernel_ns = best_of(lambda: kernel(data, indptr), repeats) / total * 1e9

    arrays = [data[indptr[i] : indptr[i + 1]] for i in range(B)]
    # Lists reference a shared vocabulary of Python objects, as real token
    # lists do, so building them does not dominate memory.
    vocab_size = 200_000
    vocab_ints = list(range(vocab_size))
    vocab_strs = [f"tok{i}" for i in range(vocab_size)]
    codes = (data % vocab_size).astype(np.int64)
    int_lists = [
        [vocab_ints[c] for c in codes[indptr[i] : indptr[i + 1]].tolist()] for i in range(B)
    ]
    str_lists = [
        [vocab_strs[c] for c in codes[indptr[i] : indptr[i + 1]].tolist()] for i in range(B)
    ]

    cases = [
        ("batch_csr (uint32 data)", lambda: sk.batch_csr(data, indptr)),
        ("batch (uint32 arrays)", lambda: sk.batch(arrays)),
        ("batch (lists of int)", lambda: sk.batch(int_lists)),
        ("batch (lists of str)", lambda: sk.batch(str_lists)),
        ("batch (lists of str, num_threads=1)", lambda: sk.batch(str_lists, num_threads=1)),
    ]
    rows, figures = [], []
    for name, fn in cases:
        sec = best_of(fn, repeats)
        ns = sec / total * 1e9
        rows.append(
            [
                name,
                f"{B / sec:,.0f}",
                f"{ns:.2f}",
                f"{ns / kernel_ns:.2f}x",
                f"{ns / floor_ns:.2f}x",
            ]
        )
        figures.append({"input": name, "seconds": sec, "sets_per_s": B / sec, "ns_per_token": ns})

    # Two threads, each sketching half of the rows, against one doing all.
    half = B // 2
    parts = [(data, indptr[: half + 1]), (data, indptr[half:])]

    def two_threads():
        threads = [threading.Thread(target=sk.batch_csr, args=p) for p in parts]
        for th in threads:
            th.start()
        for th in threads:
            th.join()

    one = best_of(lambda: sk.batch_csr(data, indptr), repeats)
    two = best_of(two_threads, repeats)

    info = machine_info()
    print(f"{B:,} sets of 10 to 1,000 tokens ({total:,} tokens), t = 128 ({machine(info)})\n")
    print(
        f"kernel alone (C++ loop over the rows): {kernel_ns:.2f} ns/token; "
        f"floor (two SplitMix64 steps): {floor_ns:.2f} ns/token\n"
    )
    print(table(["input", "sets/s", "ns/token", "vs kernel", "vs floor"], rows))
    print()
    print(
        table(
            ["batch_csr", "seconds", "speed-up"],
            [
                ["1 thread, all rows", f"{one:.3f}", "1.00x"],
                ["2 threads, half each", f"{two:.3f}", f"{one / two:.2f}x"],
            ],
        )
    )
    write_results(
        "bench_batch",
        {
            "machine": info,
            "sets": B,
            "tokens": total,
            "kernel_ns_per_token": kernel_ns,
            "floor_ns_per_token": floor_ns,
            "rows": figures,
            "batch_csr_one_thread_s": one,
            "batch_csr_two_threads_s": two,
        },
        quick=args.quick,
    )


if __name__ == "__main__":
    main()

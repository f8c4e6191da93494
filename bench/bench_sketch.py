"""Single-set sketching cost: __call__ on uint32 arrays against the kernel floor.

The floor is a plain C++ loop of two SplitMix64 steps per token (one prehash
and one round), the least work any correct sketch of the set must do.
Prints a table and writes bench/results/bench_sketch.json.
"""

import argparse

import numpy as np

from common import best_time, load_floor, machine, machine_info, table, write_results
from Velmora import FastSimilaritySketch


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="shorter timing rounds")
    ap.add_argument("--size", type=int, default=128)
    args = ap.parse_args()
    min_time = 0.05 if args.quick else 0.3

    floor = load_floor()
    sk = FastSimilaritySketch(args.size, 42)
    rng = np.random.default_rng(0)
    rows, figures = [], []
    for n in (10, 100, 1_000, 10_000, 100_000):
        tokens = rng.choice(2**32, size=n, replace=False).astype(np.uint32)
        call = best_time(lambda t=tokens: sk(t), min_time=min_time) / n * 1e9
        base = best_time(lambda t=tokens: floor(t), min_time=min_time) / n * 1e9
        rows.append([f"{n:,}", f"{call:.2f}", f"{base:.2f}", f"{call / base:.2f}x"])
        figures.append({"tokens": n, "call_ns_per_token": call, "floor_ns_per_token": base})
    info = machine_info()
    print(f"__call__ on uint32 arrays, t = {args.size} ({machine(info)})\n")
    print(table(["tokens", "__call__ ns/token", "floor ns/token", "ratio"], rows))
    write_results(
        "bench_sketch", {"machine": info, "size": args.size, "rows": figures}, quick=args.quick
    )


if __name__ == "__main__":
    main()

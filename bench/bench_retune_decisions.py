"""Time of deciding again with a reviewer's decisions against without, on a synthetic run.

    taskset -c 2 python bench/bench_retune_decisions.py [--documents 1000000]

The run has families of near-copies (a tenth of the documents in pairs, families of 2 to
8) with candidate pairs from the floor up; the decisions fix a few hundred documents.
Without decisions a retune runs the vectorised decision; with them, the visit over the
documents in a pair or group (Python), so this measures what a review costs.
"""

from __future__ import annotations

import argparse
import os
import platform
import time

import numpy as np
import pyarrow as pa

from velmora_dedup.decide.fixed_points import FIXED_KEEP, FIXED_REMOVE, decide_fixed
from velmora_dedup.decide.from_candidates import decide
from velmora_dedup.results.saved_run import SavedRun


def synthetic(n: int, seed: int = 1) -> SavedRun:
    rng = np.random.default_rng(seed)
    a_parts, b_parts = [], []
    at = 0
    while at < n // 10:
        size = int(rng.integers(2, 9))
        members = np.arange(at, min(at + size, n))
        x, y = np.triu_indices(len(members), 1)
        a_parts.append(members[x])
        b_parts.append(members[y])
        at += size
    a, b = np.concatenate(a_parts), np.concatenate(b_parts)
    # spread the families over the corpus
    place = rng.permutation(n)
    a, b = np.minimum(place[a], place[b]), np.maximum(place[a], place[b])
    order = np.lexsort((b, a))
    a, b = a[order], b[order]
    s = rng.uniform(0.65, 0.99, len(a))
    summary = {"candidates_floor": 0.65, "keep_rule": "first", "cluster_mode": "representative"}
    clusters = pa.table({"id": pa.array(np.arange(n).astype(str))})
    return SavedRun("bench", summary, clusters, a, b, s, np.zeros(len(a), bool), None, None)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=1_000_000)
    parser.add_argument("--decisions", type=int, default=500)
    args = parser.parse_args()
    run = synthetic(args.documents)
    rng = np.random.default_rng(2)
    fixed = np.zeros(args.documents, np.int8)
    chosen = rng.choice(np.unique(np.r_[run.a, run.b]), args.decisions, replace=False)
    fixed[chosen] = rng.choice([FIXED_KEEP, FIXED_REMOVE], args.decisions)
    cpus = sorted(os.sched_getaffinity(0))
    print(f"{platform.processor() or platform.machine()}, cpus {cpus}, load {os.getloadavg()}")
    print(f"{args.documents} documents, {len(run.a)} candidate pairs, {args.decisions} decisions")
    for mode in ("representative", "connected"):
        for name, call in (
            ("plain", lambda mode=mode: decide(run, 0.8, mode)),
            ("decisions", lambda mode=mode: decide_fixed(run, 0.8, fixed, mode)),
        ):
            start = time.perf_counter()
            d = call()
            print(
                f"{mode:<15} {name:<10} {time.perf_counter() - start:7.2f} s  "
                f"removed {int((~d.keep).sum())}"
            )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

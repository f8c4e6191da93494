"""Text batches on one and two Python threads: does `batch` on lists of str scale?

    python bench/bench_text_threads.py [--quick] [--docs 6000] [--shingles 1700]

Documents are sets of distinct 5-word shingles (str, 25 to 45 characters, the
size of the demo's shingles) drawn from a random vocabulary. One thread
sketches every document with one `batch` call; then two threads each sketch
half of them at the same time on the same sketcher; the same for lists of
bytes. Wall times are the best of a few rounds; on a loaded machine the
two-thread figure suffers most. CPU time per shingle (process time, which
other load inflates less) is shown for one thread alone, for one thread while
an idle second Python thread exists (then `batch` hashes the text after
releasing the lock), and for the two threads together.
"""

from __future__ import annotations

import argparse
import random
import sys
import threading
import time

from common import best_of, machine, table
from Velmora import FastSimilaritySketch


def documents(count: int, shingles: int, seed: int = 7) -> list[list[str]]:
    rng = random.Random(seed)
    vocab = [
        "".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(3, 8)))
        for _ in range(20_000)
    ]
    docs = []
    for _ in range(count):
        words = rng.choices(vocab, k=shingles + 4)
        docs.append(list({" ".join(words[i : i + 5]) for i in range(shingles)}))
    return docs


def two_threads(sk: FastSimilaritySketch, halves: list[list]) -> None:
    threads = [threading.Thread(target=sk.batch, args=(h,)) for h in halves]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


def cpu_time(fn, repeats: int) -> float:
    """Best process CPU seconds of `repeats` calls."""
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        fn()
        best = min(best, time.process_time() - start)
    return best


def beside_idle_thread(fn):
    """fn() while a second Python thread exists and waits."""
    stop = threading.Event()
    idle = threading.Thread(target=stop.wait)
    idle.start()
    try:
        return fn()
    finally:
        stop.set()
        idle.join()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer documents and rounds")
    ap.add_argument("--docs", type=int, default=6000)
    ap.add_argument("--shingles", type=int, default=1700, help="shingles drawn per document")
    args = ap.parse_args()
    if args.quick:
        args.docs = min(args.docs, 600)
    repeats = 2 if args.quick else 5

    sk = FastSimilaritySketch(128, 42)
    rows = []
    for kind in ("str", "bytes"):
        docs = documents(args.docs, args.shingles)
        if kind == "bytes":
            docs = [[s.encode() for s in d] for d in docs]
        total = sum(len(d) for d in docs)
        halves = [docs[: len(docs) // 2], docs[len(docs) // 2 :]]
        one = best_of(lambda docs=docs: sk.batch(docs), repeats)
        two = best_of(lambda halves=halves: two_threads(sk, halves), repeats)
        cpu_alone = cpu_time(lambda docs=docs: sk.batch(docs), repeats)
        cpu_beside = beside_idle_thread(lambda docs=docs: cpu_time(lambda: sk.batch(docs), repeats))
        cpu_two = cpu_time(lambda halves=halves: two_threads(sk, halves), repeats)
        rows.append(
            [
                f"lists of {kind}",
                f"{total:,}",
                f"{cpu_alone * 1e9 / total:.1f}",
                f"{cpu_beside * 1e9 / total:.1f}",
                f"{cpu_two * 1e9 / total:.1f}",
                f"{one:.3f}",
                f"{two:.3f}",
                f"{one / two:.2f}x",
            ]
        )
    print(f"batch over {args.docs:,} documents, t = 128 ({machine()})\n")
    print(
        table(
            [
                "input",
                "shingles",
                "CPU ns/shingle, 1 thread",
                "same, idle 2nd thread",
                "same, 2 threads",
                "1 thread s",
                "2 threads s",
                "speed-up",
            ],
            rows,
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())

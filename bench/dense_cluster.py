"""A dense cluster: near-copies of one page, each with its own sketch.

Every document is the same page of words with a few words replaced at random
places, so almost every pair is alike and shares buckets in most bands, yet no
two sketches are identical (identical sketches are grouped before any pair is
formed). This is the shape that makes pairwise tables grow with the square of
the documents.

    python bench/dense_cluster.py OUT.jsonl [--documents 8000] [--words 300] [--changes 3]
    python bench/dense_cluster.py OUT.jsonl --measure [--cores 0,1]

With ``--measure`` the corpus is written and then deduplicated without and with
``--output-dir``, retuned and reported, each under ``/usr/bin/time -v`` pinned to
``--cores``; the wall time, peak resident memory and the candidates' sizes are
printed.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile


def dense_documents(documents: int, words: int = 300, changes: int = 3, seed: int = 1):
    """``documents`` texts: one page of ``words`` words, each copy with ``changes`` words
    replaced by words of its own."""
    rng = random.Random(seed)
    page = [f"w{rng.randrange(10**6)}" for _ in range(words)]
    for d in range(documents):
        text = list(page)
        for c in range(changes):
            text[rng.randrange(words)] = f"d{d}x{c}"
        yield " ".join(text)


def _timed(cores: str, *argv: str) -> tuple[float, int]:
    """Wall seconds and peak resident kB of one command."""
    done = subprocess.run(
        ["/usr/bin/time", "-v", "taskset", "-c", cores, *argv],
        capture_output=True,
        text=True,
        check=True,
    )
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", done.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    parts = [float(p) for p in wall.group(1).split(":")]
    seconds = sum(p * 60**i for i, p in enumerate(reversed(parts)))
    return seconds, int(rss.group(1))


def measure(path: str, cores: str) -> None:
    tool = os.path.join(os.path.dirname(sys.executable), "velmora-dedup")
    work = tempfile.mkdtemp(prefix="dense-")
    try:
        run, again = os.path.join(work, "run"), os.path.join(work, "again")
        rows = [
            ("run", _timed(cores, tool, path, "--quiet")),
            ("run --output-dir", _timed(cores, tool, path, "--output-dir", run, "--quiet")),
        ]
        with open(os.path.join(run, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        threshold = str(summary["threshold"])
        rows.append(
            (
                f"retune at {threshold}",
                _timed(
                    cores,
                    tool,
                    "retune",
                    run,
                    "--threshold",
                    threshold,
                    "--output-dir",
                    again,
                    "--quiet",
                ),
            )
        )
        rows.append(("report", _timed(cores, tool, "report", run)))
        for name, (seconds, kb) in rows:
            print(f"{name:24s} {seconds:8.2f} s {kb / 1024:9.1f} MB")
        for name in ("candidates.parquet", "candidate_buckets.parquet", "report.html"):
            f = os.path.join(run, name)
            if os.path.exists(f):
                print(f"{name:28s} {os.path.getsize(f) / 1e6:8.2f} MB")
        for key in ("candidates_kept", "candidates_large_buckets", "candidates_bucket_members"):
            print(f"{key:28s} {summary.get(key)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--documents", type=int, default=8000)
    p.add_argument("--words", type=int, default=300)
    p.add_argument("--changes", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--measure", action="store_true", help="run, retune and report it, timed")
    p.add_argument("--cores", default="0,1", help="cores the measured commands may use")
    args = p.parse_args()
    with open(args.out, "w", encoding="utf-8") as f:
        for i, text in enumerate(
            dense_documents(args.documents, args.words, args.changes, args.seed)
        ):
            f.write(json.dumps({"id": f"doc{i}", "text": text}) + "\n")
    if args.measure:
        measure(args.out, args.cores)


if __name__ == "__main__":
    main()

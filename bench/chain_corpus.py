"""A chain: documents that each resemble only their neighbours.

Document ``i`` is words ``10i`` to ``10i + 100`` of one long text of random
words, so each shares most of its words with the next few and nothing with
documents far away. Deduplicated by representative with ``--bands 32
--threshold 0.75`` (many small buckets, every neighbour a candidate), the
keep-order visit keeps every other document, one round each: the shape that
makes a visit whose rounds each cost all the rows grow with the square of the
corpus.

    python bench/chain_corpus.py OUT_DIR [--documents 5000 20000 50000 100000]
        [--cores 3] [--pythonpath DIR] [--rounds 1]

Each corpus is written to OUT_DIR and deduplicated (``--bands 32 --threshold
0.75``, and once with the default banding for comparison) under ``taskset`` pinned
to ``--cores``; ``--pythonpath`` runs another build of the package (a copy of
an older ``velmora_dedup``) with this Python. Prints the wall times and the visit's
(its rounds and their comparisons, from the summary's stages), with the
machine, cores and load, the documents removed, the candidate pairs and the
peak resident memory.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import machine_info  # noqa: E402


def chain_documents(documents: int, step: int = 10, width: int = 100, seed: int = 1):
    """``documents`` texts: words ``step * i`` to ``step * i + width`` of one text."""
    rng = random.Random(seed)
    words = [f"w{rng.randrange(10**7)}" for _ in range(step * documents + width)]
    for i in range(documents):
        yield " ".join(words[step * i : step * i + width])


def write_chain(path: str, documents: int) -> None:
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(chain_documents(documents)):
            f.write(json.dumps({"id": f"doc{i}", "text": text}) + "\n")


def run_once(corpus: str, cores: str, pythonpath: str | None, banding: list[str]) -> dict:
    """Wall seconds and the summary of one deduplication pinned to ``cores``."""
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    with tempfile.TemporaryDirectory(prefix="chain-") as out:
        argv = ["taskset", "-c", cores, sys.executable, "-m", "velmora_dedup", corpus]
        argv += [*banding, "--output-dir", os.path.join(out, "run"), "--quiet"]
        start = time.perf_counter()
        subprocess.run(argv, check=True, env=env)
        seconds = time.perf_counter() - start
        with open(os.path.join(out, "run", "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
    return {"seconds": seconds, "summary": summary}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out_dir")
    p.add_argument("--documents", type=int, nargs="+", default=[5000, 20000, 50000, 100000])
    p.add_argument("--cores", default="3", help="cores the measured runs may use (taskset -c)")
    p.add_argument("--pythonpath", help="run the velmora_dedup found here instead")
    p.add_argument("--rounds", type=int, default=1, help="runs per size (the fastest is shown)")
    p.add_argument("--no-default", action="store_true", help="skip the default banding runs")
    args = p.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    info = machine_info()
    print(
        f"# {info['cpu']} ({info['kernel']} kernel), {info['machine_cores']} cores, "
        f"runs pinned to cores {args.cores}, "
        f"load {info['load_average'][0]:.2f}, NumPy {info['numpy']}"
        + (f", package from {args.pythonpath}" if args.pythonpath else "")
    )
    print(
        f"{'documents':>10} {'banding':>20} {'wall s':>8} {'visit s':>8} {'removed':>8}"
        f" {'candidates':>10} {'peak MB':>8}"
    )
    for n in args.documents:
        corpus = os.path.join(args.out_dir, f"chain-{n}.jsonl")
        if not os.path.exists(corpus):
            write_chain(corpus, n)
        cases = [("--bands 32 -t 0.75", ["--bands", "32", "--threshold", "0.75"])]
        if not args.no_default:
            cases.append(("default", []))
        for name, banding in cases:
            runs = [
                run_once(corpus, args.cores, args.pythonpath, banding) for _ in range(args.rounds)
            ]
            best = min(runs, key=lambda r: r["seconds"])
            s = best["summary"]
            # the visit: its rounds ("candidates") and the comparisons made in them
            visit = sum(
                s["stages"].get(k, {}).get("seconds", 0.0) for k in ("candidates", "confirm")
            )
            print(
                f"{n:>10} {name:>20} {best['seconds']:>8.2f} {visit:>8.2f}"
                f" {s['documents_removed']:>8} {s['candidates']:>10} {s['peak_rss_mb']:>8}",
                f"load {os.getloadavg()[0]:.2f}",
                flush=True,
            )


if __name__ == "__main__":
    main()

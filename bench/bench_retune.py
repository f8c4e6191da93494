"""What keeping candidates costs a run, and what a retune saves against running again.

    python bench/bench_retune.py [CORPUS] [--thresholds 0.7 0.85 0.9] [--repeat 2]

CORPUS is a JSON Lines file (default /tmp/bcorp/1000000/corpus.jsonl, written
by bench/dedup_corpus.py). Side by side, each in its own process (wall time
and peak resident memory, measured as bench/bench_dedup.py does):

1. a run at the default threshold without outputs (no candidates kept) and
   one with ``--output-dir`` (candidates kept): what keeping them costs;
2. for each other threshold, a full run at the saved run's banding
   (``--bands``, 16 unless given; every run of the bench uses it) against
   ``velmora-dedup retune`` of the saved run: the time
   of each and the share of the full run the retune takes; the answers are
   compared (kept documents equal) so a fast wrong retune shows.

Prints a Markdown table with the machine, and the size of candidates.parquet
per document. Results go to bench/results/retune.json.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent
sys.path.insert(0, str(ROOT / "bench"))

from bench_dedup import run_peak  # noqa: E402
from common import machine, machine_info  # noqa: E402


def _best(cmd: list[str], repeat: int, before=None) -> tuple[float, float]:
    """(median wall seconds, the largest peak MB) of ``repeat`` runs of ``cmd``."""
    walls, peaks = [], []
    for _ in range(repeat):
        if before is not None:
            before()
        wall, peak, _ = run_peak(cmd)
        walls.append(wall)
        peaks.append(peak)
    return statistics.median(walls), max(peaks)


def _kept(run_dir: str):
    with pq.ParquetFile(os.path.join(run_dir, "clusters.parquet")) as f:
        return f.read(columns=["keep"])["keep"].to_numpy(zero_copy_only=False)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("corpus", nargs="?", default="/tmp/bcorp/1000000/corpus.jsonl")
    p.add_argument("--thresholds", type=float, nargs="+", default=[0.7, 0.85, 0.9])
    p.add_argument("--repeat", type=int, default=2)
    # A full run can give only a banding that cuts the whole sketch (--bands), so the
    # saved run uses one too: 16 x 8 (the default reads 13 x 8 of the 128 slots).
    p.add_argument("--bands", type=int, default=16)
    args = p.parse_args()
    cmd = str(BIN / "velmora-dedup")
    work = Path(tempfile.mkdtemp(prefix="bench-retune-"))
    try:
        saved = str(work / "saved")

        def clear(path):
            return lambda: shutil.rmtree(path, ignore_errors=True)

        banding = ["--bands", str(args.bands)]
        plain = _best([cmd, args.corpus, "--quiet", *banding], args.repeat)
        kept = _best(
            [cmd, args.corpus, "--quiet", *banding, "--output-dir", saved],
            args.repeat,
            clear(saved),
        )
        with open(os.path.join(saved, "summary.json")) as f:
            summary = json.load(f)
        bands = str(summary["bands"])
        size = os.path.getsize(os.path.join(saved, "candidates.parquet"))
        rows = []
        for t in args.thresholds:
            full_dir, re_dir = str(work / f"full{t}"), str(work / f"re{t}")
            full = _best(
                [
                    cmd,
                    args.corpus,
                    "--quiet",
                    "--threshold",
                    str(t),
                    "--bands",
                    bands,
                    "--output-dir",
                    full_dir,
                ],
                args.repeat,
                clear(full_dir),
            )
            again = _best(
                [cmd, "retune", saved, "--quiet", "--threshold", str(t), "--output-dir", re_dir],
                args.repeat,
                clear(re_dir),
            )
            same = bool((_kept(full_dir) == _kept(re_dir)).all())
            rows.append(
                {
                    "threshold": t,
                    "full_s": full[0],
                    "full_mb": full[1],
                    "retune_s": again[0],
                    "retune_mb": again[1],
                    "same_answer": same,
                }
            )
        info = machine_info()
        print(f"machine: {machine(info)}")
        print(
            f"corpus: {args.corpus}, {summary['documents']} documents, threshold "
            f"{summary['threshold']}, bands {bands} x {summary['rows']}"
        )
        print(
            f"candidates kept: {summary['candidates_kept']} pairs at or above "
            f"{summary['candidates_floor']}, candidates.parquet {size / 1e6:.1f} MB = "
            f"{size / summary['documents']:.1f} bytes per document"
        )
        print(
            f"run without outputs {plain[0]:.2f} s ({plain[1]:.0f} MB); with --output-dir "
            f"(candidates kept) {kept[0]:.2f} s ({kept[1]:.0f} MB), of which keeping the "
            f"candidates {summary['stages']['keep candidates']['seconds']:.2f} s\n"
        )
        print("| threshold | full run at the saved banding | retune | retune / full | same kept |")
        print("|---|---|---|---|---|")
        for r in rows:
            print(
                f"| {r['threshold']} | {r['full_s']:.2f} s, {r['full_mb']:.0f} MB | "
                f"{r['retune_s']:.2f} s, {r['retune_mb']:.0f} MB | "
                f"{100 * r['retune_s'] / r['full_s']:.1f}% | {r['same_answer']} |"
            )
        out = ROOT / "bench" / "results" / "retune.json"
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(
            json.dumps(
                {
                    "date": datetime.date.today().isoformat(),
                    "machine": info,
                    "corpus": args.corpus,
                    "documents": summary["documents"],
                    "candidates_kept": summary["candidates_kept"],
                    "candidates_bytes": size,
                    "run_without_outputs": {"seconds": plain[0], "peak_mb": plain[1]},
                    "run_with_outputs": {"seconds": kept[0], "peak_mb": kept[1]},
                    "thresholds": rows,
                },
                indent=2,
            )
            + "\n"
        )
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

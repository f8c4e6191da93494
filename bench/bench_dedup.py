"""End to end: files to cluster table, velmora-dedup against the pipelines users write today.

    python bench/bench_dedup.py [--docs 1000000] [--sample 50000] [--corpus-dir DIR] [--skip-peers]

One command, re-runnable after any change to the package (it runs the
installed ``velmora-dedup``):

1. the demo corpus (Debian license texts): documents/s, MB/s, peak memory;
2. a generated corpus of ``--docs`` documents of real text with planted
   near-duplicates (bench/dedup_corpus.py; generated once and reused), as
   JSON Lines: the same figures plus pairwise precision and recall against
   the planted clusters (and against the planted pairs whose exact Jaccard
   reaches the threshold), at the default threshold 0.8; and the same corpus
   through Python shingling + rensa's MinHash and LSH (bench/dedup_peer.py);
3. its first ``--sample`` documents through velmora-dedup from JSON Lines,
   from Parquet and with 16 bands, through rensa, and through datasketch
   (too slow for the whole corpus).

Every pipeline runs in its own process; peak memory is that process's
maximum resident set size. Results go to bench/results/dedup.json and a
Markdown table to stdout.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent
sys.path.insert(0, str(ROOT / "bench"))

import dedup_corpus  # noqa: E402


def run_peak(cmd: list[str]) -> tuple[float, float, str]:
    """(wall seconds, peak RSS in MB, stdout) of a command; the child is reaped here so that
    its own peak resident memory is known exactly."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - start
    if proc.returncode:
        raise RuntimeError(f"{' '.join(cmd)} failed with exit code {proc.returncode}")
    return wall, usage.ru_maxrss / 1024, out


def pair_scores(pred: np.ndarray, truth: np.ndarray) -> dict:
    """Pairwise precision and recall: pairs put in one cluster vs pairs planted in one."""
    def pairs(counts):
        counts = counts.astype(np.int64)
        return int((counts * (counts - 1) // 2).sum())

    pred_pairs = pairs(np.unique(pred, return_counts=True)[1])
    true_pairs = pairs(np.unique(truth, return_counts=True)[1])
    joint = pred.astype(np.int64) * (int(truth.max()) + 1) + truth
    both = pairs(np.unique(joint, return_counts=True)[1])
    return {"predicted_pairs": pred_pairs, "planted_pairs": true_pairs, "true_pairs": both,
            "precision": both / pred_pairs if pred_pairs else 1.0,
            "recall": both / true_pairs if true_pairs else 1.0}


def reachable_truth(corpus_dir: Path, truth: np.ndarray, threshold: float = 0.8) -> np.ndarray:
    """The planted clusters as a perfect tool would find them at ``threshold``.

    Edits can push a copy below the threshold; here planted pairs count only
    when the exact Jaccard of their 5-word shingle sets reaches it, joined
    into components. Cached beside the corpus.
    """
    cache = corpus_dir / f"reachable-{threshold:g}.npy"
    if cache.exists():
        return np.load(cache)
    from velmora_dedup.pipeline import cluster_labels, exact_jaccard
    from velmora_dedup.text import shingles
    planted = np.zeros(len(truth), dtype=bool)
    planted[truth != np.arange(len(truth))] = True
    planted[truth[planted]] = True
    sets = {}
    with open(corpus_dir / "corpus.jsonl", encoding="utf-8") as f:
        for i, line in enumerate(f):
            if planted[i]:
                sets[i] = set(shingles(json.loads(line)["text"], 5, "word"))
    groups: dict[int, list[int]] = {}
    for i in np.flatnonzero(planted).tolist():
        groups.setdefault(int(truth[i]), []).append(i)
    a, b = [], []
    for members in groups.values():
        for x in range(len(members)):
            for y in range(x + 1, len(members)):
                i, j = members[x], members[y]
                if exact_jaccard(sets[i], sets[j]) >= threshold:
                    a.append(i)
                    b.append(j)
    labels = cluster_labels(len(truth), np.array(a, dtype=np.int64), np.array(b, dtype=np.int64))
    np.save(cache, labels)
    return labels


def velmora(inputs: list[str], out: Path, extra: list[str] = ()) -> dict:
    shutil.rmtree(out, ignore_errors=True)
    cmd = [str(BIN / "velmora-dedup"), *inputs, "--output-dir", str(out), "--quiet", *extra]
    wall, peak, _ = run_peak(cmd)
    summary = json.loads((out / "summary.json").read_text())
    labels = pq.read_table(out / "clusters.parquet", columns=["cluster"]).column(0).to_numpy()
    return {"wall_s": wall, "peak_rss_mb": peak, "documents": summary["documents"],
            "text_bytes": summary["text_bytes"], "candidates": summary["candidates"],
            "confirmed_pairs": summary["confirmed_pairs"], "stages": summary["stages"],
            "labels": labels}


def peer(library: str, corpus: Path, out: Path, limit: int | None = None) -> dict:
    labels_path = out / f"{library}-labels.npy"
    cmd = [sys.executable, str(ROOT / "bench" / "dedup_peer.py"), library, str(corpus),
           str(labels_path)] + (["--limit", str(limit)] if limit else [])
    wall, peak, stdout = run_peak(cmd)
    info = json.loads(stdout.strip().splitlines()[-1])
    return {"wall_s": wall, "peak_rss_mb": peak, **info, "labels": np.load(labels_path)}


def row(name: str, r: dict, nbytes: int, base: dict | None = None) -> str:
    docs = r["documents"]
    cells = [name, f"{docs:,}", f"{r['wall_s']:.1f}", f"{docs / r['wall_s']:,.0f}",
             f"{nbytes / r['wall_s'] / 1e6:.2f}", f"{r['peak_rss_mb']:,.0f}"]
    for key in ("precision", "recall"):
        cell = f"{r[key]:.4f}" if key in r else ""
        if "against_reachable" in r:
            cell += f" ({r['against_reachable'][key]:.4f})"
        cells.append(cell)
    cells.append(f"{base['wall_s'] / r['wall_s']:.2f}x" if base else "")
    return "| " + " | ".join(cells) + " |"


def main() -> None:
    p = argparse.ArgumentParser(description="velmora-dedup end to end against peers")
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument("--sample", type=int, default=50_000,
                   help="documents for the Parquet, --bands 16 and datasketch runs (default 50000)")
    p.add_argument("--corpus-dir", type=Path, default=ROOT / "build" / "bench" / "dedup-corpus")
    p.add_argument("--skip-peers", action="store_true")
    a = p.parse_args()

    work = ROOT / "build" / "bench" / "dedup-runs"
    work.mkdir(parents=True, exist_ok=True)
    corpus_dir = a.corpus_dir / str(a.docs)
    meta_path = corpus_dir / "corpus.json"
    if not meta_path.exists():
        dedup_corpus.generate(corpus_dir, a.docs, 1, 0.2, 0.005, 0.0025, 0.0025)
    meta = json.loads(meta_path.read_text())
    truth = np.load(corpus_dir / "truth.npy")
    jsonl, parquet = str(corpus_dir / "corpus.jsonl"), str(corpus_dir / "corpus.parquet")
    results: dict = {"machine": platform.processor() or platform.machine(),
                     "cpus": os.cpu_count(), "load_average": os.getloadavg(), "corpus": meta}

    # Baseline resident memory of the command on a single document, to get bytes per document.
    tiny = work / "tiny.jsonl"
    tiny.write_text(json.dumps({"id": "x", "text": "one small document"}) + "\n")
    results["baseline"] = {k: v for k, v in velmora([str(tiny)], work / "tiny").items()
                           if k != "labels"}

    demo_inputs = ["/usr/share/common-licenses", "/usr/share/doc/*/copyright"]
    demo = velmora(demo_inputs, work / "demo")
    results["demo"] = {k: v for k, v in demo.items() if k != "labels"}

    reachable = reachable_truth(corpus_dir, truth)

    def score(found: dict, truth_part: np.ndarray, reachable_part: np.ndarray) -> None:
        for r in found.values():
            labels = r.pop("labels")
            r.update(pair_scores(labels, truth_part))
            r["against_reachable"] = pair_scores(labels, reachable_part)

    runs = {"velmora-dedup (JSON Lines)": velmora([jsonl], work / "jsonl", ["--id-field", "id"])}
    if not a.skip_peers:
        runs["Python shingling + rensa 0.5"] = peer("rensa", Path(jsonl), work)
    score(runs, truth, reachable)

    # On a sample: the Parquet path, more bands, and datasketch, which is too slow for all.
    sample_runs = {}
    if a.sample:
        sample = work / "sample.jsonl"
        with open(jsonl, encoding="utf-8") as src, open(sample, "w", encoding="utf-8") as dst:
            for _, line in zip(range(a.sample), src):
                dst.write(line)
        sample_parquet = work / "sample.parquet"
        pq.write_table(pq.read_table(parquet).slice(0, a.sample), sample_parquet)
        sample_runs["velmora-dedup (JSON Lines)"] = velmora([str(sample)], work / "sample",
                                                           ["--id-field", "id"])
        sample_runs["velmora-dedup (Parquet)"] = velmora([str(sample_parquet)], work / "sample-pq",
                                                        ["--id-column", "id"])
        sample_runs["velmora-dedup --bands 16"] = velmora([str(sample)], work / "sample-b16",
                                                         ["--id-field", "id", "--bands", "16"])
        if not a.skip_peers:
            sample_runs["Python shingling + rensa 0.5"] = peer("rensa", sample, work)
            sample_runs["Python shingling + datasketch"] = peer("datasketch", sample, work)
        score(sample_runs, truth[:a.sample], reachable[:a.sample])

    results["runs"] = runs
    results["sample_runs"] = sample_runs
    out = ROOT / "bench" / "results"
    out.mkdir(parents=True, exist_ok=True)
    (out / "dedup.json").write_text(json.dumps(results, indent=2, default=float))

    head = ("| pipeline | documents | seconds | docs/s | MB/s | peak RSS MB | precision | recall "
            "| speed vs rensa |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    base = runs.get("Python shingling + rensa 0.5")
    print(f"load average at start: {results['load_average']}")
    print(f"\nDemo corpus: {demo['documents']} documents, {demo['text_bytes'] / 1e6:.1f} MB")
    print(head)
    print(row("velmora-dedup", demo, demo["text_bytes"]))
    print(f"\nGenerated corpus: {meta['documents']:,} documents, {meta['text_bytes'] / 1e6:.0f} MB "
          f"of text, {meta['planted_clusters']:,} planted clusters; in brackets: against the "
          f"planted pairs whose exact Jaccard reaches 0.8 ({pair_scores(reachable, truth)['true_pairs']:,} "
          f"of {pair_scores(reachable, truth)['planted_pairs']:,})")
    print(head)
    for name, r in runs.items():
        print(row(name, r, meta["text_bytes"], base))
    if sample_runs:
        sample_bytes = sample_runs["velmora-dedup (JSON Lines)"]["text_bytes"]
        print(f"\nFirst {a.sample:,} documents")
        print(head)
        sbase = sample_runs.get("Python shingling + rensa 0.5")
        for name, r in sample_runs.items():
            print(row(name, r, sample_bytes, sbase))
    main_run = runs["velmora-dedup (JSON Lines)"]
    per_doc = (main_run["peak_rss_mb"] - results["baseline"]["peak_rss_mb"]) * 2**20 / meta["documents"]
    print(f"\npeak RSS above a one-document run: {per_doc:.0f} bytes per document "
          f"(baseline {results['baseline']['peak_rss_mb']:.0f} MB)")
    print("\nvelmora-dedup stages (JSON Lines):")
    for name, s in main_run["stages"].items():
        print(f"  {name:<16} {s['seconds']:9.2f} s")


if __name__ == "__main__":
    main()

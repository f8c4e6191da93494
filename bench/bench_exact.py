"""The exact-duplicate pass on a corpus that is 70% exact copies, on and off.

    python bench/bench_exact.py [--docs 1000000] [--source CORPUS.jsonl] [--out DIR]
    python bench/bench_exact.py --pass-only [--keys 100000000] [--threads 6] [--batch 4096]

The corpus: ``--docs`` documents, 30% of them distinct documents taken from
``--source`` (the generated benchmark corpus, /tmp/bcorp/1000000/corpus.jsonl
when present, else one made by bench/dedup_corpus.py), and 70% copies of an
earlier one of those: half verbatim, half with their case and spacing changed
(the same normalised text). One run of ``velmora-dedup`` with the pass and one
with ``--no-exact``, one after the other; wall time and peak RSS of each, with
the summaries' counts and the number of documents whose answer differs
(:func:`differing`), go to bench/results/exact.json.

``--pass-only`` times the pass's lookups alone (:func:`pass_only`) over ``--keys``
synthetic text hashes, 10% of them copies of an earlier one, and prints the cost
per key of each block of keys (1M, then every 10M) with the memory of the seen
texts; results go to bench/results/exact_pass.json. Pin it with taskset to the
cores that ``--threads`` names. Run with ``PYTHONPATH`` at another build of the
package to time its pass the same way.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from bench_dedup import BIN, run_peak  # noqa: E402
from common import machine_info  # noqa: E402

DEFAULT_SOURCE = Path("/tmp/bcorp/1000000/corpus.jsonl")
COPY_SHARE = 0.7


def make_corpus(source: Path, out: Path, docs: int, seed: int = 1) -> dict:
    """Write ``out``: distinct texts from ``source``, then copies of them interleaved."""
    rng = random.Random(seed)
    distinct = docs - int(docs * COPY_SHARE)
    texts = []
    with open(source, encoding="utf-8") as f:
        for line in f:
            texts.append(json.loads(line)["text"])
            if len(texts) == distinct:
                break
    if len(texts) < distinct:
        raise SystemExit(f"{source} holds {len(texts)} documents, {distinct} needed")
    # each copy comes after its original: the slots of the copies are drawn at random
    is_copy = np.zeros(docs, dtype=bool)
    is_copy[rng.sample(range(1, docs), docs - distinct)] = True
    copies = verbatim = 0
    seen = 0
    with open(out, "w", encoding="utf-8") as f:
        for i in range(docs):
            if is_copy[i]:  # never the first slot, so some text was seen
                text = texts[rng.randrange(seen)]
                if rng.random() < 0.5:
                    verbatim += 1
                else:
                    text = "  " + text.upper().replace(" ", " \n ")
                copies += 1
            else:
                text = texts[seen]
                seen += 1
            f.write(json.dumps({"id": f"d{i}", "text": text}) + "\n")
    return {"documents": docs, "copies_placed": copies, "verbatim": verbatim}


def run(corpus: Path, out: Path, extra: list[str]) -> dict:
    cmd = [str(BIN / "velmora-dedup"), str(corpus), "--id-field", "id", "--quiet"]
    wall, peak, _ = run_peak([*cmd, "--output-dir", str(out), *extra])
    summary = json.loads((out / "summary.json").read_text())
    keys = ("documents", "exact_duplicates", "candidates", "confirmed_pairs", "documents_removed")
    stages = {
        name: round(v["seconds"], 2)
        for name, v in summary["stages"].items()
        if isinstance(v, dict) and "seconds" in v
    }
    return {
        "wall_s": round(wall, 2),
        "peak_rss_mb": round(peak),
        **{k: summary[k] for k in keys},
        "stages_s": stages,
    }


def differing(on: Path, off: Path) -> dict:
    """Documents whose keep flag or duplicate_of differ between the two runs.

    By representative a copy of a removed survivor names what the survivor was
    removed for; sketched itself, it could have met a document kept between the
    survivor and it in keep order that is more similar to it.
    """
    a, b = (
        pq.read_table(d / "clusters.parquet", columns=["keep", "duplicate_of"]).to_pandas()
        for d in (on, off)
    )
    return {
        "keep": int((a["keep"] != b["keep"]).sum()),
        "duplicate_of": int((a["duplicate_of"].fillna("") != b["duplicate_of"].fillna("")).sum()),
    }


def _blocks(keys: int) -> list[int]:
    """Where the blocks of :func:`pass_only` end: 1M, then every 10M (fewer keys: tenths)."""
    if keys < 10_000_000:
        return [keys * k // 10 for k in range(1, 11)]
    return sorted({1_000_000, *range(10_000_000, keys + 1, 10_000_000), keys})


def pass_only(keys: int, threads: int, batch: int, copy_share: float = 0.1, seed: int = 3):
    """Cost per key of the exact pass's lookups, block by block, over ``keys`` synthetic
    (B, 2) uint64 text hashes in batches of ``batch``; a ``copy_share`` of each batch
    repeats a key drawn from the last 1M distinct ones (a copy found, not a new key)."""
    from velmora_dedup.engines.local.exact import _ExactPass

    try:
        exact = _ExactPass(threads)
    except TypeError:  # a build whose pass runs on the calling thread only
        exact = _ExactPass()
    rng = np.random.default_rng(seed)
    recent = rng.integers(0, 2**64, size=(1 << 20, 2), dtype=np.uint64)
    ring = 0
    ends, rows, done, spent, block_start = _blocks(keys), [], 0, 0.0, 0
    started = time.perf_counter()
    while done < keys:
        n = min(batch, keys - done)
        hashes = rng.integers(0, 2**64, size=(n, 2), dtype=np.uint64)
        copy = rng.random(n) < copy_share
        hashes[copy] = recent[rng.integers(0, len(recent), int(copy.sum()))]
        fresh = hashes[~copy]
        at = (ring + np.arange(len(fresh))) % len(recent)
        recent[at] = fresh
        ring = int(at[-1] + 1) if len(at) else ring
        t0 = time.perf_counter()
        exact.lookup(hashes, done)
        spent += time.perf_counter() - t0
        done += n
        if done >= ends[len(rows)]:
            seen = getattr(exact, "seen", None)
            rows.append(
                {
                    "keys": done,
                    "us_per_key": round(spent / (done - block_start) * 1e6, 3),
                    "seen_bytes_per_key": round(seen.nbytes / len(seen), 1) if seen else None,
                    "wall_s": round(time.perf_counter() - started, 1),
                }
            )
            print(json.dumps(rows[-1]), flush=True)
            spent, block_start = 0.0, done
    return rows


def main_pass_only(a) -> None:
    rows = pass_only(a.keys, a.threads, a.batch)
    results = {
        "cpu": machine_info()["cpu"],
        "cores": sorted(os.sched_getaffinity(0)),
        "load_before": os.getloadavg(),
        "threads": a.threads,
        "batch": a.batch,
        "blocks": rows,
    }
    (ROOT / "bench" / "results").mkdir(exist_ok=True)
    (ROOT / "bench" / "results" / "exact_pass.json").write_text(
        json.dumps(results, indent=2) + "\n"
    )


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pass-only", action="store_true", help="time the pass alone (synthetic keys)")
    p.add_argument("--keys", type=int, default=100_000_000)
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--batch", type=int, default=4096)
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument("--source", type=Path, default=DEFAULT_SOURCE)
    p.add_argument("--out", type=Path, default=ROOT / "build" / "bench" / "exact")
    a = p.parse_args()
    if a.pass_only:
        return main_pass_only(a)
    a.out.mkdir(parents=True, exist_ok=True)
    source = a.source
    if not source.exists():
        gen = a.out / "source"
        subprocess.run(
            [sys.executable, str(ROOT / "bench" / "dedup_corpus.py"), str(gen), "--docs", "300000"],
            check=True,
        )
        source = gen / "corpus.jsonl"
    corpus = a.out / "corpus.jsonl"
    made = make_corpus(source, corpus, a.docs)
    results = {
        "corpus": made,
        "cpu": machine_info()["cpu"],
        "with_pass": run(corpus, a.out / "on", []),
        "no_exact": run(corpus, a.out / "off", ["--no-exact"]),
    }
    results["differing"] = differing(a.out / "on", a.out / "off")
    results["speedup"] = round(results["no_exact"]["wall_s"] / results["with_pass"]["wall_s"], 2)
    (ROOT / "bench" / "results").mkdir(exist_ok=True)
    (ROOT / "bench" / "results" / "exact.json").write_text(json.dumps(results, indent=2) + "\n")
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()

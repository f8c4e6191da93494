"""The Dask engine's stages, per core and on local clusters of 1 and 2 workers.

    python bench/bench_dask.py [--docs N] [--shards S] [--quick]

Builds a corpus of ~3 KB documents (Zipf-distributed words taken from this
machine's Python sources, a tenth of them planted near-copies of earlier
ones) as Parquet shards, then measures:

- per core, in this process with one thread: reading, the too-short rule and
  sketching, band keys (the work of one stage-1 task);
- the whole run with the local engine, and with the Dask engine on a
  LocalCluster of 1 and of 2 worker processes (one thread each; cluster start
  not counted): stage times, edges, components rounds, and the shuffle bytes
  per document these imply;
- the bucket shuffle alone on random (band, key, id) rows, 1 and 2 workers,
  which at these corpus sizes the per-shuffle start-up time hides.

The machine is shared with other jobs, so absolute figures are noisy; the
1-versus-2-worker ratio is measured in the same run. Results go to
bench/results/dask.json; docs/scaling.md reads them.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_text import python_sources  # noqa: E402
from velmora_dedup import band_keys  # noqa: E402
from velmora_dedup.config.dedup import DedupOptions  # noqa: E402
from velmora_dedup.config.engines import DaskOptions  # noqa: E402
from velmora_dedup.config.read import ReadOptions  # noqa: E402
from velmora_dedup.config.run import RunOptions  # noqa: E402
from velmora_dedup.decide.pipeline import band_choice, sketch_documents  # noqa: E402
from velmora_dedup.engines import dask as dask_engine  # noqa: E402
from velmora_dedup.engines import local
from velmora_dedup.engines.dask import kernels_read
from velmora_dedup.io.base import Source  # noqa: E402
from velmora_dedup.io.problems import Problems  # noqa: E402
from velmora_dedup.io.readers import read_batches  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results" / "dask.json"
DOC_BYTES = 3000


def make_corpus(root: Path, docs: int, shards: int, seed: int = 7) -> int:
    """Parquet shards of ~3 KB documents; returns the text bytes written."""
    vocabulary = sorted(
        {w for t in python_sources(8 << 20) for w in t.split() if w.isascii() and w.isalnum()}
    )
    rng = np.random.default_rng(seed)
    words = np.array(rng.permutation(vocabulary)[:50_000], dtype=object)
    weights = 1.0 / np.arange(1, len(words) + 1)
    weights /= weights.sum()
    per_doc = DOC_BYTES // 7  # about 7 bytes per word with its space
    texts: list[str] = []
    total = 0
    for i in range(docs):
        if i >= 10 and rng.random() < 0.1:  # a near-copy of an earlier document
            doc = texts[rng.integers(0, i)].split()
            for k in rng.choice(len(doc), max(1, len(doc) // 50), replace=False):
                doc[k] = words[rng.integers(0, len(words))]
        else:
            doc = list(rng.choice(words, size=per_doc, p=weights))
        text = " ".join(doc)
        texts.append(text)
        total += len(text)
    for s, part in enumerate(np.array_split(np.arange(docs), shards)):
        pq.write_table(
            pa.table({"text": [texts[i] for i in part]}), root / f"shard-{s:04d}.parquet"
        )
    return total


def per_core(shard: Path, dedup: DedupOptions) -> dict:
    """One stage-1 task's work on one shard, one thread, stage by stage."""
    bands = band_choice(dedup).bands
    read = ReadOptions()
    start = time.perf_counter()
    batches = list(read_batches([Source(str(shard), "parquet")], read, Problems(silent=True)))
    t_read = time.perf_counter() - start
    n = sum(len(b) for b in batches)
    nbytes = sum(b.text_bytes for b in batches)
    start = time.perf_counter()
    sketches = [sketch_documents(b.texts, dedup)[0] for b in batches]
    t_sketch = time.perf_counter() - start
    start = time.perf_counter()
    for rows in sketches:
        band_keys(rows, bands)
    t_keys = time.perf_counter() - start
    start = time.perf_counter()
    kernels_read.sketch_partition(
        0, [Source(str(shard), "parquet")], read, dedup, bands, dedup.num_perm, False
    )
    t_task = time.perf_counter() - start
    return {
        "documents": n,
        "text_bytes": nbytes,
        "read_s": t_read,
        "sketch_s": t_sketch,
        "band_keys_s": t_keys,
        "stage1_task_s": t_task,
        "read_docs_per_s": n / t_read,
        "sketch_docs_per_s": n / t_sketch,
        "sketch_mb_per_s": nbytes / t_sketch / 1e6,
        "band_keys_docs_per_s": n / t_keys,
        "stage1_docs_per_s": n / t_task,
        "stage1_mb_per_s": nbytes / t_task / 1e6,
    }


def _random_rows(part: int, rows: int):
    import pandas as pd

    rng = np.random.default_rng(part)
    return pd.DataFrame(
        {
            "band": rng.integers(0, 8, rows).astype(np.int32),
            "key": rng.integers(0, 2**63, rows).astype(np.uint64),
            "gid": rng.integers(0, 2**40, rows),
        }
    )


def _count(frame):
    import pandas as pd

    # opaque to the optimiser, which would otherwise count rows without shuffling them
    return pd.Series([len(frame)], dtype=np.int64)


def shuffle_rate(workers: int, rows: int, parts: int = 16) -> dict:
    """Rows per second of the bucket shuffle alone: random (band, key, id) rows, made on the
    workers, shuffled by (band, key) and counted; less the same count without the shuffle."""
    import dask.dataframe as dd

    with dask_engine.client_for(workers=workers):
        frame = dd.from_map(_random_rows, range(parts), args=(rows // parts,))
        frame.map_partitions(_count, meta=(None, np.int64)).sum().compute()  # warm up
        start = time.perf_counter()
        frame.map_partitions(_count, meta=(None, np.int64)).sum().compute()
        base = time.perf_counter() - start
        start = time.perf_counter()
        total = (
            frame.shuffle(on=["band", "key"], npartitions=parts)
            .map_partitions(_count, meta=(None, np.int64))
            .sum()
            .compute()
        )
        shuffled = time.perf_counter() - start
        assert total == rows // parts * parts
    return {
        "workers": workers,
        "rows": rows,
        "bytes": rows * 20,
        "seconds": shuffled - base,
        "rows_per_s": rows / (shuffled - base),
        "mb_per_s": rows * 20 / (shuffled - base) / 1e6,
    }


def dask_run(inputs: list[str], dedup: DedupOptions, workers: int, out: Path) -> dict:
    # The engine's own local cluster, so the benchmark measures what the command runs.
    with dask_engine.client_for(workers=workers) as client:
        client.run(lambda: __import__("velmora_dedup.engines.dask"))  # imports off the clock
        start = time.perf_counter()
        result = dask_engine.run(
            RunOptions(inputs=inputs, dedup=dedup, output_dir=str(out), top=0, dask=DaskOptions()),
            client,
        )
        wall = time.perf_counter() - start
    s = result.summary
    return {
        "workers": workers,
        "wall_s": wall,
        "stages": s["stages"],
        "documents": s["documents"],
        "candidates": s["candidates"],
        "confirmed_pairs": s["confirmed_pairs"],
        "clusters": s["clusters"],
        "documents_removed": s["documents_removed"],
        "components_rounds": s["components_rounds"],
        "bands": s["bands"],
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=40_000)
    parser.add_argument("--shards", type=int, default=16)
    parser.add_argument(
        "--shuffle-rows", type=int, default=8_000_000, help="rows of the shuffle-only measurement"
    )
    parser.add_argument("--quick", action="store_true", help="4,000 documents in 4 shards")
    parser.add_argument("--json", type=Path, default=RESULTS)
    args = parser.parse_args(argv)
    if args.quick:
        args.docs, args.shards, args.shuffle_rows = 4_000, 4, 400_000
    dedup = DedupOptions(threshold=0.8, threads=1)

    with tempfile.TemporaryDirectory(prefix="velmora-bench-dask-") as tmp:
        root = Path(tmp) / "corpus"
        root.mkdir()
        text_bytes = make_corpus(root, args.docs, args.shards)
        inputs = [str(root)]
        core = per_core(sorted(root.iterdir())[0], dedup)
        start = time.perf_counter()
        lr = local.run(
            RunOptions(inputs=inputs, dedup=dedup, output_dir=f"{tmp}/local", progress=False, top=0)
        )
        local_wall = time.perf_counter() - start
        runs = [dask_run(inputs, dedup, w, Path(tmp) / f"dask{w}") for w in (1, 2)]
    shuffles = [shuffle_rate(w, args.shuffle_rows) for w in (1, 2)]

    bands = runs[0]["bands"]
    edges_per_doc = runs[0]["candidates"] / args.docs
    results = {
        "machine_note": "2 cores shared with other jobs; figures are noisy",
        "documents": args.docs,
        "shards": args.shards,
        "text_bytes": text_bytes,
        "num_perm": dedup.num_perm,
        "threshold": dedup.threshold,
        "bands": bands,
        "per_core": core,
        "local": {
            "wall_s": local_wall,
            "stages": lr.summary["stages"],
            "clusters": lr.summary["clusters"],
            "documents_removed": lr.summary["documents_removed"],
        },
        "dask": runs,
        "speedup_2_workers": runs[0]["wall_s"] / runs[1]["wall_s"],
        "shuffle": shuffles,
        # (band int32, key uint64, id int64) per band of each sketched document
        "bucket_shuffle_bytes_per_doc": bands * 20,
        "edges_per_doc": edges_per_doc,
        # first move (src, dst); second move (src, dst, id, sketch of src)
        "confirm_shuffle_bytes_per_doc": edges_per_doc * (16 + 16 + 40 + 8 * dedup.num_perm),
    }
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(results, indent=2))

    c = core
    print(
        f"{args.docs} documents of ~{DOC_BYTES} B in {args.shards} shards, "
        f"{text_bytes / 1e6:.0f} MB; t = {dedup.num_perm}, {bands} bands"
    )
    print(
        f"per core: read {c['read_docs_per_s']:.0f} docs/s, sketch {c['sketch_docs_per_s']:.0f} "
        f"docs/s ({c['sketch_mb_per_s']:.1f} MB/s), band keys {c['band_keys_docs_per_s']:.0f} "
        f"docs/s; a stage-1 task {c['stage1_docs_per_s']:.0f} docs/s"
    )
    print(f"local engine: {local_wall:.2f} s")
    for r in runs:
        stages = ", ".join(f"{k} {v['seconds']:.2f}" for k, v in r["stages"].items())
        print(
            f"dask, {r['workers']} worker(s): {r['wall_s']:.2f} s ({stages}); "
            f"{r['candidates']} edges, {r['components_rounds']} rounds"
        )
    print(f"speed-up of 2 workers over 1: {results['speedup_2_workers']:.2f}x")
    for sh in shuffles:
        print(
            f"bucket shuffle alone, {sh['workers']} worker(s): {sh['rows']} rows in "
            f"{sh['seconds']:.2f} s, {sh['rows_per_s']:.0f} rows/s ({sh['mb_per_s']:.1f} MB/s)"
        )
    same = all(
        r["clusters"] == lr.summary["clusters"]
        and r["documents_removed"] == lr.summary["documents_removed"]
        for r in runs
    )
    print(f"same clusters and removals as the local engine: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

"""datatrove's MinHash deduplication on a JSON Lines corpus, up to its cluster table.

    PYTHON_WITH_DATATROVE bench/dedup_datatrove.py CORPUS.jsonl LABELS.npy WORK_DIR

Runs datatrove's stages 1 to 3 (signatures, buckets, clusters) with one task
each, 8 buckets of 16 hashes (the banding the other pipelines use), 5-word
shingles and 64-bit hashes, and writes each document's cluster label (the
first document of its cluster) to LABELS.npy. datatrove has no confirmation
step: every bucket collision joins a cluster. Run it with an interpreter that
has datatrove installed (it is not a dependency of this project).
"""

from __future__ import annotations

import json
import os
import shutil
import struct
import sys
import time

import numpy as np


def main() -> None:
    corpus, labels_path, work = sys.argv[1:4]
    from datatrove.executor import LocalPipelineExecutor
    from datatrove.pipeline.dedup.minhash import (
        MinhashConfig,
        MinhashDedupBuckets,
        MinhashDedupCluster,
        MinhashDedupSignature,
    )
    from datatrove.pipeline.readers import JsonlReader
    from datatrove.utils.hashing import HashConfig

    shutil.rmtree(work, ignore_errors=True)
    config = MinhashConfig(
        hash_config=HashConfig(precision=64), n_grams=5, num_buckets=8, hashes_per_bucket=16
    )
    reader = JsonlReader(
        os.path.dirname(os.path.abspath(corpus)),
        glob_pattern=os.path.basename(corpus),
        text_key="text",
        id_key="id",
    )
    times = {}
    stages = [
        ("signatures", [reader, MinhashDedupSignature(f"{work}/sigs", config=config)], 1),
        (
            "buckets",
            [MinhashDedupBuckets(f"{work}/sigs", f"{work}/buckets", config=config)],
            config.num_buckets,
        ),
        (
            "cluster",
            [
                MinhashDedupCluster(
                    f"{work}/buckets", f"{work}/ids", config=config, save_cluster_id=True
                )
            ],
            1,
        ),
    ]
    start = time.perf_counter()
    for name, pipeline, tasks in stages:
        t = time.perf_counter()
        LocalPipelineExecutor(
            pipeline=pipeline, tasks=tasks, workers=1, logging_dir=f"{work}/logs/{name}"
        ).run()
        times[name] = time.perf_counter() - t
    times["total"] = time.perf_counter() - start

    with open(corpus, "rb") as f:
        n = sum(1 for _ in f)
    labels = np.arange(n, dtype=np.int64)
    path = f"{work}/ids/000000.clusters"
    first: dict[int, int] = {}
    if os.path.exists(path):
        data = open(path, "rb").read()
        pairs = struct.unpack(f"<{len(data) // 4}I", data)
        members = list(zip(pairs[0::2], pairs[1::2], strict=False))
        for doc, cluster in members:
            first[cluster] = min(first.get(cluster, doc), doc)
        for doc, cluster in members:
            labels[doc] = first[cluster]
    np.save(labels_path, labels)
    print(json.dumps({"documents": n, "clusters": len(first), "stages": times}))


if __name__ == "__main__":
    main()

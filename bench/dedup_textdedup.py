"""text-dedup's MinHash deduplication on a JSON Lines corpus.

    PYTHON_WITH_TEXT_DEDUP bench/dedup_textdedup.py CORPUS.jsonl LABELS.npy WORK_DIR

Runs text-dedup's MinHash pipeline (Hugging Face datasets underneath) with
128 permutations, 8 bands of 16 rows, 5-word shingles, threshold 0.8, no
minimum length, false-positive check on (its Jaccard confirmation), one
process, and writes each document's cluster label (the first document of its
cluster) to LABELS.npy. Run it with an interpreter that has text-dedup
installed (it is not a dependency of this project).
"""

from __future__ import annotations

import json
import os
import pickle
import shutil
import sys
import time

import numpy as np


def main() -> None:
    corpus, labels_path, work = sys.argv[1:4]
    os.environ.setdefault("HF_DATASETS_OFFLINE", "1")
    os.environ.setdefault("HF_DATASETS_CACHE", os.path.join(work, "hf-cache"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    from text_dedup.config.base import load_config_from_toml
    from text_dedup.minhash import main as run_minhash

    toml = os.path.join(work, "config.toml")
    with open(toml, "w") as f:
        f.write(f"""
[input]
input_type = "local_files"
file_type = "json"
[input.read_arguments]
path = "json"
data_files = "{os.path.abspath(corpus)}"
split = "train"
cache_dir = "{work}/hf-cache"

[algorithm]
algorithm_name = "minhash"
text_column = "text"
num_perm = 128
threshold = 0.8
bands = 8
rows = 16
ngram_size = 5
min_length = 0
check_false_positive = true
num_proc = 1
seed = 42

[output]
output_dir = "{work}/out"
save_clusters = true
keep_cluster_column = true

[debug]
enable_profiling = false
""")
    config = load_config_from_toml(toml)
    start = time.perf_counter()
    run_minhash(config)
    total = time.perf_counter() - start

    with open(corpus, "rb") as f:
        n = sum(1 for _ in f)
    with open(os.path.join(work, "out", "clusters.pickle"), "rb") as f:
        clusters = pickle.load(f)
    roots: dict[int, list[int]] = {}
    for doc, root in clusters.items():
        roots.setdefault(int(root), []).append(int(doc))
    labels = np.arange(n, dtype=np.int64)
    for members in roots.values():
        labels[members] = min(members)
    np.save(labels_path, labels)
    print(json.dumps({"documents": n, "stages": {"total": total}}))


if __name__ == "__main__":
    main()

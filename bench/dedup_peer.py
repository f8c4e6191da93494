"""The deduplication pipeline a user writes today: Python shingling + a MinHash library.

    python bench/dedup_peer.py rensa|datasketch CORPUS.jsonl LABELS.npy [--limit N] [--bands 8]

Reads JSON Lines (``text`` field), shingles each document with the same
5-word shingling the tool uses (velmora_dedup.text.tokens, pure Python),
builds a MinHash per document (128 permutations), inserts it into the
library's LSH index (``--bands`` bands cutting all 128 values; default 8
bands x 16 rows, the weighted-error optimum for 0.8 among bandings that cut
all 128 values, as a user would pick it: rensa has no default of its own),
queries every document, confirms candidates by the library's Jaccard
estimate at 0.8, and joins confirmed pairs with a union-find. Writes the
cluster label of each document (its cluster's first document) to LABELS.npy
and prints a JSON line of stage timings and the banding used.
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np

from velmora_dedup.decide.pipeline import cluster_labels
from velmora_dedup.text import shingles

NUM_PERM, BANDS, THRESHOLD = 128, 8, 0.8


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description="Python shingling + a MinHash library, end to end")
    p.add_argument("library", choices=["rensa", "datasketch"])
    p.add_argument("path", help="JSON Lines corpus with a text field")
    p.add_argument("labels_path", help="where to write the cluster label of each document")
    p.add_argument("--limit", type=int, default=None, help="read only the first N documents")
    p.add_argument(
        "--bands",
        type=int,
        default=BANDS,
        help=f"LSH bands, a divisor of {NUM_PERM} (default {BANDS}: {BANDS} x {NUM_PERM // BANDS})",
    )
    a = p.parse_args()
    if a.bands < 1 or NUM_PERM % a.bands:
        p.error(f"--bands must divide {NUM_PERM}, not {a.bands}")
    return a


def main() -> None:
    a = parse_args()
    library, path, labels_path, limit, bands = a.library, a.path, a.labels_path, a.limit, a.bands
    times = {}
    start = time.perf_counter()
    if library == "rensa":
        from rensa import RMinHash, RMinHashLSH

        lsh = RMinHashLSH(threshold=THRESHOLD, num_perm=NUM_PERM, num_bands=bands)

        def sketch(tokens):
            m = RMinHash(num_perm=NUM_PERM, seed=42)
            m.update(tokens)
            return m

        def insert(i, m):
            lsh.insert(i, m)

        def query(m):
            return lsh.query(m)
    else:
        from datasketch import MinHash, MinHashLSH

        lsh = MinHashLSH(num_perm=NUM_PERM, params=(bands, NUM_PERM // bands))

        def sketch(tokens):
            m = MinHash(num_perm=NUM_PERM, seed=42)
            m.update_batch([t.encode() for t in tokens])
            return m

        def insert(i, m):
            lsh.insert(i, m)

        def query(m):
            return lsh.query(m)

    hashes = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f):
            if limit is not None and n >= limit:
                break
            hashes.append(sketch(shingles(json.loads(line)["text"], 5, "word")))
    times["read + sketch"] = time.perf_counter() - start
    t = time.perf_counter()
    for i, m in enumerate(hashes):
        insert(i, m)
    times["index"] = time.perf_counter() - t
    t = time.perf_counter()
    a, b = [], []
    candidates = 0
    for i, m in enumerate(hashes):
        for j in query(m):
            if j < i:
                candidates += 1
                if m.jaccard(hashes[j]) >= THRESHOLD:
                    a.append(j)
                    b.append(i)
    times["candidates + confirm"] = time.perf_counter() - t
    t = time.perf_counter()
    labels = cluster_labels(len(hashes), np.array(a, dtype=np.int64), np.array(b, dtype=np.int64))
    times["cluster"] = time.perf_counter() - t
    np.save(labels_path, labels)
    times["total"] = time.perf_counter() - start
    print(
        json.dumps(
            {
                "documents": len(hashes),
                "candidates": candidates,
                "confirmed_pairs": len(a),
                "bands": bands,
                "rows": NUM_PERM // bands,
                "stages": times,
            }
        )
    )


if __name__ == "__main__":
    main()

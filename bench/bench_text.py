"""Documents to sketches: the native text path against Python shingling plus sketchers.

    python bench/bench_text.py [--quick] [--json PATH]

Corpora: the demo's license texts, the Python sources of this machine's
interpreters, and a generated corpus of ASCII text from their words. For each:

- velmora_dedup.sketch_texts (5-word shingles, t = 128) from a list of str on
  one and on two threads, from two Python threads at once (one worker each;
  twice the bytes), and from a pyarrow large_string array;
- the pure-Python reference shingling + FastSimilaritySketch.batch,
  the same shingling + rensa's RMinHash, and + datasketch's MinHash, each on
  a sample of the corpus (they are 20x to 1000x slower); the native path is
  timed on the same sample for the ratios;
- where the native time goes: reading the bytes once, decoding and
  classifying (word_counts), normalising and hashing (sketch size 1), and the
  full t = 128 sketch.

MB/s is UTF-8 megabytes (10^6 bytes) per wall-clock second; "per core" divides
by the process's CPU seconds instead, which stays meaningful on a machine that
other jobs are loading. Results go to bench/results/text.json.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import sys
import threading
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS workers spin on the other core

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

import Velmora  # noqa: E402
from velmora_dedup import sketch_texts, word_counts  # noqa: E402
from velmora_dedup.text import shingles
from velmora_dedup.text.tokens import shingle_hashes  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import machine, table  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results" / "text.json"
SIZE, SEED, NGRAM = 128, 42, 5


# ---- corpora ------------------------------------------------------------------


def read_texts(paths, limit_bytes):
    """UTF-8 files without NUL bytes, in a stable order, up to limit_bytes."""
    texts, total = [], 0
    for path in paths:
        try:
            data = Path(path).read_bytes()
            if b"\0" in data:
                continue
            text = data.decode("utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        texts.append(text)
        total += len(data)
        if total >= limit_bytes:
            break
    return texts


def demo_corpus(limit):
    paths = sorted(glob.glob("/usr/share/common-licenses/*")) + sorted(
        glob.glob("/usr/share/doc/*/copyright")
    )
    return read_texts([p for p in paths if os.path.isfile(p)], limit)


def python_sources(limit):
    roots = sorted(
        set(
            glob.glob("/root/.pyenv/versions/*/lib/python3*")
            + glob.glob("/usr/lib/python3*")
            + glob.glob("/usr/local/lib/python3*")
        )
    )
    paths = []
    for root in roots:
        paths += sorted(glob.glob(os.path.join(root, "**", "*.py"), recursive=True))
    return read_texts(paths, limit)


def generated_corpus(vocabulary_texts, total_bytes, seed=1):
    """ASCII documents of Zipf-distributed words taken from real text, 300 B to 30 kB each."""
    words = sorted({w for t in vocabulary_texts for w in t.split() if w.isascii() and len(w) <= 20})
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(words))[:50_000]
    words = np.array([words[i] for i in order], dtype=object)
    weights = 1.0 / np.arange(1, len(words) + 1)
    weights /= weights.sum()
    texts, total = [], 0
    while total < total_bytes:
        n = int(np.clip(rng.lognormal(6.0, 1.0), 50, 5000))
        doc = rng.choice(words, size=n, p=weights)
        lines = [" ".join(doc[i : i + 12]) for i in range(0, n, 12)]
        text = "\n".join(lines)
        texts.append(text)
        total += len(text)
    return texts


# ---- timing -------------------------------------------------------------------


def timed(fn, repeats):
    """Best wall seconds and the CPU seconds of that run."""
    best = None
    for _ in range(repeats):
        c0, w0 = time.process_time(), time.perf_counter()
        fn()
        wall, cpu = time.perf_counter() - w0, time.process_time() - c0
        if best is None or wall < best[0]:
            best = (wall, cpu)
    return best


def sample_of(texts, limit):
    out, total = [], 0
    for t in texts:
        out.append(t)
        total += len(t.encode("utf-8"))
        if total >= limit:
            break
    return out


def nbytes(texts):
    return sum(len(t.encode("utf-8")) for t in texts)


def two_callers(texts):
    """Two Python threads sketching the corpus at once, one worker each."""
    threads = [
        threading.Thread(target=sketch_texts, args=(texts,), kwargs={"num_threads": 1})
        for _ in range(2)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def reference_path(texts):
    # The pure-Python reference: shingles hashed by the xxhash package, sketched prehashed.
    sets = [shingle_hashes(t, seed=SEED, ngram=NGRAM) for t in texts]
    sets = [s for s in sets if len(s)]
    Velmora.FastSimilaritySketch(SIZE, SEED).batch(sets, prehashed=True, num_threads=1)


def rensa_path(texts):
    from rensa import RMinHash

    for t in texts:
        m = RMinHash(num_perm=SIZE, seed=SEED)
        m.update(shingles(t, NGRAM))
        m.digest()


def datasketch_path(texts):
    from datasketch import MinHash

    for t in texts:
        m = MinHash(num_perm=SIZE, seed=SEED)
        m.update_batch([s.encode("utf-8") for s in shingles(t, NGRAM)])


def bench_corpus(name, texts, sample_bytes, ds_bytes, repeats):
    size = nbytes(texts)
    docs = len(texts)
    row = {"corpus": name, "documents": docs, "megabytes": size / 1e6}
    print(f"-- {name}: {docs} documents, {size / 1e6:.1f} MB", flush=True)

    def rate(key, fn, n_bytes, n_docs, reps=repeats):
        wall, cpu = timed(fn, reps)
        row[key] = {
            "seconds": wall,
            "cpu_seconds": cpu,
            "mb_per_s": n_bytes / 1e6 / wall,
            "mb_per_cpu_s": n_bytes / 1e6 / cpu,
            "docs_per_s": n_docs / wall,
            "docs_per_cpu_s": n_docs / cpu,
        }
        print(
            f"   {key:<22} {n_bytes / 1e6 / wall:8.1f} MB/s  {n_bytes / 1e6 / cpu:8.1f} MB/cpu-s  "
            f"{n_docs / wall:10.0f} docs/s",
            flush=True,
        )

    rate("native_1", lambda: sketch_texts(texts, num_threads=1), size, docs)
    rate("native_2", lambda: sketch_texts(texts, num_threads=2), size, docs)
    rate("two_callers", lambda: two_callers(texts), 2 * size, 2 * docs)
    arrow = pa.array(texts, type=pa.large_string())
    rate("native_arrow_1", lambda: sketch_texts(arrow, num_threads=1), size, docs)

    # Where the time goes, one thread.
    blob = "\n".join(texts).encode("utf-8")
    rate("read_once", lambda: blob.count(b"\n"), size, docs)
    rate("decode_classify", lambda: word_counts(texts, num_threads=1), size, docs)
    rate("normalise_hash", lambda: sketch_texts(texts, num_perm=1, num_threads=1), size, docs)

    sample = sample_of(texts, sample_bytes)
    s_bytes, s_docs = nbytes(sample), len(sample)
    row["sample_megabytes"] = s_bytes / 1e6
    rate("native_1_sample", lambda: sketch_texts(sample, num_threads=1), s_bytes, s_docs)
    rate("reference", lambda: reference_path(sample), s_bytes, s_docs, 1)
    rate("rensa", lambda: rensa_path(sample), s_bytes, s_docs, 1)
    small = sample_of(texts, ds_bytes)
    row["datasketch_sample_megabytes"] = nbytes(small) / 1e6
    rate(
        "native_1_ds_sample", lambda: sketch_texts(small, num_threads=1), nbytes(small), len(small)
    )
    rate("datasketch", lambda: datasketch_path(small), nbytes(small), len(small), 1)
    return row


def report(rows):
    lines = [f"Machine: {machine()}", ""]
    head = [
        "corpus",
        "MB",
        "docs",
        "native 1 thread MB/s (per core)",
        "2 threads MB/s (per core)",
        "2 callers MB/s (per core)",
        "docs/s per core",
        "vs reference",
        "vs rensa",
        "vs datasketch",
    ]
    body = []
    for r in rows:
        n1, n2 = r["native_1"], r["native_2"]
        body.append(
            [
                r["corpus"],
                f"{r['megabytes']:.1f}",
                r["documents"],
                f"{n1['mb_per_s']:.0f} ({n1['mb_per_cpu_s']:.0f})",
                f"{n2['mb_per_s']:.0f} ({n2['mb_per_cpu_s']:.0f})",
                f"{r['two_callers']['mb_per_s']:.0f} ({r['two_callers']['mb_per_cpu_s']:.0f})",
                f"{n1['docs_per_cpu_s']:.0f}",
                f"{r['native_1_sample']['mb_per_cpu_s'] / r['reference']['mb_per_cpu_s']:.0f}x",
                f"{r['native_1_sample']['mb_per_cpu_s'] / r['rensa']['mb_per_cpu_s']:.0f}x",
                f"{r['native_1_ds_sample']['mb_per_cpu_s'] / r['datasketch']['mb_per_cpu_s']:.0f}x",
            ]
        )
    lines.append(table(head, body))
    lines.append("")
    head = [
        "corpus",
        "read once",
        "decode + classify",
        "+ normalise + hash (t = 1)",
        "+ sketch (t = 128)",
        "reference",
        "rensa",
        "datasketch",
    ]
    body = []
    for r in rows:
        body.append(
            [r["corpus"]]
            + [
                f"{r[k]['mb_per_cpu_s']:.0f}"
                for k in (
                    "read_once",
                    "decode_classify",
                    "normalise_hash",
                    "native_1",
                    "reference",
                    "rensa",
                    "datasketch",
                )
            ]
        )
    lines.append("MB per CPU second, one thread:")
    lines.append("")
    lines.append(table(head, body))
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small corpora, for a smoke run")
    parser.add_argument("--json", type=Path, default=RESULTS, help=f"results file ({RESULTS})")
    args = parser.parse_args(argv)
    scale = 0.05 if args.quick else 1.0
    repeats = 1 if args.quick else 3
    sample, ds = int(5e6 * scale), int(1e6 * scale)

    py = python_sources(int(100e6 * scale))
    vocabulary = py[:2000]
    rows = [
        bench_corpus("demo (license texts)", demo_corpus(int(1e9)), sample, ds, repeats),
        bench_corpus("Python sources", py, sample, ds, repeats),
    ]
    del py
    rows.append(
        bench_corpus(
            "generated ASCII", generated_corpus(vocabulary, int(200e6 * scale)), sample, ds, repeats
        )
    )
    text = report(rows)
    print()
    print(text)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(
        json.dumps({"machine": machine(), "loadavg": os.getloadavg(), "rows": rows}, indent=1)
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())

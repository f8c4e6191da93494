"""Throughput of the two passes besides deduplication: ``velmora-dedup lines`` and
``velmora-dedup decontaminate``.

Corpora:
- the million-document JSON Lines corpus of bench/dedup_corpus.py
  (/tmp/bcorp/1000000/corpus.jsonl, or --corpus), when present;
- this machine's documentation: every HTML page and copyright file under
  /usr/share/doc, one document each, where navigation, licence and boilerplate
  lines repeat from package to package.

For each: the lines pass (both passes, MB/s of input text), and decontamination
against 10,000 reference items (passages of 20 to 60 words sampled from the
corpus itself, every other one with a word changed), compared on a slice of the
corpus with a plain Python version (a dict from n-gram string to the items
holding it, a set of n-grams per document), whose pairs must be the same.

Run once, not in a loop (the machine may be shared):
    .venv/bin/python bench/bench_passes.py [--corpus PATH] [--limit N]
Writes bench/results/passes.json.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import random
import re
import sys
import tempfile
import time
from pathlib import Path

import pyarrow.parquet as pq

from velmora_dedup import _native
from velmora_dedup.io import ReadOptions
from velmora_dedup.passes import decontaminate, lines
from velmora_dedup.passes.common import utf8_batch

RESULTS = Path(__file__).resolve().parent / "results"
DEFAULT_CORPUS = "/tmp/bcorp/1000000/corpus.jsonl"
_WORD = re.compile(r"[^\W_]+")


def machine() -> dict:
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"cpu": model, "cores": os.cpu_count(), "load_before": os.getloadavg()}


def doc_corpus(path: Path) -> int:
    """/usr/share/doc's HTML pages and copyright files as one JSON Lines file."""
    files = sorted(glob.glob("/usr/share/doc/**/*.html", recursive=True))
    files += sorted(glob.glob("/usr/share/doc/*/copyright"))
    n = 0
    with open(path, "w", encoding="utf-8") as out:
        for name in files:
            try:
                text = Path(name).read_text(encoding="utf-8")
            except (OSError, UnicodeDecodeError):
                continue
            out.write(json.dumps({"id": name, "text": text}, ensure_ascii=False) + "\n")
            n += 1
    return n


def head(src: str, dst: Path, limit: int) -> None:
    with open(src, "rb") as f, open(dst, "wb") as out:
        for i, line in enumerate(f):
            if i >= limit:
                break
            out.write(line)


def texts_of(path: Path) -> list[str]:
    with open(path, encoding="utf-8") as f:
        return [json.loads(line)["text"] for line in f]


def sample_items(texts: list[str], count: int, seed: int = 1) -> list[str]:
    rng = random.Random(seed)
    items = []
    while len(items) < count:
        words = rng.choice(texts).split()
        if len(words) < 20:
            continue
        k = rng.randrange(20, min(60, len(words)) + 1)
        start = rng.randrange(0, len(words) - k + 1)
        passage = words[start : start + k]
        if len(items) % 2:
            passage[rng.randrange(k)] = "zzzchanged"
        items.append(" ".join(passage))
    return items


def python_decontaminate(texts, items, n, min_overlap):
    """The plain version: n-gram strings in a dict and sets."""

    def grams(text, k):
        w = _WORD.findall(text.lower())
        return {" ".join(w[i : i + k]) for i in range(len(w) - k + 1)}

    index: dict[str, list[int]] = {}
    totals = []
    lengths = set()
    for r, item in enumerate(items):
        k = min(len(_WORD.findall(item.lower())), n)
        g = grams(item, k) if k else set()
        totals.append(len(g))
        if k and k < n:
            lengths.add(k)
        for s in g:
            index.setdefault(s, []).append(r)
    pairs = []
    for d, text in enumerate(texts):
        found: dict[int, int] = {}
        doc = grams(text, n)
        for k in lengths:
            doc |= grams(text, k)
        for s in doc:
            for r in index.get(s, ()):
                found[r] = found.get(r, 0) + 1
        for r in sorted(found):
            if found[r] / totals[r] >= min_overlap:
                pairs.append((d, r, found[r]))
    return pairs


def bench_corpus(name: str, path: Path, work: Path, min_docs: int, slice_docs: int) -> dict:
    size = path.stat().st_size
    out: dict = {"corpus": name, "bytes": size}
    t = time.perf_counter()
    s = lines.run([str(path)], str(work / f"{name}-lines"), lines.LinesOptions(min_docs=min_docs))
    out["lines"] = {
        "seconds": round(time.perf_counter() - t, 2),
        "documents": s["documents"],
        "min_docs": min_docs,
        "distinct_lines": s["distinct_lines"],
        "boilerplate_lines": s["boilerplate_lines"],
        "lines_removed": s["lines_removed"],
        "documents_dropped": s["documents_dropped"],
        "count_mb_per_s": s["stages"]["count"].get("mb_per_s"),
        "write_mb_per_s": s["stages"]["write"].get("mb_per_s"),
        "mb_per_s": s["mb_per_s"],
    }
    print(name, "lines", out["lines"], file=sys.stderr)

    # Decontamination against 10,000 passages of the corpus's own first slice.
    part = work / f"{name}-slice.jsonl"
    head(str(path), part, slice_docs)
    texts = texts_of(part)
    items = sample_items(texts, 10_000)
    ref = work / f"{name}-ref.jsonl"
    with open(ref, "w", encoding="utf-8") as f:
        for i, item in enumerate(items):
            f.write(json.dumps({"qid": f"q{i}", "text": item}) + "\n")
    options = decontaminate.DecontaminateOptions(ngram=13, min_overlap=0.5)
    ref_read = ReadOptions(id_field="qid")
    runs = {}
    for label, corpus in (("full", path), ("slice", part)):
        t = time.perf_counter()
        s = decontaminate.run(
            [str(corpus)], [str(ref)], str(work / f"{name}-decon-{label}"), options, None, ref_read
        )
        runs[label] = (s, time.perf_counter() - t)
    s, seconds = runs["full"]
    out["decontaminate"] = {
        "seconds": round(seconds, 2),
        "reference_items": s["reference_items"],
        "reference_ngrams": s["reference_ngrams"],
        "contaminated_documents": s["contaminated_documents"],
        "scan_mb_per_s": s["mb_per_s"],
        "reference_seconds": s["stages"]["reference"]["seconds"],
    }
    sliced, _ = runs["slice"]
    slice_bytes = sliced["bytes_in"]
    t = time.perf_counter()
    pairs = python_decontaminate(texts, items, 13, 0.5)
    py_seconds = time.perf_counter() - t
    # The native index on the same texts in memory, as the Python version has them
    # (the command's own time above includes reading and parsing the files).
    t = time.perf_counter()
    index = _native.ReferenceIndex(13)
    index.add(*utf8_batch(items))
    doc, item, matched = index.match(*utf8_batch(texts), 0.5)
    core_seconds = time.perf_counter() - t
    core_pairs = sorted(zip(doc.tolist(), item.tolist(), matched.tolist(), strict=True))
    table = pq.read_table(work / f"{name}-decon-slice" / "contamination.parquet").to_pylist()
    # default corpus ids are file:line; the reference's are its qid field
    native_pairs = sorted(
        (int(r["id"].rsplit(":", 1)[1]) - 1, int(r["reference_id"][1:]), r["matched"])
        for r in table
    )
    native_seconds = sliced["stages"]["reference"]["seconds"] + sliced["stages"]["scan"]["seconds"]
    out["decontaminate_vs_python"] = {
        "slice_documents": len(texts),
        "slice_mb": round(slice_bytes / 1e6, 2),
        "native_seconds": round(native_seconds, 3),
        "python_seconds": round(py_seconds, 3),
        "native_mb_per_s": round(slice_bytes / 1e6 / native_seconds, 2),
        "python_mb_per_s": round(slice_bytes / 1e6 / py_seconds, 2),
        "speedup": round(py_seconds / native_seconds, 1),
        "native_in_memory_seconds": round(core_seconds, 3),
        "native_in_memory_mb_per_s": round(slice_bytes / 1e6 / core_seconds, 2),
        "speedup_in_memory": round(py_seconds / core_seconds, 1),
        "same_pairs": native_pairs == sorted(pairs) == core_pairs,
        "pairs": len(pairs),
    }
    print(
        name, "decontaminate", out["decontaminate"], out["decontaminate_vs_python"], file=sys.stderr
    )
    return out


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpus", default=DEFAULT_CORPUS)
    p.add_argument("--limit", type=int, default=0, help="first N documents of --corpus only")
    p.add_argument("--slice", type=int, default=20_000, help="documents compared with Python")
    args = p.parse_args()
    results = {"machine": machine(), "corpora": []}
    with tempfile.TemporaryDirectory(prefix="bench-passes-") as tmp:
        work = Path(tmp)
        docs = work / "usr-share-doc.jsonl"
        doc_corpus(docs)
        results["corpora"].append(bench_corpus("usr-share-doc", docs, work, 10, args.slice))
        if os.path.exists(args.corpus):
            corpus = Path(args.corpus)
            if args.limit:
                corpus = work / "corpus-head.jsonl"
                head(args.corpus, corpus, args.limit)
            results["corpora"].append(bench_corpus("million", corpus, work, 10, args.slice))
    results["machine"]["load_after"] = os.getloadavg()
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "passes.json").write_text(json.dumps(results, indent=2) + "\n")
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()

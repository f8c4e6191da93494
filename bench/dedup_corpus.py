"""A large corpus of real text lines with planted near-duplicate clusters.

    python bench/dedup_corpus.py OUT_DIR [--docs 1000000] [--seed 1]

Lines of real text are gathered from this machine (the Python sources of the
installed interpreters, /usr/share/doc and the license texts), and every base
document is a random run of such lines (50 to 150 words). A fraction of the
documents are near copies of a base document: each word is substituted,
deleted or followed by an inserted word at set rates, so every planted
cluster is known. Writes ``corpus.jsonl`` (``id``, ``text``), ``corpus.parquet``
(same columns), ``truth.npy`` (the planted cluster of each document: the
number of its base document) and ``corpus.json`` (the parameters).
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

SOURCES = [
    *sorted(Path("/root/.pyenv/versions").glob("*/lib/python3*")),
    Path("/usr/lib/python3"),
    Path("/usr/share/doc"),
    Path("/usr/share/common-licenses"),
]


def real_lines(limit: int = 3_000_000) -> list[str]:
    """Distinct lines of four or more words from text files on this machine."""
    seen: dict[str, None] = {}
    for root in SOURCES:
        if not root.exists():
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                if (
                    not name.endswith((".py", ".txt", ".rst", ".md", "copyright", ".gz"))
                    and "." in name
                ):
                    continue
                path = os.path.join(dirpath, name)
                try:
                    raw = (
                        gzip.open(path).read() if name.endswith(".gz") else open(path, "rb").read()
                    )
                    text = raw.decode("utf-8")
                except (OSError, UnicodeDecodeError, EOFError):
                    continue
                for line in text.splitlines():
                    line = " ".join(line.split())
                    if len(line.split()) >= 4:
                        seen.setdefault(line, None)
                if len(seen) >= limit:
                    return list(seen)
    return list(seen)


def mutate(
    words: list[str],
    rng: np.random.Generator,
    vocab: list[str],
    sub: float,
    ins: float,
    dele: float,
) -> list[str]:
    """A near copy: each word substituted, deleted, or followed by a new word at the given rates."""
    out = []
    draws = rng.random((len(words), 3))
    for w, (a, b, c) in zip(words, draws, strict=False):
        if b < dele:
            continue
        out.append(vocab[rng.integers(len(vocab))] if a < sub else w)
        if c < ins:
            out.append(vocab[rng.integers(len(vocab))])
    return out


def generate(
    out: Path, docs: int, seed: int, dup_fraction: float, sub: float, ins: float, dele: float
) -> dict:
    start = time.perf_counter()
    lines = real_lines()
    line_words = [line.split() for line in lines]
    vocab = sorted({w for ws in line_words[:200_000] for w in ws})
    rng = np.random.default_rng(seed)
    print(
        f"{len(lines)} distinct real lines, vocabulary sample {len(vocab)} "
        f"({time.perf_counter() - start:.1f} s)",
        file=sys.stderr,
    )

    # Cluster sizes 2..5; copies are placed at random positions after their base.
    copies_wanted = int(docs * dup_fraction)
    texts: list[str | None] = [None] * docs
    truth = np.arange(docs, dtype=np.int64)
    order = rng.permutation(docs)
    slots = iter(order.tolist())
    base_words: dict[int, list[str]] = {}
    placed = 0
    while placed < copies_wanted:
        size = int(rng.integers(1, 5))
        base = next(slots)
        members = [next(slots) for _ in range(min(size, copies_wanted - placed))]
        first = min([base] + members)
        words = _document(rng, line_words)
        base_words[first] = words
        texts[first] = " ".join(words)
        for m in [base] + members:
            truth[m] = first
            if m != first:
                texts[m] = " ".join(mutate(words, rng, vocab, sub, ins, dele))
        placed += len(members)
    for i in range(docs):
        if texts[i] is None:
            texts[i] = " ".join(_document(rng, line_words))

    out.mkdir(parents=True, exist_ok=True)
    ids = [f"d{i}" for i in range(docs)]
    with open(out / "corpus.jsonl", "w", encoding="utf-8") as f:
        for doc_id, text in zip(ids, texts, strict=False):
            f.write(json.dumps({"id": doc_id, "text": text}, ensure_ascii=False) + "\n")
    pq.write_table(
        pa.table({"id": ids, "text": texts}), out / "corpus.parquet", row_group_size=65536
    )
    np.save(out / "truth.npy", truth)
    meta = {
        "documents": docs,
        "seed": seed,
        "duplicate_fraction": dup_fraction,
        "substitution_rate": sub,
        "insertion_rate": ins,
        "deletion_rate": dele,
        "planted_clusters": int(len(base_words)),
        "real_lines": len(lines),
        "jsonl_bytes": os.path.getsize(out / "corpus.jsonl"),
        "text_bytes": int(sum(len(t.encode()) for t in texts)),
    }
    (out / "corpus.json").write_text(json.dumps(meta, indent=2))
    print(
        f"wrote {docs} documents ({meta['jsonl_bytes'] / 1e6:.0f} MB JSON Lines) in "
        f"{time.perf_counter() - start:.1f} s",
        file=sys.stderr,
    )
    return meta


def _document(rng: np.random.Generator, line_words: list[list[str]]) -> list[str]:
    target = int(rng.integers(50, 151))
    words: list[str] = []
    while len(words) < target:
        words.extend(line_words[rng.integers(len(line_words))])
    return words[:target]


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out", type=Path)
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument(
        "--duplicates",
        type=float,
        default=0.2,
        help="fraction of documents that are near copies (default 0.2)",
    )
    p.add_argument("--substitute", type=float, default=0.005)
    p.add_argument("--insert", type=float, default=0.0025)
    p.add_argument("--delete", type=float, default=0.0025)
    a = p.parse_args()
    generate(a.out, a.docs, a.seed, a.duplicates, a.substitute, a.insert, a.delete)


if __name__ == "__main__":
    main()

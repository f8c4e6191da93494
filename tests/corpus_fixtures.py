"""A small corpus with known near-duplicate structure, written in each input format.

Documents are runs of words drawn from a private vocabulary, so shingles are
shared only where the construction shares them:

- A, B, C: a chain. B is A shifted by 25 words, C is B shifted by 25 words.
  With 200 words and 5-word shingles, J(A, B) = J(B, C) = 171/221 = 0.77 and
  J(A, C) = 146/246 = 0.59: at threshold 0.68 A and C are no pair. Removal by
  representative removes B for A and keeps C, unlike A; connected components
  join all three through B and keep only A.
- D, E, F: E is an exact copy of D, F is D with three words replaced
  (J = 181/211 = 0.86).
- G: unrelated.
- "short": three words, too short for --min-words 10.
- "empty": no word at all, too short whatever --min-words says.
"""

from __future__ import annotations

import gzip
import json
import random
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

THRESHOLD = 0.68
NAMES = ["A", "B", "C", "D", "E", "F", "G", "short", "empty"]
CLUSTERS_BY_MODE = {
    "representative": [{"A", "B"}, {"D", "E", "F"}],
    "connected": [{"A", "B", "C"}, {"D", "E", "F"}],
}
KEPT_BY_MODE = {
    "representative": {"A", "C", "D", "G", "short", "empty"},
    "connected": {"A", "D", "G", "short", "empty"},
}
# the default answer
CLUSTERS = CLUSTERS_BY_MODE["representative"]
KEPT = KEPT_BY_MODE["representative"]


def _words(rng: random.Random, n: int) -> list[str]:
    return [f"w{rng.randrange(10**6)}" for _ in range(n)]


def texts() -> dict[str, str]:
    rng = random.Random(20261214)
    base = _words(rng, 250)
    d = _words(rng, 200)
    f = list(d)
    for i in (40, 100, 160):
        f[i] = "replaced"
    return {
        "A": " ".join(base[0:200]),
        "B": " ".join(base[25:225]),
        "C": " ".join(base[50:250]),
        "D": " ".join(d),
        "E": " ".join(d),
        "F": " ".join(f),
        "G": " ".join(_words(rng, 200)),
        "short": "three short words",
        "empty": "... !!! ---",
    }


def write_jsonl(path: Path, names: list[str], extra_lines: dict[int, str] | None = None) -> Path:
    """One JSON object per line, with ``id`` and ``text``; ``extra_lines`` inserts raw lines
    before the given positions (for bad records)."""
    t = texts()
    lines = [json.dumps({"id": n, "text": t[n]}) for n in names]
    for pos, raw in sorted((extra_lines or {}).items(), reverse=True):
        lines.insert(pos, raw)
    data = ("\n".join(lines) + "\n").encode()
    if path.suffix == ".gz":
        path.write_bytes(gzip.compress(data))
    else:
        path.write_bytes(data)
    return path


def write_parquet(path: Path, names: list[str], row_group_size: int = 2) -> Path:
    t = texts()
    table = pa.table({"doc": names, "body": [t[n] for n in names]})
    pq.write_table(table, path, row_group_size=row_group_size)
    return path


def write_tree(root: Path, names: list[str]) -> Path:
    t = texts()
    for i, n in enumerate(names):
        sub = root / f"part{i // 5}"  # two directories, sorted order = input order
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"{i:02d}-{n}.txt").write_text(t[n])
    return root


# The parameters of the small saved indexes the index and save tests build by hand.
INDEX_PARAMS = {
    "size": 16,
    "seed": 7,
    "shingle": "word",
    "ngram": 5,
    "bands": 4,
    "rows": 4,
    "threshold": 0.8,
    "min_words": 0,
}

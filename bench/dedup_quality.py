"""How good a velmora-dedup run's removals are, against the exact Jaccard of every similar pair.

    python bench/dedup_quality.py CORPUS OUTPUT_DIR [--threshold 0.8] [--ngram 5] [--shingle word]

CORPUS is the run's input: one JSON Lines file (``text`` field; documents are
matched to the run's ``clusters.parquet`` by line number) or a directory of
text files (matched by path). OUTPUT_DIR is the run's ``--output-dir``. The
threshold, n-gram size and shingle mode default to those in the run's
``summary.json`` (else 0.8, 5, word). Prints one JSON object and, on stderr, a
short line:

- ``missed_share``: among the true pairs (exact Jaccard of the shingle sets
  made by ``velmora_dedup.text.tokens`` at least threshold + 0.05), the
  share whose two documents were both kept;
- ``noise_floor``: the share of those pairs that a ``num_perm``-slot sketch
  estimate would put below the threshold anyway, the mean over the true pairs
  of P(Binomial(num_perm, J) < threshold * num_perm), summed exactly term by
  term with ``math.comb`` (SciPy is not a dependency of the package);
- ``false_removal_share``: among removed documents, the share whose exact
  Jaccard with the kept document named in ``duplicate_of`` is below
  threshold - 0.1 (without that column: the kept document of its cluster);
- counts: true pairs, documents removed, false removals, the largest cluster.

Finding the true pairs without comparing all pairs: exact prefix filtering
(the AllPairs join). Every shingle gets a global rank, rarest first, and a set
x indexes only its ``|x| - ceil(t |x|) + 1`` lowest-ranked shingles, t =
threshold + 0.05. If J(x, y) >= t then |x & y| >= t |x| and >= t |y|, so the
two prefixes share a shingle: every pair at or above t is a candidate with
probability exactly 1 (no sketch, so no miss by chance). Rare shingles first
keeps the shared prefix entries, and so the candidates, few: on the generated
1,000,000-document corpus, 390,802 candidates for 282,383 true pairs.
Candidates whose sizes alone rule out t are dropped, and the exact Jaccard of
the rest is computed from their rank arrays. Shingles are told apart by a
64-bit hash (Python's ``hash`` of the string, in one process and its forked
workers): a collision, under 1e-3 likely over 10^8 distinct shingles, could
only merge two shingles. All of it is NumPy over flat arrays, at most about 28
bytes per shingle occurrence at once (3.4 GB peak, 4 minutes on 2 busy cores,
for the 121 million of the generated 1,000,000-document corpus, most of it the
pure-Python shingling; ``--workers``).
"""

from __future__ import annotations

import argparse
import json
import logging
import math
import multiprocessing
import os
import sys
import time
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

from velmora_dedup.text import shingles

log = logging.getLogger("dedup_quality")

# Thresholds from sums like 0.8 + 0.05 are rounded, or a pair at exactly 17/20 would
# miss 0.8500000000000001.
MISS_MARGIN, FALSE_MARGIN = 0.05, 0.1
# Pairs whose token lists are merged and sorted at once when computing exact Jaccard.
_CHUNK_TOKENS = 20_000_000


@dataclass
class Corpus:
    """Each document's shingle set as ascending global ranks, in CSR form."""

    keys: list  # the key a run's clusters.parquet row is matched by (line or path)
    offsets: np.ndarray  # int64, len n + 1
    ranks: np.ndarray  # int32, each document's ranks in ascending order
    seconds: dict = field(default_factory=dict)

    @property
    def sizes(self) -> np.ndarray:
        return np.diff(self.offsets)


@dataclass
class Truth:
    """The pairs (a < b, document numbers) at or above ``threshold``, and their exact overlap."""

    corpus: Corpus
    threshold: float
    ngram: int
    mode: str
    a: np.ndarray
    b: np.ndarray
    inter: np.ndarray
    union: np.ndarray
    candidates: int
    seconds: dict


def read_documents(path: Path):
    """(key, text) of each document: (line number, text) or (real path, text)."""
    if path.is_dir():
        for dirpath, dirnames, filenames in os.walk(path):
            dirnames.sort()
            for name in sorted(filenames):
                full = os.path.join(dirpath, name)
                try:
                    text = Path(full).read_bytes().decode("utf-8")
                except (OSError, UnicodeDecodeError):
                    continue  # the tool counts these as bad input and skips them too
                yield os.path.realpath(full), text
        return
    with open(path, encoding="utf-8") as f:
        for line_no, line in enumerate(f, start=1):
            if not line.strip():
                continue
            try:
                yield line_no, json.loads(line)["text"]
            except (ValueError, KeyError, TypeError):
                continue


def _hash_batch(job: tuple[list, int, str]) -> tuple[list, list[int], np.ndarray]:
    """Shingle and hash one batch of (key, text); runs in a worker process."""
    batch, ngram, mode = job
    keys, sizes, hashes = [], [], []
    for key, text in batch:
        grams = shingles(text, ngram, mode)
        keys.append(key)
        sizes.append(len(grams))
        hashes.extend(map(hash, grams))
    return keys, sizes, np.array(hashes, dtype=np.int64)


def _batches(path: Path, ngram: int, mode: str, size: int = 5_000):
    batch = []
    for item in read_documents(path):
        batch.append(item)
        if len(batch) == size:
            yield batch, ngram, mode
            batch = []
    if batch:
        yield batch, ngram, mode


def _windowed(pool, jobs, window: int):
    """The results of ``_hash_batch`` over ``jobs`` in order, at most ``window`` in flight."""
    pending: deque = deque()
    for job in jobs:
        pending.append(pool.apply_async(_hash_batch, (job,)))
        if len(pending) >= window:
            yield pending.popleft().get()
    while pending:
        yield pending.popleft().get()


def load_corpus(path: Path, ngram: int, mode: str, workers: int = 1) -> Corpus:
    """Shingle every document and rank every shingle, rarest first."""
    t0 = time.perf_counter()
    keys: list = []
    sizes: list[int] = []
    parts: list[np.ndarray] = []
    jobs = _batches(path, ngram, mode)
    if workers > 1:
        # Forked workers share this process's string-hash key, so their hashes agree
        # with each other (Python salts str hashes per interpreter start). A window of
        # batches in flight, as Pool.imap would read the whole corpus ahead into memory.
        pool = multiprocessing.get_context("fork").Pool(workers)
        results = _windowed(pool, jobs, 2 * workers)
    else:
        pool, results = None, map(_hash_batch, jobs)
    try:
        for batch_keys, batch_sizes, batch_hashes in results:
            keys.extend(batch_keys)
            sizes.extend(batch_sizes)
            parts.append(batch_hashes)
    finally:
        if pool is not None:
            pool.terminate()
            pool.join()
    hashes = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
    del parts
    t1 = time.perf_counter()
    # Rank = position in the order (frequency, hash): rare shingles first, ties fixed.
    # By hand rather than np.unique(return_inverse=True): nearly every shingle is
    # distinct, so each per-distinct array is corpus-sized too, and this order of
    # steps holds at most about 28 bytes per shingle at once.
    order = np.argsort(hashes)
    hashes = hashes[order]
    boundary = np.empty(len(hashes), dtype=bool)
    boundary[:1] = True
    np.not_equal(hashes[1:], hashes[:-1], out=boundary[1:])
    del hashes
    first = np.flatnonzero(boundary)
    del boundary
    counts = np.diff(first, append=len(order)).astype(np.int32)
    del first
    # Distinct hashes are already ascending, so a stable sort by count breaks ties by hash.
    by_count = np.argsort(counts, kind="stable")
    rank_of = np.empty(len(counts), dtype=np.int32)
    rank_of[by_count] = np.arange(len(counts), dtype=np.int32)
    del by_count
    token_rank = np.empty(len(order), dtype=np.int32)
    token_rank[order] = np.repeat(rank_of, counts)
    del order, rank_of, counts
    offsets = np.zeros(len(sizes) + 1, dtype=np.int64)
    np.cumsum(np.array(sizes, dtype=np.int64), out=offsets[1:])
    # Sort each document's ranks: one sort of (document << 32 | rank).
    key = np.repeat(np.arange(len(sizes), dtype=np.int64), sizes)
    key <<= 32
    key |= token_rank
    del token_rank
    key.sort()
    ranks = key.astype(np.int32)  # the low 32 bits: the rank, below 2**31
    del key
    t2 = time.perf_counter()
    return Corpus(keys, offsets, ranks, {"read + shingle + hash": t1 - t0, "rank + sort": t2 - t1})


def _segments(lengths: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(owner, position) of every element of consecutive segments of the given lengths."""
    owner = np.repeat(np.arange(len(lengths), dtype=np.int64), lengths)
    starts = np.cumsum(lengths) - lengths
    return owner, np.arange(int(lengths.sum()), dtype=np.int64) - starts[owner]


def overlaps(corpus: Corpus, a: np.ndarray, b: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Exact (|x & y|, |x | y|) of the documents a[i], b[i] (their shingle sets)."""
    sizes = corpus.sizes
    inter = np.zeros(len(a), dtype=np.int64)
    per_pair = sizes[a] + sizes[b]
    bounds = np.searchsorted(np.cumsum(per_pair), np.arange(0, per_pair.sum(), _CHUNK_TOKENS))
    bounds = np.unique(np.append(bounds, len(a)))
    start = 0
    for stop in bounds[bounds > 0]:
        idx = np.arange(start, stop)
        docs = np.concatenate([a[idx], b[idx]])
        pair = np.concatenate([idx, idx]) - start
        owner, pos = _segments(sizes[docs])
        tokens = corpus.ranks[corpus.offsets[docs][owner] + pos].astype(np.int64)
        # Within one document ranks are distinct, so an equal neighbour is a shared shingle.
        merged = np.sort((pair[owner] << 32) | tokens)
        same = merged[1:][merged[1:] == merged[:-1]] >> 32
        inter[start:stop] = np.bincount(same, minlength=stop - start)
        start = stop
    return inter, sizes[a] + sizes[b] - inter


def true_pairs(corpus: Corpus, threshold: float) -> Truth:
    """Every pair of documents with exact Jaccard >= ``threshold`` (prefix filtering)."""
    t0 = time.perf_counter()
    sizes = corpus.sizes
    # |x| - ceil(t |x|) + 1 lowest ranks; the 1e-9 keeps float error from shortening it.
    prefix = np.where(sizes > 0, sizes - np.ceil(threshold * sizes - 1e-9).astype(np.int64) + 1, 0)
    owner, pos = _segments(prefix)
    entries = (corpus.ranks[corpus.offsets[owner] + pos].astype(np.int64) << 32) | owner
    del owner, pos
    entries.sort()
    rank, doc = entries >> 32, entries & 0xFFFFFFFF
    del entries
    # Runs of one rank: every two documents in a run share a prefix shingle.
    starts = np.flatnonzero(np.r_[True, rank[1:] != rank[:-1]])
    lengths = np.diff(np.r_[starts, len(rank)])
    keep = lengths > 1
    starts, lengths = starts[keep], lengths[keep]
    # For each element of a run, a partner for every later element of its run.
    elem_owner, elem_pos = _segments(lengths)
    elem = starts[elem_owner] + elem_pos
    later = lengths[elem_owner] - elem_pos - 1
    left = np.repeat(elem, later)
    _, step = _segments(later)
    right = left + step + 1
    pair_keys = np.unique((doc[left] << 32) | doc[right])
    del left, right, elem_owner, elem_pos, elem, later, step, rank, doc
    a, b = pair_keys >> 32, pair_keys & 0xFFFFFFFF
    candidates = len(a)
    # A Jaccard of t needs the smaller set to hold at least t of the larger.
    small, large = np.minimum(sizes[a], sizes[b]), np.maximum(sizes[a], sizes[b])
    fits = small >= threshold * large - 1e-9
    a, b = a[fits], b[fits]
    t1 = time.perf_counter()
    inter, union = overlaps(corpus, a, b)
    hit = inter >= threshold * union - 1e-9
    t2 = time.perf_counter()
    return Truth(
        corpus,
        threshold,
        0,
        "",
        a[hit],
        b[hit],
        inter[hit],
        union[hit],
        candidates,
        {"candidates": t1 - t0, "exact Jaccard": t2 - t1},
    )


def binomial_below(n: int, p: float, bound: float) -> float:
    """P(Binomial(n, p) < bound), summed exactly term by term."""
    top = math.ceil(bound) - 1  # largest k with k < bound
    if top < 0:
        return 0.0
    if p >= 1.0:
        return 1.0 if n <= top else 0.0
    return math.fsum(math.comb(n, k) * p**k * (1 - p) ** (n - k) for k in range(min(top, n) + 1))


def compute_truth(
    corpus_path: Path, threshold: float, ngram: int, mode: str, workers: int = 1
) -> Truth:
    """The true pairs of a corpus for a run at ``threshold`` (pairs at threshold + 0.05)."""
    corpus = load_corpus(corpus_path, ngram, mode, workers)
    truth = true_pairs(corpus, round(threshold + MISS_MARGIN, 10))
    truth.ngram, truth.mode = ngram, mode
    truth.seconds = {**corpus.seconds, **truth.seconds}
    return truth


def run_settings(out_dir: Path) -> dict:
    """The threshold, n-gram size, shingle mode and sketch size a run recorded."""
    summary_path = out_dir / "summary.json"
    summary = json.loads(summary_path.read_text()) if summary_path.exists() else {}
    return {
        "threshold": summary.get("threshold", 0.8),
        "ngram": summary.get("ngram", 5),
        "mode": summary.get("shingle", "word"),
        "num_perm": summary.get("num_perm", 128),
    }


def evaluate(truth: Truth, out_dir: Path, threshold: float, num_perm: int = 128) -> dict:
    """The figures of one run's output against the true pairs."""
    corpus = truth.corpus
    table = pq.read_table(out_dir / "clusters.parquet")
    names = set(table.column_names)
    ids = table.column("id").to_pylist()
    if "line" in names and isinstance(corpus.keys[0] if corpus.keys else 0, int):
        row_keys = table.column("line").to_pylist()
    else:
        row_keys = [os.path.realpath(s) for s in table.column("source").to_pylist()]
    number = {k: i for i, k in enumerate(corpus.keys)}
    # Output row -> corpus document number (-1: not in the corpus as read here).
    doc_of_row = np.array([number.get(k, -1) for k in row_keys], dtype=np.int64)
    keep_col = table.column("keep").to_numpy(zero_copy_only=False)
    short = table.column("too_short").to_numpy(zero_copy_only=False)
    cluster = table.column("cluster").to_numpy()

    n = len(corpus.keys)
    kept = np.ones(n, dtype=bool)
    # Documents the run did not see (bad input to it) or found too short are never
    # compared by the tool: pairs with them are not its misses.
    excluded = np.ones(n, dtype=bool)
    found = doc_of_row >= 0
    kept[doc_of_row[found]] = keep_col[found]
    excluded[doc_of_row[found]] = short[found]
    sizes = corpus.sizes
    usable = ~excluded[truth.a] & ~excluded[truth.b]
    a, b = truth.a[usable], truth.b[usable]
    inter, union = truth.inter[usable], truth.union[usable]
    missed = int((kept[a] & kept[b]).sum())
    floor_of: dict[tuple[int, int], float] = {}
    bound = threshold * num_perm
    floor = 0.0
    for pair in zip(inter.tolist(), union.tolist(), strict=True):
        if pair not in floor_of:
            floor_of[pair] = binomial_below(num_perm, pair[0] / pair[1], bound)
        floor += floor_of[pair]

    # The kept document each removed one was matched to.
    removed_rows = np.flatnonzero(~keep_col)
    if "duplicate_of" in names:
        row_of_id = {v: i for i, v in enumerate(ids)}
        dup = table.column("duplicate_of").to_pylist()
        target = np.array([row_of_id.get(dup[r], -1) for r in removed_rows], dtype=np.int64)
        source_of_target = "duplicate_of"
    else:
        target = cluster[removed_rows]  # the row of the cluster's kept document
        source_of_target = "cluster"
    if "duplicate_of_saved" in names:  # matched to a saved index: no such document here
        saved = table.column("duplicate_of_saved").is_valid().to_numpy(zero_copy_only=False)
        target = np.where(saved[removed_rows], -1, target)
    checkable = (target >= 0) & (target != removed_rows)
    x, y = doc_of_row[removed_rows[checkable]], doc_of_row[target[checkable]]
    both = (x >= 0) & (y >= 0)
    x, y = x[both], y[both]
    r_inter, r_union = overlaps(corpus, x, y)
    below = round(threshold - FALSE_MARGIN, 10)
    false_removals = int((r_inter < below * np.maximum(r_union, 1) - 1e-9).sum())

    counts = np.bincount(cluster) if len(cluster) else np.zeros(1, dtype=np.int64)
    true_count = len(a)
    return {
        "output_dir": str(out_dir),
        "threshold": threshold,
        "true_pair_jaccard": round(threshold + MISS_MARGIN, 10),
        "false_removal_jaccard": below,
        "num_perm": num_perm,
        "documents": int(n),
        "documents_in_run": int(found.sum()),
        "too_short": int(short.sum()),
        "true_pairs_excluded": int(len(truth.a) - len(a)),
        "true_pairs": true_count,
        "missed_pairs": missed,
        "missed_share": missed / true_count if true_count else 0.0,
        "noise_floor": floor / true_count if true_count else 0.0,
        "noise_floor_method": "exact binomial sum with math.comb",
        "documents_removed": int(len(removed_rows)),
        "removals_checked": int(len(x)),
        "removal_target_from": source_of_target,
        "false_removals": false_removals,
        "false_removal_share": false_removals / len(x) if len(x) else 0.0,
        "largest_cluster": int(counts.max()),
        "empty_documents": int((sizes == 0).sum()),
    }


def describe(truth: Truth) -> dict:
    """How the true pairs were found, for the JSON output."""
    return {
        "method": "exact prefix filtering (AllPairs), rarest shingles first",
        "candidate_probability_at_true_jaccard": 1.0,
        "candidate_pairs": truth.candidates,
        "shingles": int(len(truth.corpus.ranks)),
        "ngram": truth.ngram,
        "shingle": truth.mode,
        "seconds": {k: round(v, 2) for k, v in truth.seconds.items()},
    }


def summary_line(r: dict) -> str:
    return (
        f"{r['true_pairs']:,} true pairs (J >= {r['true_pair_jaccard']:g}): "
        f"missed {r['missed_share']:.4f} (noise floor {r['noise_floor']:.4f}); "
        f"{r['documents_removed']:,} removed, {r['false_removals']:,} false "
        f"(J < {r['false_removal_jaccard']:g}, share {r['false_removal_share']:.4f}); "
        f"largest cluster {r['largest_cluster']:,}"
    )


def main() -> int:
    p = argparse.ArgumentParser(
        description="missed duplicates, false removals and the noise floor of a velmora-dedup run"
    )
    p.add_argument("corpus", type=Path, help="the run's input: a JSON Lines file or a directory")
    p.add_argument("output_dir", type=Path, help="the run's --output-dir")
    p.add_argument("--threshold", type=float, default=None, help="default: the run's")
    p.add_argument("--ngram", type=int, default=None, help="default: the run's, else 5")
    p.add_argument(
        "--shingle",
        choices=["word", "char", "whitespace"],
        default=None,
        help="shingle mode (default: the run's, else word)",
    )
    p.add_argument(
        "--workers",
        type=int,
        default=1,
        help="processes that shingle the corpus, the slow part (default 1)",
    )
    a = p.parse_args()
    logging.basicConfig(format="dedup_quality.py: %(message)s")
    if not (a.output_dir / "clusters.parquet").exists():
        print(f"dedup_quality.py: error: no clusters.parquet in {a.output_dir}", file=sys.stderr)
        return 2
    if not a.corpus.exists():
        print(f"dedup_quality.py: error: no such corpus: {a.corpus}", file=sys.stderr)
        return 2
    run = run_settings(a.output_dir)
    threshold = a.threshold if a.threshold is not None else run["threshold"]
    ngram = a.ngram if a.ngram is not None else run["ngram"]
    mode = a.shingle or run["mode"]
    truth = compute_truth(a.corpus, threshold, ngram, mode, max(1, a.workers))
    result = evaluate(truth, a.output_dir, threshold, run["num_perm"])
    result["truth"] = describe(truth)
    if result["documents_in_run"] < result["documents"]:
        log.warning(
            "%d corpus documents are not in the run's output",
            result["documents"] - result["documents_in_run"],
        )
    print(json.dumps(result, indent=2))
    print(summary_line(result), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

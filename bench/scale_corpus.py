"""A large corpus of short documents with planted near-duplicates, generated fast.

    python bench/scale_corpus.py OUT_DIR --docs N [--seed 1] [--dup-rate 0.1] [--shards K]
                                 [--edit-rate 0.05] [--exact-share 0.1] [--jobs 2]

For the scaling benchmark (bench/bench_scale.py): tens of millions of
documents in minutes, which a per-document Python loop cannot do. Every
document is 40 to 60 words drawn Zipf-like from a vocabulary of real words
gathered once from this machine (the license texts, /usr/share/doc and the
Python sources), most frequent first, so random documents share few
shingles. A fraction ``--dup-rate`` of the documents are copies of an earlier
original with each word substituted at ``--edit-rate``; ``--exact-share`` of
those copies are left byte-identical.

Every random draw is a hash of (seed, stream, document, word position), not
a step of a sequential generator. So any document can be rebuilt from its
number alone: a copy rebuilds its original's words wherever that original
lies, shards are generated independently (``--jobs`` processes) and in
bounded blocks, and the first N documents of a corpus are exactly the corpus
generated with ``--docs N``. A 1M-document shard then is a prefix step of
every larger corpus of the same seed.

Writes ``corpus-00000.jsonl`` ... (JSON Lines, fields ``id`` "d000012345"
and ``text``; ``--shards`` files of equal size, by default one per million
documents), ``truth.npy`` (int32: the original of each document, itself for
an original), ``vocab.txt`` (the vocabulary, reused when present so that a
corpus can be generated again identically) and ``corpus.json`` (the
parameters and counts).
"""

from __future__ import annotations

import argparse
import collections
import gzip
import hashlib
import json
import multiprocessing
import os
import re
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np

VOCAB_SOURCES = [
    Path("/usr/share/dict"),
    Path("/usr/share/common-licenses"),
    Path("/usr/share/doc"),
    *sorted(Path("/root/.pyenv/versions").glob("3.12*/lib/python3.12")),
    Path("/usr/lib/python3"),
]

MIN_WORDS, MAX_WORDS = 40, 60
# Zipf-Mandelbrot exponent and offset: a real-text-like head ("the" about 5%)
# without letting a handful of words fill every document.
ZIPF_S, ZIPF_Q = 1.0, 2.7
# The sampling table maps the top bits of a hash to a word rank: 2**22 slots
# give every rank of a 100k vocabulary at least one slot.
TABLE_BITS = 22
# Documents assembled at a time: the byte-gather index of a block takes about
# 8 x 350 B per document, so 16384 documents keep a process near 150 MB
# (larger blocks were no faster).
BLOCK_DOCS = 16384

# Independent hash streams for the different draws.
S_LENGTH, S_WORD, S_DUP, S_BASE, S_EXACT, S_EDIT, S_NEW = range(7)
_M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


@dataclass
class CorpusParams:
    documents: int
    seed: int = 1
    dup_rate: float = 0.1
    edit_rate: float = 0.05
    exact_share: float = 0.1
    shards: int = 0  # 0: one shard per million documents

    @property
    def shard_docs(self) -> int:
        return -(-self.documents // self.shards)


# ---- vocabulary ---------------------------------------------------------------------------


def gather_vocabulary(size: int) -> list[str]:
    """The ``size`` most frequent lower-case words (2 to 16 letters, seen at
    least 3 times, which drops most fragments of hashes) in text files on
    this machine, most frequent first."""
    word = re.compile(rb"[A-Za-z]{2,16}")
    counts: collections.Counter[bytes] = collections.Counter()
    for root in VOCAB_SOURCES:
        if not root.exists():
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path):
                    continue
                try:
                    with gzip.open(path) if name.endswith(".gz") else open(path, "rb") as f:
                        raw = f.read(4_000_000)
                except (OSError, EOFError, gzip.BadGzipFile):
                    continue
                if b"\0" in raw[:4096]:  # binary
                    continue
                counts.update(w.lower() for w in word.findall(raw))
    ranked = sorted((w for w, c in counts.items() if c >= 3), key=lambda w: (-counts[w], w))
    return [w.decode() for w in ranked[:size]]


def load_vocabulary(out: Path, size: int) -> list[str]:
    path = out / "vocab.txt"
    if path.exists():
        return path.read_text().split()
    words = gather_vocabulary(size)
    path.write_text("\n".join(words) + "\n")
    return words


# ---- hashing: every draw as a function of (seed, stream, document, position) --------------


def _mix(x: np.ndarray) -> np.ndarray:
    """SplitMix64's finaliser, in place on a uint64 array (wrapping arithmetic)."""
    x ^= x >> np.uint64(30)
    x *= np.uint64(0xBF58476D1CE4E5B9)
    x ^= x >> np.uint64(27)
    x *= np.uint64(0x94D049BB133111EB)
    x ^= x >> np.uint64(31)
    return x


def _stream_key(seed: int, stream: int) -> np.uint64:
    return np.uint64(int(_mix(np.array([seed * 16 + stream + 1], dtype=np.uint64))[0]))


def draw(seed: int, stream: int, docs: np.ndarray, positions: np.ndarray | None = None):
    """64 random bits per document (or per document x position when
    ``positions`` is given, shape (len(docs), len(positions)))."""
    x = docs.astype(np.uint64) * np.uint64(64)
    if positions is not None:
        x = x[:, None] + positions.astype(np.uint64)[None, :]
    x = x * np.uint64(0x9E3779B97F4A7C15) + _stream_key(seed, stream)
    return _mix(x)


def _below(bits: np.ndarray, rate: float) -> np.ndarray:
    """True with probability ``rate`` per element."""
    return bits < np.uint64(min(int(rate * 2.0**64), 2**64 - 1))


# ---- the planted structure ----------------------------------------------------------------


def originals(p: CorpusParams, docs: np.ndarray) -> np.ndarray:
    """The original each document copies (itself for an original). A copy
    picks a uniform earlier document and, if that one is a copy too, follows
    it to its original, so every original precedes its copies and any
    prefix of the corpus holds whole clusters."""
    docs = docs.astype(np.int64)
    is_copy = _below(draw(p.seed, S_DUP, docs), p.dup_rate) & (docs > 0)
    base = docs.copy()
    todo = np.flatnonzero(is_copy)
    cur = docs[todo]
    while todo.size:  # each step moves strictly earlier and ends at an original
        # A uniform draw in [0, cur) in integers: (32 random bits x cur) >> 32.
        bits = draw(p.seed, S_BASE, cur) >> np.uint64(32)
        cur = ((bits * cur.astype(np.uint64)) >> np.uint64(32)).astype(np.int64)
        still = _below(draw(p.seed, S_DUP, cur), p.dup_rate) & (cur > 0)
        base[todo[~still]] = cur[~still]
        todo, cur = todo[still], cur[still]
    return base


def sampling_table(vocab_size: int) -> np.ndarray:
    """Word rank for each of 2**TABLE_BITS equal slices of [0, 1) under the
    Zipf-Mandelbrot law: a lookup in place of a search per word."""
    ranks = np.arange(vocab_size, dtype=np.float64)
    weights = (ranks + ZIPF_Q) ** -ZIPF_S
    cdf = np.cumsum(weights / weights.sum())
    points = (np.arange(2**TABLE_BITS, dtype=np.float64) + 0.5) / 2**TABLE_BITS
    return np.minimum(np.searchsorted(cdf, points), vocab_size - 1).astype(np.int32)


def original_words(p: CorpusParams, table: np.ndarray, docs: np.ndarray):
    """(word ranks padded to MAX_WORDS, lengths) of documents as originals."""
    lengths = MIN_WORDS + (draw(p.seed, S_LENGTH, docs) % np.uint64(MAX_WORDS - MIN_WORDS + 1))
    bits = draw(p.seed, S_WORD, docs, np.arange(MAX_WORDS))
    return table[bits >> np.uint64(64 - TABLE_BITS)], lengths.astype(np.int64)


def block_words(p: CorpusParams, table: np.ndarray, docs: np.ndarray):
    """(word ranks, lengths, original, byte-identical copy) of a block of documents."""
    base = originals(p, docs)
    words, lengths = original_words(p, table, base)
    copy = base != docs
    exact = np.zeros(len(docs), dtype=bool)
    rows = np.flatnonzero(copy)
    if rows.size:
        positions = np.arange(MAX_WORDS)
        edit = _below(draw(p.seed, S_EDIT, docs[rows], positions), p.edit_rate)
        edit &= ~_below(draw(p.seed, S_EXACT, docs[rows]), p.exact_share)[:, None]
        new = table[draw(p.seed, S_NEW, docs[rows], positions) >> np.uint64(64 - TABLE_BITS)]
        old = words[rows]
        changed = edit & (new != old) & (positions[None, :] < lengths[rows, None])
        words[rows] = np.where(edit, new, old)
        exact[rows] = ~changed.any(axis=1)
    return words, lengths, base, exact


# ---- bytes ------------------------------------------------------------------------------


class Renderer:
    """Turns word-rank matrices into JSON Lines bytes with one vectorised gather.

    All pieces live in one byte blob: every word followed by a space, then
    the line's head (with a placeholder id) and tail. A line is the head,
    its words (the last without its space) and the tail; the id's digits
    are written into the gathered bytes afterwards. Words are plain ASCII
    letters, so nothing needs JSON escaping."""

    def __init__(self, vocab: list[str]):
        head = '{"id": "d000000000", "text": "'
        tail = '"}\n'
        pieces = [w.encode() + b" " for w in vocab] + [head.encode(), tail.encode()]
        self.head, self.tail = len(vocab), len(vocab) + 1
        self.blob = np.frombuffer(b"".join(pieces), dtype=np.uint8)
        self.size = np.array([len(x) for x in pieces], dtype=np.int64)
        self.start = np.cumsum(self.size) - self.size
        self.digits_at = head.index("d0") + 1

    def render(self, first_id: int, words: np.ndarray, lengths: np.ndarray) -> np.ndarray:
        n = len(lengths)
        cols = np.arange(MAX_WORDS + 2)
        pieces = np.empty((n, MAX_WORDS + 2), dtype=np.int64)
        pieces[:, 0] = self.head
        pieces[:, 1:-1] = words
        pieces[:, -1] = self.tail
        pieces[np.arange(n), lengths + 1] = self.tail
        size = self.size[pieces]
        size[np.arange(n), lengths] -= 1  # the last word's space
        used = cols[None, :] < (lengths + 2)[:, None]
        pieces, size = pieces[used], size[used]
        dst = np.cumsum(size) - size
        index = np.repeat(self.start[pieces] - dst, size)
        index += np.arange(index.size)
        out = self.blob[index]
        # The id's nine digits, at a fixed offset from each line's start.
        line_start = dst[np.concatenate(([0], np.cumsum(lengths + 2)[:-1]))]
        ids = np.arange(first_id, first_id + n, dtype=np.int64)
        powers = 10 ** np.arange(8, -1, -1, dtype=np.int64)
        digits = (ids[:, None] // powers[None, :]) % 10 + ord("0")
        out[line_start[:, None] + self.digits_at + np.arange(9)[None, :]] = digits
        return out


# ---- shards -----------------------------------------------------------------------------

_state: dict = {}


def _init(p: CorpusParams, vocab: list[str], out: Path) -> None:
    _state.update(p=p, table=sampling_table(len(vocab)), renderer=Renderer(vocab), out=out)


def shard_name(shard: int) -> str:
    return f"corpus-{shard:05d}.jsonl"


def _write_shard(shard: int) -> dict:
    p, table, renderer, out = _state["p"], _state["table"], _state["renderer"], _state["out"]
    lo = shard * p.shard_docs
    hi = min(lo + p.shard_docs, p.documents)
    truth = np.load(out / "truth.npy", mmap_mode="r+")
    path = out / shard_name(shard)
    tmp = path.with_suffix(".jsonl.tmp")
    counts = {"copies": 0, "exact_copies": 0, "bytes": 0, "words": 0}
    with open(tmp, "wb") as f:
        for start in range(lo, hi, BLOCK_DOCS):
            docs = np.arange(start, min(start + BLOCK_DOCS, hi), dtype=np.int64)
            words, lengths, base, exact = block_words(p, table, docs)
            data = renderer.render(start, words, lengths)
            f.write(memoryview(data))
            truth[start : start + len(docs)] = base
            counts["copies"] += int((base != docs).sum())
            counts["exact_copies"] += int(exact.sum())
            counts["bytes"] += data.size
            counts["words"] += int(lengths.sum())
    truth.flush()
    os.replace(tmp, path)
    return counts


def generate(out: Path, p: CorpusParams, vocab_size: int = 100_000, jobs: int = 2) -> dict:
    start = time.perf_counter()
    out.mkdir(parents=True, exist_ok=True)
    if not p.shards:
        p.shards = max(1, -(-p.documents // 1_000_000))
    vocab = load_vocabulary(out, vocab_size)
    vocab_seconds = time.perf_counter() - start
    print(f"vocabulary: {len(vocab):,} words ({vocab_seconds:.1f} s)", file=sys.stderr)
    for old in out.glob("corpus-*.jsonl"):  # a previous corpus with more shards
        old.unlink()
    np.lib.format.open_memmap(out / "truth.npy", mode="w+", dtype=np.int32, shape=(p.documents,))

    t0 = time.perf_counter()
    totals = collections.Counter()
    shards = range(p.shards)
    if jobs > 1 and p.shards > 1:
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(min(jobs, p.shards), _init, (p, vocab, out)) as pool:
            for i, c in enumerate(pool.imap(_write_shard, shards), 1):
                totals.update(c)
                print(f"  shard {i}/{p.shards}", file=sys.stderr, end="\r")
    else:
        _init(p, vocab, out)
        for i in shards:
            totals.update(_write_shard(i))
            print(f"  shard {i + 1}/{p.shards}", file=sys.stderr, end="\r")
    seconds = time.perf_counter() - t0

    meta = {
        **asdict(p),
        "shard_docs": p.shard_docs,
        "files": [shard_name(i) for i in shards],
        "words_per_document": [MIN_WORDS, MAX_WORDS],
        "zipf": {"s": ZIPF_S, "q": ZIPF_Q},
        "vocabulary": len(vocab),
        "vocabulary_sha256": hashlib.sha256("\n".join(vocab).encode()).hexdigest(),
        "copies": totals["copies"],
        "exact_copies": totals["exact_copies"],
        "originals": p.documents - totals["copies"],
        "jsonl_bytes": totals["bytes"],
        "mean_line_bytes": totals["bytes"] / p.documents,
        "mean_words": totals["words"] / p.documents,
        "jobs": jobs,
        "generate_seconds": seconds,
        "documents_per_second": p.documents / seconds,
        "vocabulary_seconds": vocab_seconds,
    }
    (out / "corpus.json").write_text(json.dumps(meta, indent=1) + "\n")
    print(
        f"\nwrote {p.documents:,} documents in {p.shards} shards "
        f"({totals['bytes'] / 1e9:.2f} GB, {meta['mean_line_bytes']:.0f} B/line) in "
        f"{seconds:.1f} s: {meta['documents_per_second']:,.0f} documents/s, "
        f"{totals['bytes'] / seconds / 1e6:.0f} MB/s",
        file=sys.stderr,
    )
    return meta


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out", type=Path, help="directory for the shards, truth.npy and corpus.json")
    p.add_argument("--docs", type=int, required=True, help="number of documents")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument(
        "--dup-rate", type=float, default=0.1, help="fraction of documents that are copies (0.1)"
    )
    p.add_argument(
        "--edit-rate", type=float, default=0.05, help="per-word substitution rate of a copy (0.05)"
    )
    p.add_argument(
        "--exact-share",
        type=float,
        default=0.1,
        help="share of the copies left byte-identical to their original (0.1)",
    )
    p.add_argument(
        "--shards", type=int, default=0, help="files to write (default: one per million documents)"
    )
    p.add_argument("--vocab-size", type=int, default=100_000, help="words kept (100000)")
    p.add_argument("--jobs", type=int, default=2, help="processes writing shards (2)")
    a = p.parse_args()
    if a.docs < 1 or a.docs >= 10**9:
        p.error("--docs must be between 1 and 999999999")
    for name in ("dup_rate", "edit_rate", "exact_share"):
        if not 0 <= getattr(a, name) <= 1:
            p.error(f"--{name.replace('_', '-')} must be between 0 and 1")
    if a.shards < 0 or a.shards > a.docs:
        p.error("--shards must be between 1 and --docs")
    params = CorpusParams(a.docs, a.seed, a.dup_rate, a.edit_rate, a.exact_share, a.shards)
    generate(a.out, params, a.vocab_size, a.jobs)


if __name__ == "__main__":
    main()

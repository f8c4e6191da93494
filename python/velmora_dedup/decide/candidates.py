"""The candidates a run keeps for later: every pair sharing a bucket, down to a floor.

A run decides at one threshold, and compares only the pairs that decision
needs. Deciding again at another threshold (``velmora-dedup retune``) needs
the similarity of every pair that could matter there: every candidate pair
(two documents sharing an LSH bucket) whose similarity reaches a floor under
the threshold. Those are computed once here and written to
``candidates.parquet``.

Comparing every pair of a bucket costs its size squared, and copies are what
make buckets large: a corpus with a million copies of one page has a bucket of
a million documents in every band. Documents with a bit-identical sketch are
alike to everything to the same degree, so each group of them takes part
through its first member only (the *head*), and the table lists each other
member once, paired with its head at similarity 1.0. A similarity of 1.0 is
the estimate of identical sketches and of nothing else, so a reader finds the
groups again as the components of the pairs at 1.0. Buckets of distinct
sketches still cost their size squared; at the default banding they are small.

A pair sharing buckets in several bands is compared once: it is taken in the
first band it shares.

Buckets of distinct sketches still cost their size squared, and near-copies
that are not bit-identical (a page with a date or a counter changed) fill
buckets of any size: 8,000 of them made 31 million pairs. So a bucket of more
than :data:`LARGE_BUCKET` heads is kept as its members instead, and the
sketch of each such member once (``candidate_buckets.parquet``): whoever
decides again compares a member with the others from their sketches, exactly
as the run would have, and only as far as its decision needs. Each document
is a member of at most one bucket per band, and a small bucket gives at most
``LARGE_BUCKET / 2`` pairs per member, so both tables grow linearly with the
documents whatever the shape of the clusters.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass
from itertools import chain

import numpy as np

from velmora_dedup.decide.buckets import PAIR_CHUNK, Similarity, confirm_pairs
from velmora_dedup.decide.representatives import BucketRows, bucket_rows

__all__ = [
    "CANDIDATES_FORMAT",
    "FLOOR_BELOW",
    "LARGE_BUCKET",
    "Candidates",
    "bounded_candidates",
    "bucket_pair_codes",
    "copy_heads",
    "floor_candidates",
    "floor_of",
]

# Written in both files' metadata. 1 (no key): every pair, no large buckets; 2: pairs of
# small buckets, and the members of large ones in CANDIDATE_BUCKETS.
CANDIDATES_FORMAT = 2
FORMAT_KEY = b"velmora-candidates-format"
LARGE_BUCKET = 64  # heads in a bucket beyond which it is kept as its members
FLOOR_BELOW = 0.15  # the default floor is this far under the threshold
SMALL_BUCKET = 64  # buckets up to this size are expanded together, offset by offset
EXPAND_BLOCK = 1 << 20  # pairs expanded at once


def floor_of(threshold: float, given: float | None) -> float:
    """The candidates' floor: ``given``, or :data:`FLOOR_BELOW` under the threshold."""
    if given is None:
        return max(round(threshold - FLOOR_BELOW, 10), 0.0)
    return given


def copy_heads(
    whole: np.ndarray, same: Callable[[np.ndarray, np.ndarray], np.ndarray]
) -> np.ndarray:
    """The head of each item: the first item with its sketch (itself when none before).

    ``whole`` is a key of each item's whole sketch; items of one key are
    checked against the key's first item with ``same(a, b)`` (keys can collide),
    and an item unlike it stays a head of its own.
    """
    n = len(whole)
    head = np.arange(n, dtype=np.int64)
    if n < 2:
        return head
    order = np.argsort(whole, kind="stable")
    w = whole[order]
    opens = np.r_[True, w[1:] != w[:-1]]
    first = order[np.flatnonzero(opens)[np.cumsum(opens) - 1]]
    later = np.flatnonzero(~opens)
    for start in range(0, len(later), PAIR_CHUNK):
        rows = later[start : start + PAIR_CHUNK]
        items, firsts = order[rows], first[rows]
        ok = same(firsts, items)
        head[items[ok]] = firsts[ok]
    return head


def _small_pairs(rows: np.ndarray, bucket: np.ndarray, size: np.ndarray) -> Iterator[np.ndarray]:
    """``(3, k)`` blocks ``(a, b, bucket)`` of the pairs of small buckets: rows at each
    offset within a bucket."""
    offset = 1
    while len(rows) > offset:
        same = bucket[offset:] == bucket[:-offset]
        if same.any():
            yield np.stack([rows[:-offset][same], rows[offset:][same], bucket[offset:][same]])
        offset += 1
        # rows of buckets no larger than the offset have no pair left
        more = size > offset
        rows, bucket, size = rows[more], bucket[more], size[more]


def _large_pairs(members: np.ndarray, number: int) -> Iterator[np.ndarray]:
    """``(3, k)`` blocks of the pairs of one large bucket, a few members' pairs at a time."""
    k = len(members)
    i = 0
    while i < k - 1:
        # member i pairs with the k - 1 - i after it
        count = np.arange(k - 1 - i, 0, -1)
        take = max(1, int(np.searchsorted(np.cumsum(count), EXPAND_BLOCK, side="right")))
        firsts = np.arange(i, min(i + take, k - 1))
        counts = k - 1 - firsts
        a = np.repeat(firsts, counts)
        b = np.arange(len(a)) - np.repeat(np.cumsum(counts) - counts, counts) + a + 1
        yield np.stack([members[a], members[b], np.full(len(a), number, dtype=members.dtype)])
        i += take


def bucket_pair_codes(
    keys: np.ndarray,
    rows: BucketRows,
    wanted: np.ndarray,
    large: int | None = None,
    members: list[np.ndarray] | None = None,
) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    """``(a, b)`` blocks of every pair of ``wanted`` items (a mask) sharing a bucket, ``a < b``.

    ``rows`` are the shared buckets' rows (:func:`~velmora_dedup.decide.representatives.bucket_rows`
    of ``keys``). Each pair comes once, in the first band where it shares a bucket.
    With ``large``, a bucket of more than ``large`` wanted items gives no pairs: its
    items are appended to ``members`` instead, and a pair it holds is left out of
    later bands as well (the bucket stands for it).
    """
    on = wanted[rows.item]
    # int32 while the numbers fit, as the rows are: these are the stage's largest arrays
    bucket, item = rows.bucket[on], rows.item[on]
    if len(item) < 2:
        return
    opens = np.r_[True, bucket[1:] != bucket[:-1]]
    starts = np.flatnonzero(opens)
    sizes = np.diff(np.r_[starts, len(item)])
    size = sizes[np.cumsum(opens) - 1]
    small = (size > 1) & (size <= SMALL_BUCKET)
    if large is not None:
        small &= size <= large
    blocks = _small_pairs(item[small], bucket[small], size[small])
    expanded = []
    for s, c in zip(starts.tolist(), sizes.tolist(), strict=True):
        if large is not None and c > large:
            if members is not None:
                members.append(item[s : s + c].astype(np.int64))
        elif c > SMALL_BUCKET:
            expanded.append((s, c))
    big = (_large_pairs(item[s : s + c], int(bucket[s])) for s, c in expanded)
    for x, y, number in chain(blocks, chain.from_iterable(big)):
        a, b = np.minimum(x, y), np.maximum(x, y)
        band = rows.band_of(number)
        # pairs that shared a bucket in an earlier band were taken there
        seen = np.zeros(len(a), dtype=bool)
        for earlier in range(int(band.max()) if len(band) else 0):
            seen |= (earlier < band) & (keys[earlier, a] == keys[earlier, b])
        yield a[~seen], b[~seen]


@dataclass
class Candidates:
    """What a run keeps for deciding again: pairs, and the members of large buckets."""

    a: np.ndarray  # int64 items, a < b, sorted by (a, b)
    b: np.ndarray
    similarity: np.ndarray
    compared: int  # pairs compared
    bucket: np.ndarray  # int64 per member row: its large bucket's number (0, 1, ...)
    member: np.ndarray  # int64 per member row: the item (a head), ascending in each bucket


def floor_candidates(
    keys: np.ndarray,
    head: np.ndarray,
    similarity: Similarity,
    floor: float,
    chunk: int = PAIR_CHUNK,
    rows: BucketRows | None = None,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """``(a, b, similarity, compared)``: every candidate pair of items at or above ``floor``,
    the pairs of large buckets too (:func:`bounded_candidates` without a bound)."""
    c = bounded_candidates(keys, head, similarity, floor, chunk, rows, large=None)
    return c.a, c.b, c.similarity, c.compared


def bounded_candidates(
    keys: np.ndarray,
    head: np.ndarray,
    similarity: Similarity,
    floor: float,
    chunk: int = PAIR_CHUNK,
    rows: BucketRows | None = None,
    large: int | None = LARGE_BUCKET,
) -> Candidates:
    """The candidate pairs of items at or above ``floor``, buckets of more than ``large``
    heads kept as their members.

    ``keys`` is ``(bands, n)``, the band keys of the items; ``head`` is
    :func:`copy_heads`; ``rows`` their :func:`~velmora_dedup.decide.representatives.bucket_rows`
    when the caller has them (a run has them from its visit). Pairs among heads are
    compared; every other item is paired with its head at 1.0.
    """
    n = keys.shape[1]
    if rows is None:
        rows = bucket_rows(keys, n, np.arange(n, dtype=np.int64))
    parts_a, parts_b, parts_s = [], [], []
    compared = 0
    members: list[np.ndarray] = []
    for a, b in bucket_pair_codes(keys, rows, head == np.arange(n), large, members):
        if not len(a):
            continue
        sim, ok = confirm_pairs(a, b, similarity, floor, chunk)
        compared += len(a)
        parts_a.append(a[ok])
        parts_b.append(b[ok])
        parts_s.append(sim[ok])
    copies = np.flatnonzero(head != np.arange(n))
    parts_a.append(head[copies])
    parts_b.append(copies)
    parts_s.append(np.ones(len(copies)))
    a = np.concatenate(parts_a).astype(np.int64)
    b = np.concatenate(parts_b).astype(np.int64)
    s = np.concatenate(parts_s).astype(np.float64)
    order = np.lexsort((b, a))
    sizes = [len(m) for m in members]
    bucket = np.repeat(np.arange(len(members), dtype=np.int64), sizes)
    member = np.concatenate([np.sort(m) for m in members]) if members else np.empty(0, np.int64)
    return Candidates(a[order], b[order], s[order], compared, bucket, member)

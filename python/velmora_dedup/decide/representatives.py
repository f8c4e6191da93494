"""Removal by representative: every removed document names the kept one it duplicates.

Documents are visited in keep order. A document is removed when its
similarity to an already kept candidate (a document sharing an LSH bucket with
it) reaches the threshold; it is then the duplicate of the most similar such
kept document, ties going to the earliest in keep order. Otherwise it is kept.
However long a chain of near-duplicates, no removed document is unlike the
one it was removed for: the components of confirmed pairs would put A0 and
A20 of a chain A0 ~ A1 ~ ... ~ A20 in one cluster, this rule does not.

Visiting one document at a time would be a Python loop over the corpus. The
same answer comes from rounds over whole arrays:

1. every undecided document that is the first undecided member of each of its
   buckets is kept: every candidate before it is decided, and none of the kept
   ones was alike (it would have been removed in the round that kept it);
2. each newly kept document is compared with the members after it in its
   buckets; an undecided one whose best match reaches the threshold is removed.

Removed documents go on being compared with candidates before them that are
kept in later rounds, so the best match is the one of the sequential visit:
every kept candidate before a document is compared with it, in the round that
keeps it. A bucket gets at most one newly kept member a round (a second one
would have the first, undecided, before it), so a round compares at most one
pair per bucket row, and only pairs with a kept document are compared: a
bucket of a million copies of one text costs 999,999 comparisons in one
round. The comparisons are exactly those of the sequential visit; a bucket of
k documents none alike keeps them all, in k rounds and k(k-1)/2 comparisons,
the price of knowing that none is alike.

Finding the first undecided members again over every row each round would
cost the rows times the rounds, and a chain of documents each alike to its
neighbours only keeps one document every other one, a round each. A native
frontier (:class:`~velmora_dedup._native.Frontier`) keeps each bucket's first
undecided member instead, moved forward as documents are decided: a round
costs the rows of the documents it decides and its comparisons, and all the
rounds together the rows once.

A saved corpus (items from ``n_new`` on) is kept already and comes before
every new document; saved items are never compared with each other.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from velmora_dedup._native import Frontier
from velmora_dedup.config.dedup import KEEP_RULES
from velmora_dedup.decide.buckets import PAIR_CHUNK, Similarity, confirm_pairs

__all__ = [
    "BucketRows",
    "Representatives",
    "bucket_rows",
    "copies_of_removed",
    "keep_key",
    "keep_ranks",
    "order_by_key",
    "representatives",
]

EXPAND_BLOCK = 1 << 20  # candidate pairs expanded at once before they are de-duplicated


@dataclass
class Representatives:
    """The answer for the new items: what each duplicates, and the confirmed pairs seen."""

    duplicate_of: np.ndarray  # int64 per new item: the item it duplicates, or -1 (kept)
    similarity: np.ndarray  # float64 per new item: with that item; NaN when kept or not measured
    pairs: tuple[np.ndarray, np.ndarray, np.ndarray]  # confirmed (a < b, similarity)
    compared: int  # pairs compared
    rounds: int  # rounds of the visit over new items

    @property
    def kept(self) -> np.ndarray:
        return self.duplicate_of < 0


def keep_key(
    count: int, rule: str, words: np.ndarray | None = None, values: np.ndarray | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """``(missing, score)`` of each document: keep order is missing ones last, then
    higher score first, then input order.

    The key is per document, so an engine can order any subset of documents
    (a component of candidates on one worker) exactly as the whole corpus.
    """
    if rule not in KEEP_RULES:
        raise ValueError(f"keep rule must be one of {', '.join(KEEP_RULES)}, not {rule!r}")
    if rule == "first":
        return np.zeros(count, dtype=bool), np.zeros(count)
    if rule == "longest":
        if words is None or len(words) != count:
            raise ValueError("the longest rule needs a word count per document")
        return np.zeros(count, dtype=bool), np.asarray(words, dtype=np.float64)
    if values is None or len(values) != count:
        raise ValueError("the field rule needs a value per document")
    values = np.asarray(values, dtype=np.float64)
    missing = np.isnan(values)
    return missing, np.where(missing, 0.0, values)


def order_by_key(missing: np.ndarray, score: np.ndarray, numbers: np.ndarray) -> np.ndarray:
    """Each document's place in keep order among the given ones (``numbers``: their
    input order numbers)."""
    order = np.lexsort((numbers, -score, missing))
    rank = np.empty(len(numbers), dtype=np.int64)
    rank[order] = np.arange(len(numbers), dtype=np.int64)
    return rank


def keep_ranks(
    count: int, rule: str, words: np.ndarray | None = None, values: np.ndarray | None = None
) -> np.ndarray:
    """Each document's place in keep order (a permutation of ``0..count-1``).

    ``first``: input order; ``longest``: more ``words`` first; ``field``: higher
    ``values`` first, NaN (missing) after every number. Ties and missing values
    fall back to input order, so the order is the same on every run.
    """
    numbers = np.arange(count, dtype=np.int64)
    if rule == "first":
        keep_key(count, rule)  # checks the rule
        return numbers
    return order_by_key(*keep_key(count, rule, words, values), numbers)


class _Best:
    """Each new item's best kept match so far, and the confirmed pairs seen."""

    def __init__(self, n_new: int, place: np.ndarray, no_confirm: bool):
        self.score = np.full(n_new, -np.inf)
        self.of = np.full(n_new, -1, dtype=np.int64)
        self.place = place  # keep-order place of every item (saved ones negative)
        self.no_confirm = no_confirm
        self.a: list[np.ndarray] = []
        self.b: list[np.ndarray] = []
        self.sim: list[np.ndarray] = []
        self.compared = 0

    def add(
        self, kept: np.ndarray, other: np.ndarray, sim: np.ndarray, ok: np.ndarray
    ) -> np.ndarray:
        """Pairs of a kept item and a new item after it, with their similarities; returns
        the new items with an alike kept one among them (ascending)."""
        self.compared += len(kept)
        kept, other, sim = kept[ok], other[ok], sim[ok]
        if not len(kept):
            return other
        self.a.append(np.minimum(kept, other))
        self.b.append(np.maximum(kept, other))
        self.sim.append(sim)
        # without confirmation every candidate counts as alike, the earliest winning
        score = np.ones(len(sim)) if self.no_confirm else sim
        place = self.place[kept]
        order = np.lexsort((place, -score, other))
        other, kept, score, place = other[order], kept[order], score[order], place[order]
        first = np.r_[True, other[1:] != other[:-1]]
        other, kept, score, place = other[first], kept[first], score[first], place[first]
        old = self.score[other]
        had = self.of[other]
        better = (score > old) | (
            (score == old) & (had >= 0) & (place < self.place[np.maximum(had, 0)])
        )
        self.score[other[better]] = score[better]
        self.of[other[better]] = kept[better]
        return other

    def pairs(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        if not self.a:
            return np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0, np.float64)
        return np.concatenate(self.a), np.concatenate(self.b), np.concatenate(self.sim)


def _compare(
    code: np.ndarray,
    width: int,
    best: _Best,
    similarity: Similarity | None,
    threshold: float,
    chunk: int,
) -> np.ndarray:
    """Compare the pairs ``code = kept * width + other``, ``chunk`` pairs at a time; the
    items found alike to a kept one."""
    kept, other = code // width, code % width
    sim, ok = confirm_pairs(kept, other, similarity, threshold, chunk)
    return best.add(kept, other, sim, ok)


def _ranges(starts: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """The concatenation of ``arange(s, s + c)`` for each start and count."""
    total = int(counts.sum())
    offsets = np.cumsum(counts) - counts
    return np.repeat(starts - offsets, counts) + np.arange(total, dtype=np.int64)


def _meet(
    heads: np.ndarray,
    counts: np.ndarray,
    rows_i: np.ndarray,
    n: int,
    best: _Best,
    similarity: Similarity | None,
    threshold: float,
    chunk: int,
) -> list[np.ndarray]:
    """Compare each head row's item with the ``counts`` rows after it, each pair once;
    the items found alike to one of them, a block at a time.

    A pair found in several bands is compared once: the heads are taken in item
    order, and a block of pairs never splits one item's buckets, so its
    duplicates are always in the same block. Blocks of about ``EXPAND_BLOCK``
    pairs keep the expansion from holding every pair of a round at once.
    """
    items = rows_i[heads]
    if int(counts.sum()) <= EXPAND_BLOCK:  # one block, in any order (most rounds of a chain)
        members = rows_i[_ranges(heads + 1, counts)].astype(np.int64)
        kept = np.repeat(items.astype(np.int64), counts)
        return [_compare(np.unique(kept * n + members), n, best, similarity, threshold, chunk)]
    order = np.argsort(items, kind="stable")
    heads, counts, items = heads[order], counts[order], items[order]
    total = np.cumsum(counts)
    item_starts = np.flatnonzero(np.r_[True, items[1:] != items[:-1]]) if len(items) else heads
    start = 0
    found = []
    while start < len(heads):
        done = int(total[start - 1]) if start else 0
        end = int(np.searchsorted(total, done + EXPAND_BLOCK, side="right"))
        end = max(end, start + 1)
        # up to the next item's first head
        at = int(np.searchsorted(item_starts, end))
        end = int(item_starts[at]) if at < len(item_starts) else len(heads)
        part = slice(start, end)
        members = rows_i[_ranges(heads[part] + 1, counts[part])].astype(np.int64)
        kept = np.repeat(items[part].astype(np.int64), counts[part])
        found.append(_compare(np.unique(kept * n + members), n, best, similarity, threshold, chunk))
        start = end
    return found


def _visit(
    rows: BucketRows,
    status: np.ndarray,
    n: int,
    best: _Best,
    similarity: Similarity | None,
    threshold: float,
    chunk: int,
) -> int:
    """The rounds over the new items (``status`` per new item, decided in place); returns
    how many there were.

    A :class:`~velmora_dedup._native.Frontier` over the buckets keeps the first
    undecided member of each, so a round costs the rows of the items it decides
    rather than all the rows: a chain of near-duplicates keeps one item a round.
    """
    rows_b, rows_i = rows.bucket, rows.item
    in_rows = np.zeros(len(status), dtype=bool)
    in_rows[rows_i] = True
    status[~in_rows & (status == 0)] = 1  # no new candidate: decided by the saved corpus alone
    if not len(rows_b):
        return 0
    starts = np.flatnonzero(np.r_[True, rows_b[1:] != rows_b[:-1], True])
    frontier = Frontier(starts, rows_i, status != 0)
    rounds = 0
    ready = frontier.take_ready()
    while len(ready):
        rounds += 1
        status[ready] = 1
        # every member after a newly kept item in its buckets meets it
        heads, after = frontier.rows_after(ready)
        found = _meet(heads, after, rows_i, n, best, similarity, threshold, chunk)
        alike = np.unique(np.concatenate(found)) if found else ready[:0]
        removed = alike[status[alike] == 0]
        status[removed] = 2
        frontier.decide(np.r_[ready, removed])
        ready = frontier.take_ready()
    return rounds


def _saved_pairs(keys: np.ndarray, n_new: int, skip: np.ndarray | None) -> np.ndarray:
    """Codes ``saved * n + new`` of every saved item and new item sharing a bucket."""
    bands, n = keys.shape
    codes = []
    for j in range(bands):
        order = np.argsort(keys[j], kind="stable")
        k = keys[j][order]
        starts = np.flatnonzero(np.r_[True, k[1:] != k[:-1]])
        bucket = np.repeat(np.arange(len(starts)), np.diff(np.r_[starts, n]))
        new = order < n_new
        saved = ~new
        if skip is not None:
            saved[~new] &= ~skip[order[~new] - n_new]
        new_count = np.bincount(bucket[new], minlength=len(starts))
        # the new members of each bucket, in bucket order: a run per bucket
        new_rows = np.flatnonzero(new)
        new_start = np.searchsorted(new_rows, starts)
        s_rows = np.flatnonzero(saved & (new_count[bucket] > 0))
        if not len(s_rows):
            continue
        sb = bucket[s_rows]
        counts = new_count[sb]
        step = max(1, EXPAND_BLOCK // int(counts.max()))
        for lo in range(0, len(s_rows), step):
            part = slice(lo, lo + step)
            c = counts[part]
            others = order[new_rows[_ranges(new_start[sb[part]], c)]]
            codes.append(np.unique(np.repeat(order[s_rows[part]], c) * n + others))
    if not codes:
        return np.empty(0, dtype=np.int64)
    return np.unique(np.concatenate(codes))


@dataclass
class BucketRows:
    """The ``(bucket, item)`` rows of the buckets with two new members or more, sorted
    by bucket and then keep order (saved items left out), and where each band's
    buckets start (band ``j``'s are numbered from ``band_starts[j]``).

    The rows are the largest arrays of the visit (up to one per document and
    band), so they are int32 while the numbers fit.
    """

    bucket: np.ndarray
    item: np.ndarray
    band_starts: np.ndarray

    def band_of(self, bucket: np.ndarray) -> np.ndarray:
        return np.searchsorted(self.band_starts, bucket, side="right") - 1


def bucket_rows(keys: np.ndarray, n_new: int, rank: np.ndarray) -> BucketRows:
    """:class:`BucketRows` of the new items ``0..n_new-1`` of ``keys`` (``(bands, n)``)."""
    bands = keys.shape[0]
    rows_b, rows_i, starts = [], [], []
    offset = 0
    in_order = bool((rank[1:] > rank[:-1]).all()) if n_new > 1 else True
    item_type = np.int32 if n_new < 2**31 else np.int64
    for j in range(bands if n_new > 1 else 0):
        starts.append(offset)
        k = keys[j][:n_new]
        # keep order is input order (--keep first): a stable sort of the keys is enough
        order = np.argsort(k, kind="stable") if in_order else np.lexsort((rank, k))
        k = k[order]
        # a row is shared when its key is its neighbour's; only flags per row, as most
        # buckets of a corpus are single documents
        same = k[1:] == k[:-1]
        del k
        shared = np.r_[False, same] | np.r_[same, False]
        opens = ~np.r_[False, same][shared]  # the first row of each shared bucket
        number = np.cumsum(opens, dtype=np.int64) - 1 + offset
        rows_b.append(number)
        rows_i.append(order[shared].astype(item_type))
        offset = int(number[-1]) + 1 if len(number) else offset
    if not rows_b:
        return BucketRows(np.empty(0, np.int64), np.empty(0, np.int64), np.zeros(1, np.int64))
    bucket_type = np.int32 if offset < 2**31 else np.int64
    return BucketRows(
        np.concatenate(rows_b).astype(bucket_type, copy=False),
        np.concatenate(rows_i),
        np.array(starts, dtype=np.int64),
    )


def representatives(
    keys: np.ndarray,
    n_new: int,
    rank: np.ndarray,
    similarity: Similarity | None,
    threshold: float,
    *,
    saved_skip: np.ndarray | None = None,
    pair_chunk: int = PAIR_CHUNK,
    rows: BucketRows | None = None,
) -> Representatives:
    """Which new items are kept, and which kept item each other one duplicates.

    ``keys`` is ``(bands, n)``: the band keys of items ``0..n-1``, this run's
    (``0..n_new-1``) first, then a saved corpus. ``rank`` is each new item's
    place in keep order (:func:`keep_ranks`). ``similarity(a, b)`` gives the
    similarity of each pair of item arrays; None takes every candidate as alike.
    ``saved_skip`` marks saved items whose sketch is that of an earlier saved
    item: they match every document exactly as the earlier one, which wins the
    tie, so they need no comparison. ``rows`` are :func:`bucket_rows` of the same
    keys and rank, when the caller has them already.
    """
    bands, n = keys.shape
    rank = np.asarray(rank, dtype=np.int64)
    place = np.concatenate([rank, np.arange(n - n_new, dtype=np.int64) - (n - n_new)])
    best = _Best(n_new, place, similarity is None)
    status = np.zeros(n_new, dtype=np.int8)  # 0 undecided, 1 kept, 2 removed

    if n > n_new and n_new:
        _compare(_saved_pairs(keys, n_new, saved_skip), n, best, similarity, threshold, pair_chunk)
        status[best.of >= 0] = 2

    if rows is None:
        rows = bucket_rows(keys, n_new, rank)
    rounds = _visit(rows, status, n, best, similarity, threshold, pair_chunk)

    sim = np.where(best.of >= 0, best.score, np.nan)
    if similarity is None:
        sim[:] = np.nan
    return Representatives(best.of, sim, best.pairs(), best.compared, rounds)


def _count_before(kb: np.ndarray, kr: np.ndarray, qb: np.ndarray, qr: np.ndarray) -> np.ndarray:
    """For each query ``(qb, qr)``, how many of the rows ``(kb, kr)`` (sorted by bucket,
    then rank) come strictly before it in that order."""
    b = np.concatenate([kb.astype(np.int64), qb.astype(np.int64)])
    r = np.concatenate([kr.astype(np.int64), qr.astype(np.int64)])
    # at an equal (bucket, rank) the query comes first: the row is not before it
    query = np.r_[np.ones(len(kb), dtype=np.int8), np.zeros(len(qb), dtype=np.int8)]
    order = np.lexsort((query, r, b))
    at = np.empty(len(order), dtype=np.int64)
    at[order] = np.arange(len(order), dtype=np.int64)
    q_at = at[len(kb) :]
    # the queries before each one in the merged order are not rows
    q_rank = np.empty(len(q_at), dtype=np.int64)
    q_rank[np.argsort(q_at, kind="stable")] = np.arange(len(q_at), dtype=np.int64)
    return q_at - q_rank


def copies_of_removed(
    rows: BucketRows,
    rank: np.ndarray,
    found: Representatives,
    survivor: np.ndarray,
    before: np.ndarray,
    similarity: Similarity | None,
    threshold: float,
    pair_chunk: int = PAIR_CHUNK,
) -> tuple[np.ndarray, np.ndarray, int]:
    """``(duplicate_of, similarity, compared)`` of copies of removed items, each decided
    at its own place in keep order.

    A copy has its item's sketch and band keys but was left out of the visit
    (``survivor``: the new item of each copy, one the visit removed; ``before``:
    how many new items come before the copy in keep order). The sequential
    visit would remove it too, the item that removed its survivor being kept,
    before it and as alike, but for the most similar kept candidate before the
    copy: besides those before the survivor (its best is ``found``'s), the kept
    ones between the survivor and the copy count. Those are compared with the
    survivor here, the only pairs the copies cost; a later one wins only when
    strictly more similar (ties go to the earliest).
    """
    n_copies = len(survivor)
    survivor = np.asarray(survivor, dtype=np.int64)
    dup = found.duplicate_of[survivor].copy()
    sim = found.similarity[survivor].copy()
    if similarity is None or not n_copies:
        # unconfirmed, the earliest kept candidate wins: the survivor's already
        return dup, sim, 0
    groups, group_of = np.unique(survivor, return_inverse=True)
    bound = np.zeros(len(groups), dtype=np.int64)
    np.maximum.at(bound, group_of, np.asarray(before, dtype=np.int64))
    rank = np.asarray(rank, dtype=np.int64)
    # the survivors' rows, and the kept rows of their buckets, each sorted by bucket
    # and then rank
    row_item = rows.item.astype(np.int64)
    at = np.searchsorted(groups, row_item)
    mine = groups[np.minimum(at, len(groups) - 1)] == row_item
    qb, qi, qg = rows.bucket[mine], row_item[mine], at[mine]
    if not len(qb):
        return dup, sim, 0
    live = np.zeros(int(rows.bucket[-1]) + 1, dtype=bool)
    live[qb] = True
    kept_row = live[rows.bucket]
    kept_row[kept_row] = found.duplicate_of[row_item[kept_row]] < 0
    kb, ki = rows.bucket[kept_row], row_item[kept_row]
    kr = rank[ki]
    # the kept rows after the survivor in its bucket and before its last copy
    lo, hi = np.split(_count_before(kb, kr, np.r_[qb, qb], np.r_[rank[qi], bound[qg]]), [len(qb)])
    counts = np.maximum(hi - lo, 0)
    width = len(rank)
    codes = []
    total = np.cumsum(counts)
    start = 0
    while start < len(counts):
        done = int(total[start - 1]) if start else 0
        end = max(int(np.searchsorted(total, done + EXPAND_BLOCK, side="right")), start + 1)
        part = slice(start, end)
        later = ki[_ranges(lo[part], counts[part])]
        codes.append(np.unique(np.repeat(qg[part], counts[part]) * width + later))
        start = end
    code = np.unique(np.concatenate(codes)) if codes else np.empty(0, np.int64)
    g, later = code // width, code % width
    pair_sim, ok = confirm_pairs(later, groups[g], similarity, threshold, pair_chunk)
    compared = len(code)
    g, later, pair_sim = g[ok], later[ok], pair_sim[ok]
    if not len(g):
        return dup, sim, compared
    # Each copy's best kept one before it: the copies and the alike kept ones of a
    # group in keep order, a running best over them. Candidates are scored by a
    # unique integer (most similar, then earliest, highest), so that a running maximum
    # over the group-offset scores is the best so far within each group.
    m = len(g)
    best_order = np.lexsort((rank[later], -pair_sim))
    score = np.empty(m, dtype=np.int64)
    score[best_order] = m - np.arange(m, dtype=np.int64)  # 1 (worst) .. m (best)
    ev_group = np.r_[g, group_of]
    ev_place = np.r_[rank[later], before]
    # at an equal place the copy comes first: a kept item at its place is after it
    ev_kind = np.r_[np.ones(m, dtype=np.int8), np.zeros(n_copies, dtype=np.int8)]
    ev_score = np.r_[score, np.zeros(n_copies, dtype=np.int64)]
    order = np.lexsort((ev_kind, ev_place, ev_group))
    span = np.int64(m + 1)
    running = np.maximum.accumulate(ev_group[order] * span + ev_score[order])
    at_event = np.empty(len(order), dtype=np.int64)
    at_event[order] = np.arange(len(order), dtype=np.int64)
    got = running[at_event[m:]] - group_of * span  # per copy: 0 none, else a score
    has = got > 0
    pick = best_order[m - got[has]]
    better = pair_sim[pick] > sim[has]
    idx = np.flatnonzero(has)[better]
    dup[idx] = later[pick[better]]
    sim[idx] = pair_sim[pick[better]]
    return dup, sim, compared

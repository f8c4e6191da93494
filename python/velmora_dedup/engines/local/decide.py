"""Which documents the local engine keeps: candidate pairs confirmed, then kept
by representative or by connected component.

Candidates are the items sharing a ``(band, key)`` bucket; each bucket's first
member is compared with the others, and only members unlike it with the rest
(:mod:`velmora_dedup.decide.buckets`, :mod:`velmora_dedup.decide.representatives`).
The answer (:class:`_Answer`) is held per removed document.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass

import numpy as np

from velmora_dedup._native import band_keys, pair_similarity
from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide import pipeline
from velmora_dedup.decide.buckets import linked_pairs
from velmora_dedup.decide.representatives import bucket_rows, copies_of_removed, representatives
from velmora_dedup.engines.local.corpus import CHUNK, _Corpus, _documents
from velmora_dedup.engines.local.exact import (
    _exact_connected,
    _exact_count,
    _exact_pairs,
    _exact_representative,
)
from velmora_dedup.engines.local.index import _Items
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.progress import Progress
from velmora_dedup.results.stages import StageTimer
from velmora_dedup.store.saved import SavedIndex
from velmora_dedup.store.work import exact_jaccard, shingle_set


def _pair_estimates(
    a: np.ndarray, b: np.ndarray, corpus: _Corpus, saved: SavedIndex | None
) -> np.ndarray:
    """The sketches' similarity estimate of each pair of items ``(a[k], b[k])``.

    Each distinct sketch of a block is read once, and pairs are compared natively
    where they stand: the items of a block of pairs repeat (a bucket's first
    member is in each of its pairs), and gathering both sides in pair order
    copied every row twice more than reading it.
    """
    both = np.concatenate([np.asarray(a, dtype=np.int64), np.asarray(b, dtype=np.int64)])
    unique, inverse = np.unique(both, return_inverse=True)
    m = corpus.store.count
    cut = int(np.searchsorted(unique, m))  # this run's rows first, then saved ones
    rows = corpus.store.gather_unique(unique[:cut])
    if cut < len(unique):
        rows = np.concatenate([rows, saved.gather(unique[cut:] - m)])
    inverse = inverse.ravel()
    return pair_similarity(rows, inverse[: len(a)], inverse[len(a) :])


def _similarity(
    corpus: _Corpus,
    saved: SavedIndex | None,
    options: RunOptions,
    timer,
    stage: str | None = "confirm",
    items: _Items | None = None,
):
    """The similarity of pairs of items, timed as ``stage`` (None: not timed apart)."""
    sets: dict[int, set[str]] = {}  # shingle sets kept between exact comparisons

    def similarity(a: np.ndarray, b: np.ndarray) -> np.ndarray:
        if items is not None:
            a, b = items.up(a), items.up(b)
        with timer(stage) if stage else nullcontext():
            if options.dedup.confirm == "exact":
                return _exact(a, b, corpus, options, sets)
            return _pair_estimates(a, b, corpus, saved)

    return similarity


@contextmanager
def _without_confirm(timer: StageTimer, stage: str) -> Iterator[None]:
    """Time ``stage``, less the comparisons made within it (their own stage)."""
    before = timer.stages.get("confirm", 0.0)
    with timer(stage):
        yield
    timer.stages[stage] -= timer.stages.get("confirm", 0.0) - before


def _exact(
    rows_a: np.ndarray,
    rows_b: np.ndarray,
    corpus: _Corpus,
    options: RunOptions,
    sets: dict[int, set[str]],
) -> np.ndarray:
    """Exact Jaccard of the shingle sets, re-reading only the documents involved.

    ``sets`` holds the shingle sets already read (by document number); the
    inputs are read again only for documents missing from it.
    """
    docs_a, docs_b = corpus.doc_of(rows_a), corpus.doc_of(rows_b)
    needed = np.zeros(corpus.count, dtype=bool)
    needed[docs_a] = needed[docs_b] = True
    if sets:
        needed[np.fromiter(sets, dtype=np.int64, count=len(sets))] = False
    count = 0
    with Progress(options.output.progress, "re-shingle", total=int(needed.sum())) as bar:
        for batch in (
            _documents(corpus.sources, options, Problems(silent=True), corpus.documents)
            if needed.any()
            else ()
        ):
            for k in np.flatnonzero(needed[count : count + len(batch)]).tolist():
                text = batch.texts[k]
                text = text if isinstance(text, str) else text.as_py()
                sets[count + k] = shingle_set(text, options.dedup)
                bar.update(1)
            count += len(batch)
    return np.array(
        [
            exact_jaccard(sets[i], sets[j])
            for i, j in zip(docs_a.tolist(), docs_b.tolist(), strict=False)
        ],
        dtype=np.float64,
    )


@dataclass
class _Answer:
    """Which documents are kept, and for each removed one, why.

    Only removed documents have an answer of their own: a kept one is its own
    cluster and duplicates nothing. So beside a keep flag per document the
    answer is held per removed document, a few percent of a corpus, and
    :meth:`part` spells it out for a range of documents when it is written.
    """

    keep: np.ndarray  # bool per document
    removed: np.ndarray  # int64: the removed documents, ascending
    # per removed document:
    cluster: np.ndarray  # its cluster's number: the kept document, or the first of the
    # documents that duplicate one saved document
    duplicate_of: np.ndarray  # global number of the kept document it duplicates
    similarity: np.ndarray  # of that pair; NaN when not compared
    saved_match: np.ndarray | None  # the saved document it duplicates, or -1; None: no saved
    ga: np.ndarray  # confirmed pairs: global numbers ga < gb, sorted
    gb: np.ndarray
    sim: np.ndarray
    candidates: int  # pairs compared
    labels: np.ndarray | None = None  # connected: global component labels
    rows: object = None  # representative: the shared buckets' rows, for keeping candidates

    def part(self, start: int, stop: int):
        """``(cluster, duplicate_of, similarity, saved_match)`` of documents
        ``start..stop-1``, every one."""
        n = stop - start
        cluster = np.arange(start, stop, dtype=np.int64)
        dup = np.full(n, -1, dtype=np.int64)
        similarity = np.full(n, np.nan)
        match = np.full(n, -1, dtype=np.int64)
        lo, hi = np.searchsorted(self.removed, [start, stop])
        at = self.removed[lo:hi] - start
        cluster[at] = self.cluster[lo:hi]
        dup[at] = self.duplicate_of[lo:hi]
        similarity[at] = self.similarity[lo:hi]
        if self.saved_match is not None:
            match[at] = self.saved_match[lo:hi]
        return cluster, dup, similarity, match

    def saved_of(self, docs: np.ndarray) -> np.ndarray:
        """The saved document each of ``docs`` duplicates, or -1."""
        if self.saved_match is None or not len(self.removed):
            return np.full(len(docs), -1, dtype=np.int64)
        at = np.minimum(np.searchsorted(self.removed, docs), len(self.removed) - 1)
        return np.where(self.removed[at] == docs, self.saved_match[at], -1)


def _sparse(keep, cluster, dup, similarity, saved_match, *rest, **named) -> _Answer:
    """An :class:`_Answer` from per-document arrays."""
    removed = np.flatnonzero(~keep)
    return _Answer(
        keep,
        removed,
        cluster[removed],
        dup[removed],
        similarity[removed],
        saved_match[removed] if saved_match is not None else None,
        *rest,
        **named,
    )


def _merge_pairs(ga, gb, sim, extra) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Confirmed pairs with ``extra`` pairs added: smaller first, sorted, no repeats."""
    xa, xb, xs = extra
    if not len(xa):
        return ga, gb, sim
    a = np.concatenate([ga, np.minimum(xa, xb)])
    b = np.concatenate([gb, np.maximum(xa, xb)])
    s = np.concatenate([sim, xs])
    order = np.lexsort((b, a))
    a, b, s = a[order], b[order], s[order]
    first = np.r_[True, (a[1:] != a[:-1]) | (b[1:] != b[:-1])]
    return a[first], b[first], s[first]


def _sorted_pairs(a, b, sim, corpus: _Corpus, n_saved: int):
    """Items to global numbers, smaller first, sorted."""
    ga, gb = (_global(x, corpus, n_saved) for x in (a, b))
    ga, gb = np.minimum(ga, gb), np.maximum(ga, gb)
    order = np.lexsort((gb, ga))
    return ga[order], gb[order], sim[order]


def _representative(
    items: _Items,
    corpus: _Corpus,
    saved: SavedIndex | None,
    options: RunOptions,
    timer: StageTimer,
) -> _Answer:
    """Removal by representative (:mod:`velmora_dedup.decide.representatives`)."""
    n, n_saved = corpus.count, len(saved) if saved is not None else 0
    keys = items.keys
    with _without_confirm(timer, "candidates"):
        rank = corpus.keep_rank(corpus.doc_of(items.up(np.arange(items.n_new))))
        rows = bucket_rows(keys, items.n_new, rank)
        rep = representatives(
            keys,
            items.n_new,
            rank,
            _similarity(corpus, saved, options, timer, items=items),
            options.dedup.threshold,
            saved_skip=_saved_copies(saved, items) if saved is not None else None,
            rows=rows,
        )
    with timer("cluster"):
        # held per removed document only (see _Answer)
        at = np.flatnonzero(rep.duplicate_of >= 0)
        docs = corpus.doc_of(items.up(at))
        dup = _global(items.up(rep.duplicate_of[at]), corpus, n_saved)
        similarity = rep.similarity[at]
        order = np.argsort(docs, kind="stable")
        docs, dup, similarity, at = docs[order], dup[order], similarity[order], at[order]
        del order
    with _without_confirm(timer, "cluster"):
        later = _copies_of_removed(
            items, corpus, rep, rows, (docs, at, n_saved), rank, options, timer
        )
        compared_copies = later[3]
    with timer("cluster"):
        del at
        docs, dup, similarity, copy_pairs = _exact_representative(
            corpus, docs, dup, similarity, n_saved, later[:3]
        )
        saved_match = np.where(dup < n_saved, dup, -1) if n_saved else None
        cluster = np.where(dup >= n_saved, dup - n_saved, docs)
        # the duplicates of one saved document: a cluster numbered by its first of them
        at = np.flatnonzero(saved_match >= 0) if n_saved else []
        if len(at):
            _, first, inverse = np.unique(saved_match[at], return_index=True, return_inverse=True)
            cluster[at] = docs[at][first][inverse]
        keep = np.ones(n, dtype=bool)
        keep[docs] = False
        pa_, pb_, ps_ = rep.pairs
        ga, gb, sim = _merge_pairs(
            *_sorted_pairs(items.up(pa_), items.up(pb_), ps_, corpus, n_saved), copy_pairs
        )
    compared = rep.compared + _exact_count(corpus) + compared_copies
    return _Answer(
        keep, docs, cluster, dup, similarity, saved_match, ga, gb, sim, compared, rows=rows
    )


def _copies_of_removed(items, corpus, rep, rows, removed_docs, rank, options, timer):
    """``(copies, duplicate_of, similarity, compared)`` of the exact copies whose survivor
    the visit removed (``removed_docs``: the removed documents, ascending, their items
    and the saved corpus's size):
    each decided at its own place in keep order, with its survivor's sketch
    (:func:`velmora_dedup.decide.representatives.copies_of_removed`). Global numbers."""
    docs, at, n_saved = removed_docs
    copies, head = corpus.exact_copies, corpus.exact_survivor
    none = (np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0), 0)
    if not len(copies) or not len(docs):
        return none
    pos = np.minimum(np.searchsorted(docs, head), len(docs) - 1)
    removed = docs[pos] == head
    if not removed.any():
        return none
    mine, pos = copies[removed], pos[removed]
    # each copy's place among the visit's new items: a keep order of them and the copies
    item_docs = corpus.doc_of(items.up(np.arange(items.n_new)))
    joint = corpus.keep_rank(np.concatenate([item_docs, mine]))[items.n_new :]
    among = np.empty(len(mine), dtype=np.int64)
    among[np.argsort(joint, kind="stable")] = np.arange(len(mine), dtype=np.int64)
    dup, sim, compared = copies_of_removed(
        rows,
        rank,
        rep,
        at[pos],
        joint - among,
        _similarity(corpus, None, options, timer, items=items),
        options.dedup.threshold,
    )
    return mine, _global(items.up(dup), corpus, n_saved), sim, compared


def _connected(
    items: _Items,
    corpus: _Corpus,
    saved: SavedIndex | None,
    options: RunOptions,
    timer: StageTimer,
) -> _Answer:
    """Components of confirmed pairs, each keeping its first document in keep order.

    Each bucket's first new member is compared with the others, and a member
    unlike it with the rest of the bucket (:func:`velmora_dedup.decide.buckets.linked_pairs`):
    the clusters of comparing every pair that shares a bucket, in memory linear
    in the buckets' sizes.
    """
    n, n_saved = corpus.count, len(saved) if saved is not None else 0
    with _without_confirm(timer, "candidates"):
        a, b, sim, compared = linked_pairs(
            items.keys,
            items.n_new,
            _similarity(corpus, saved, options, timer, items=items),
            options.dedup.threshold,
        )
        a, b = items.up(a), items.up(b)
    with timer("cluster"):
        # global numbers: the saved corpus first, then this run's documents in order
        ga, gb, sim = _sorted_pairs(a, b, sim, corpus, n_saved)
        ga, gb, sim = _merge_pairs(ga, gb, sim, _exact_pairs(corpus, n_saved))
        labels = pipeline.cluster_labels(n_saved + n, ga, gb)
        mine = labels[n_saved:]
        # a component holding a saved document keeps that one, and none of this run
        saved_match = np.where(mine < n_saved, mine, -1).astype(np.int64)
        numbers = np.arange(n, dtype=np.int64)
        cluster = pipeline.first_in_order(mine, corpus.keep_rank(numbers))
        keep = (cluster == numbers) & (saved_match < 0)
        dup = np.where(keep, -1, np.where(saved_match >= 0, saved_match, n_saved + cluster))
        similarity = np.full(n, np.nan)
        for x, y in ((ga, gb), (gb, ga)):  # y the document, x the one it duplicates
            new = y >= n_saved
            docs = y[new] - n_saved
            hit = dup[docs] == x[new]
            similarity[docs[hit]] = sim[new][hit]
        _exact_connected(corpus, dup, similarity)
    compared += _exact_count(corpus)
    return _sparse(
        keep,
        cluster,
        dup,
        similarity,
        saved_match if n_saved else None,
        ga,
        gb,
        sim,
        compared,
        labels,
    )


def _saved_copies(saved: SavedIndex, items: _Items) -> np.ndarray:
    """Saved items whose sketch is an earlier saved item's: grouped by a key of the
    whole sketch, then checked slot by slot, as keys can collide.

    Only the visit's saved items are looked at: an item with the sketch of an
    earlier one shares every bucket with it, so both are among them or neither.
    """
    number = items.up(np.arange(items.n_new, items.keys.shape[1])) - items.m
    n = len(number)
    whole = np.empty(n, dtype=np.uint64)
    for start in range(0, n, CHUNK):
        rows = np.ascontiguousarray(saved.gather(number[start : start + CHUNK]))
        whole[start : start + len(rows)] = band_keys(rows, 1)[:, 0]
    order = np.argsort(whole, kind="stable")
    w = whole[order]
    head = np.r_[True, w[1:] != w[:-1]] if n else np.empty(0, bool)
    first = order[np.flatnonzero(head)[np.cumsum(head) - 1]]
    later = order[~head]
    copy = np.zeros(n, dtype=bool)
    for start in range(0, len(later), CHUNK):
        at = later[start : start + CHUNK]
        of = first[~head][start : start + CHUNK]
        same = (saved.gather(number[at]) == saved.gather(number[of])).all(1)
        copy[at[same]] = True
    return copy


def _global(items: np.ndarray, corpus: _Corpus, n_saved: int) -> np.ndarray:
    """Items (this run's sketch rows, then the saved corpus) to global document
    numbers (the saved corpus first, then this run's documents)."""
    m = corpus.store.count
    new = items < m
    return np.where(new, n_saved + corpus.doc_of(np.where(new, items, 0)), items - m)

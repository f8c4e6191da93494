"""The candidates a local run keeps for retuning: every candidate pair at or above
a floor under the threshold, and the members of the buckets too large to list
as pairs."""

from __future__ import annotations

import numpy as np

from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide.candidates import (
    CANDIDATES_FORMAT,
    bounded_candidates,
    copy_heads,
    floor_of,
)
from velmora_dedup.engines.local.corpus import _Corpus
from velmora_dedup.engines.local.decide import _Answer, _similarity
from velmora_dedup.engines.local.index import _Items, _keeps_candidates
from velmora_dedup.results.stages import StageTimer


def _floor_candidates(
    items: _Items,
    corpus: _Corpus,
    floor: float,
    options: RunOptions,
    timer: StageTimer,
    rows=None,
) -> tuple:
    """Candidate pairs at or above ``floor``, as document numbers ``(a, b, similarity,
    exact)``, and the large buckets' members ``(bucket, document, sketches)`` (one
    sketch row per distinct document, ascending)."""
    # its comparisons are the stage's own, not the run's "confirm"
    similarity = _similarity(corpus, None, options, timer, stage=None, items=items)

    def same(x: np.ndarray, y: np.ndarray) -> np.ndarray:
        return similarity(x, y) == 1.0

    head = copy_heads(items.whole, same)
    found = bounded_candidates(items.keys, head, similarity, floor, rows=rows)
    a, b, sim = found.a, found.b, found.similarity
    # sketch rows to documents (an exact copy's survivor may stand after later rows)
    a, b = corpus.doc_of(items.up(a)), corpus.doc_of(items.up(b))
    # exact copies were never sketched: each is listed with its survivor, as a copy
    # of an identical sketch is with its head
    copies, survivor = corpus.exact_copies, corpus.exact_survivor
    a, b = (
        np.r_[np.minimum(a, b), np.minimum(survivor, copies)],
        np.r_[np.maximum(a, b), np.maximum(survivor, copies)],
    )
    sim = np.r_[sim, np.ones(len(copies))]
    exact = np.r_[np.zeros(len(a) - len(copies), dtype=bool), np.ones(len(copies), dtype=bool)]
    order = np.lexsort((b, a))
    # the large buckets' members, with the sketch of each once, by document number
    rows_of = np.unique(items.up(found.member))
    docs = corpus.doc_of(rows_of)
    by_doc = np.argsort(docs, kind="stable")
    sketches = corpus.store.gather_unique(rows_of)[by_doc]
    large = (found.bucket, corpus.doc_of(items.up(found.member)), docs[by_doc], sketches)
    return a[order], b[order], sim[order], exact[order], large


def _kept_candidates(
    items: _Items,
    corpus: _Corpus,
    answer: _Answer,
    options: RunOptions,
    timer: StageTimer,
    summary: dict,
):
    """The candidates a run keeps (see :func:`velmora_dedup.engines.local.index._keeps_candidates`;
    None: it keeps none), with what they are noted in ``summary``."""
    if not _keeps_candidates(options):
        return None
    summary["candidates_floor"] = floor = floor_of(
        options.dedup.threshold, options.output.candidates_above
    )
    with timer("keep candidates"):
        candidates = _floor_candidates(items, corpus, floor, options, timer, answer.rows)
    summary["candidates_kept"] = len(candidates[0])
    bucket, _, docs, _ = candidates[4]
    summary["candidates_format"] = CANDIDATES_FORMAT
    # buckets kept as their members (candidate_buckets.parquet), and those members
    summary["candidates_large_buckets"] = int(bucket[-1]) + 1 if len(bucket) else 0
    summary["candidates_bucket_members"] = len(docs)
    return candidates

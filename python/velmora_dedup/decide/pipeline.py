"""The stages of deduplication, each a function an engine can call on its own.

Documents flow one way: texts -> too-short rule and sketches -> band choice
and LSH -> candidate pairs -> confirmed pairs -> clusters and the kept
representatives. An engine (:mod:`velmora_dedup.engines`) arranges these
stages over a corpus; the rules that decide the answer live here, and only
they, so that every engine gives the same one:

- a document is *too short* when it has fewer than ``min_words`` words or no
  word at all: it is never sketched or clustered, is its own cluster and is
  kept;
- a pair is confirmed when its similarity (the sketch estimate, or the exact
  Jaccard of the shingle sets) reaches the threshold;
- documents are visited in keep order (``keep``: input order, the most words
  first, or the highest value of a field first; ties and missing values in
  input order);
- ``cluster="representative"``: a document is removed only when its confirmed
  similarity to an already kept candidate reaches the threshold, as the
  duplicate of the most similar one (ties: the earliest in keep order)
  (:mod:`velmora_dedup.decide.representatives`);
- ``cluster="connected"``: a cluster is a connected component of confirmed
  pairs, and its first document in keep order is the one kept;
- a cluster is numbered by its kept document's number in input order.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pyarrow as pa

from velmora_dedup.config.dedup import (  # noqa: F401 - still importable from here
    CLUSTER_MODES,
    CONFIRM_MODES,
    MAX_NGRAM,
    MAX_THREADS,
    DedupOptions,
)
from velmora_dedup.decide.banding import (
    BandChoice,
    banding_errors,
    choose_bands,
    choose_recall_bands,
)
from velmora_dedup.decide.components import smallest_members
from velmora_dedup.text.sketch import sketch_texts_min_words

__all__ = [
    "band_choice",
    "cluster_labels",
    "clusters_and_keep",
    "first_in_order",
    "estimate_similarity",
    "sketch_documents",
]


def band_choice(options: DedupOptions) -> BandChoice:
    """Bands and rows for the run.

    The user's bands cut the whole sketch; by default the recall-first choice
    (:func:`~velmora_dedup.decide.banding.choose_recall_bands`), which may read only
    the first ``bands * rows`` slots: every candidate is confirmed against the
    whole sketches, so a missed pair costs more than an extra candidate.
    """
    if options.bands is None:
        if options.fp_weight is None and options.fn_weight is None:
            return choose_recall_bands(options.threshold, options.num_perm)
        return choose_bands(
            options.threshold,
            options.num_perm,
            0.5 if options.fp_weight is None else options.fp_weight,
            0.5 if options.fn_weight is None else options.fn_weight,
        )
    rows = options.num_perm // options.bands
    return BandChoice(options.bands, rows, *banding_errors(options.threshold, options.bands, rows))


# ---- too-short rule and sketches ------------------------------------------------


def sketch_documents(
    texts: Sequence[str] | pa.Array, options: DedupOptions
) -> tuple[np.ndarray, np.ndarray]:
    """``(sketches, too_short)`` of a batch of documents.

    ``too_short`` is the ``(B,)`` mask of documents with fewer than
    ``min_words`` words or without a shingle; ``sketches`` has one row per
    other document, in batch order. Too-short documents are never sketched.
    """
    # One native pass decides the rule and sketches the rest: a document without a word
    # counts as too short whatever min_words says, as all such documents share the
    # empty-set sketch and would otherwise form one big cluster.
    sketches, has_shingles, too_short = sketch_texts_min_words(
        texts,
        min_words=options.min_words,
        num_perm=options.num_perm,
        seed=options.seed,
        ngram=options.ngram,
        shingle=options.shingle,
        num_threads=options.threads,
    )
    # Never cluster empty sets, even if a kept document had no shingle after all.
    too_short |= ~has_shingles
    if too_short.any():
        sketches = sketches[~too_short]
    return sketches, too_short


# ---- confirmation ------------------------------------------------------------------


def estimate_similarity(sketches_a: np.ndarray, sketches_b: np.ndarray) -> np.ndarray:
    """Row-wise ``estimate_jaccard``: the fraction of equal positions, as float64.

    The same double division as the module function (matches / num_perm), done
    over whole arrays at once.
    """
    num_perm = sketches_a.shape[1]
    return np.count_nonzero(sketches_a == sketches_b, axis=1) / np.float64(num_perm)


# ---- clusters ----------------------------------------------------------------------


def cluster_labels(n: int, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The cluster number of each of ``n`` items: the smallest item of its component.

    ``a`` and ``b`` are confirmed pairs. An item in no pair is its own cluster.
    Items are numbered in input order, so the label is the first-seen member
    and ``labels == arange(n)`` marks the kept representatives.
    """
    return smallest_members(n, a, b)


def first_in_order(labels: np.ndarray, rank: np.ndarray) -> np.ndarray:
    """For each item, the item of its group (equal ``labels``) first in ``rank`` order."""
    n = len(labels)
    if n == 0:
        return np.empty(0, dtype=np.int64)
    order = np.lexsort((rank, labels))
    grouped = labels[order]
    head = np.r_[True, grouped[1:] != grouped[:-1]]
    first = np.empty(n, dtype=np.int64)
    first[order] = order[np.flatnonzero(head)[np.cumsum(head) - 1]]
    return first


def clusters_and_keep(
    first: np.ndarray, numbers: np.ndarray, saved_match: np.ndarray | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """``(cluster, keep)`` of documents: the cluster number and whether the document is kept.

    ``numbers`` are the documents' numbers in input order and ``first`` the number
    of the first document of each one's component (of this run's documents). A
    cluster is numbered by its first document, which is the one kept, unless the
    cluster holds a saved document (``saved_match >= 0``): the saved one is kept
    already, so none of this run is.
    """
    cluster = first.astype(np.int64, copy=False)
    keep = cluster == numbers
    if saved_match is not None:
        keep &= saved_match < 0
    return cluster, keep

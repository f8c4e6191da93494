"""The rows of a run's cluster and pair tables, and the largest clusters it reports.

Every engine and retune put their answers in these rows through the functions
here, so the columns of ``clusters.parquet`` (:data:`CLUSTER_SCHEMA`) are
filled in one place (:func:`cluster_rows`) and the largest clusters are chosen
and shown by one rule: largest first, ties to the smaller cluster number, the
kept document first among the ids shown.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass

import numpy as np
import pyarrow as pa

from velmora_dedup.io.base import Source
from velmora_dedup.io.tables import CLUSTER_SCHEMA, PAIR_SCHEMA
from velmora_dedup.io.writers import PositionColumns

__all__ = [
    "SHOWN_IDS",
    "ClusterReport",
    "cluster_batch",
    "cluster_report",
    "cluster_rows",
    "gather_shown",
    "kept_first",
    "largest_first",
    "pair_batch",
    "pair_batches",
    "source_columns",
]

SHOWN_IDS = 8  # ids listed per reported cluster


@dataclass
class ClusterReport:
    cluster: int  # number of the cluster's first document of this run
    size: int  # documents of this run in the cluster
    ids: list[str]  # the first few, kept one first
    min_similarity: float
    max_similarity: float
    saved_representative: str | None = None


def largest_first(numbers: np.ndarray, sizes: np.ndarray, top: int) -> np.ndarray:
    """The places in ``numbers`` of the ``top`` largest clusters: largest first, ties to
    the smaller cluster number."""
    return np.lexsort((numbers, -sizes))[:top]


def kept_first(number: int, members: np.ndarray) -> np.ndarray:
    """A cluster's documents as shown: its kept one ``number``, then the others
    ascending, at most :data:`SHOWN_IDS`."""
    return np.r_[number, np.setdiff1d(members, [number])][:SHOWN_IDS].astype(np.int64)


def cluster_report(
    number: int,
    size: int,
    ids: list[str],
    similarities: np.ndarray,
    saved_representative: str | None = None,
) -> ClusterReport:
    """A reported cluster; its similarity range is that of the compared ``similarities``
    (NaN where none was)."""
    s = np.asarray(similarities, dtype=np.float64)
    s = s[~np.isnan(s)]
    low, high = (float(s.min()), float(s.max())) if len(s) else (float("nan"), float("nan"))
    return ClusterReport(number, size, list(ids)[:SHOWN_IDS], low, high, saved_representative)


def gather_shown(
    members: dict[int, list[str]],
    kept: dict[int, str],
    labels: np.ndarray,
    keep: np.ndarray,
    ids: pa.Array,
) -> None:
    """Collect the ids shown of reported clusters from documents read in input order:
    ``labels[k]`` is document k's cluster, ``ids[k]`` its id. The kept one goes to
    ``kept`` (it leads the cluster's list wherever it comes in input order), the
    first others to ``members``, up to :data:`SHOWN_IDS` per cluster."""
    for k, label in enumerate(labels.tolist()):
        if keep[k]:
            kept[label] = ids[k].as_py()
            continue
        shown = members.setdefault(label, [])
        if len(shown) < SHOWN_IDS:
            shown.append(ids[k].as_py())


def source_columns(sources: list[Source]) -> tuple[pa.Array, PositionColumns]:
    """``(labels, positions)`` of the input files, indexed by a document's source number."""
    paths = pa.array([s.label for s in sources], type=pa.string())
    return paths, PositionColumns(sources)


def cluster_rows(
    ids: pa.Array,
    where: list[pa.Array],
    cluster: np.ndarray,
    keep: np.ndarray,
    too_short: pa.Array | np.ndarray,
    duplicate_of: pa.Array,
    similarity: np.ndarray,
) -> pa.RecordBatch:
    """Rows of ``clusters.parquet``. ``where`` is the documents' ``source, line, row``;
    ``duplicate_of`` holds ids (null for kept documents) and ``similarity`` NaN where
    the pair was not compared, written as null."""
    return pa.record_batch(
        [
            ids,
            *where,
            pa.array(cluster),
            pa.array(keep),
            pa.array(too_short),
            duplicate_of,
            pa.array(similarity, type=pa.float64(), from_pandas=True),
        ],
        schema=CLUSTER_SCHEMA,
    )


def cluster_batch(
    ids: pa.Array,
    source: np.ndarray,
    position: np.ndarray,
    sources: tuple[pa.Array, PositionColumns],
    cluster: np.ndarray,
    keep: np.ndarray,
    too_short: np.ndarray,
    duplicate_of: pa.Array,
    similarity: np.ndarray,
) -> pa.RecordBatch:
    """:func:`cluster_rows` of documents read by an engine: a position goes to the column
    its source's format names. ``sources`` is :func:`source_columns` of the run's
    input files."""
    paths, positions = sources
    where = [paths.take(pa.array(source)), *positions(source, position)]
    return cluster_rows(ids, where, cluster, keep, too_short, duplicate_of, similarity)


def pair_batch(id_a: pa.Array, id_b: pa.Array, similarity) -> pa.RecordBatch:
    """Rows of ``pairs.parquet``."""
    return pa.record_batch(
        [id_a, id_b, pa.array(similarity, type=pa.float64(), from_pandas=True)],
        schema=PAIR_SCHEMA,
    )


def pair_batches(
    a: np.ndarray,
    b: np.ndarray,
    similarity: np.ndarray,
    id_of: Callable[[np.ndarray], pa.Array],
    chunk: int,
) -> Iterator[pa.RecordBatch]:
    """The pairs of document numbers ``(a, b)`` as rows of ``pairs.parquet``, ``chunk``
    rows a batch, the ids from ``id_of``."""
    for start in range(0, len(a), chunk):
        part = slice(start, start + chunk)
        yield pair_batch(id_of(a[part]), id_of(b[part]), similarity[part])

"""The per-partition kernels of the Dask engine: plain pandas and NumPy over one partition.

:mod:`.dask` arranges them into Dask collections; each runs on a worker and
is testable alone. A document's global id is ``partition << ID_BITS | its
number within the partition``, which orders ids as the input is ordered
without any coordination between tasks.
"""

from __future__ import annotations

import logging
import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup._native import band_keys
from velmora_dedup.decide import pipeline
from velmora_dedup.decide.pipeline import DedupOptions
from velmora_dedup.decide.representatives import (
    bucket_rows,
    copies_of_removed,
    keep_key,
    order_by_key,
    representatives,
)
from velmora_dedup.errors import BadInputError, RunError
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import ReadOptions, Source, read_batches
from velmora_dedup.io.writers import write_deduplicated, write_table
from velmora_dedup.results import tables
from velmora_dedup.results.clusters import (
    cluster_batch,
    gather_shown,
    pair_batch,
    source_columns,
)
from velmora_dedup.text.sketch import text_hashes, word_counts

__all__ = [
    "ASSIGNED_META",
    "CANDIDATE_META",
    "EDGE_META",
    "ID_BITS",
    "LOCAL_MASK",
    "ROW_META",
    "at_dst",
    "at_src",
    "at_src_meta",
    "band_rows",
    "component_members",
    "connected_keep",
    "divisions",
    "doc_meta",
    "keys_meta",
    "members_meta",
    "merge_pairs",
    "pair_meta",
    "representative_keep",
    "sketch_partition",
    "write_pairs",
    "write_partition",
]

ID_BITS = 32
LOCAL_MASK = (1 << ID_BITS) - 1


class _WarningHold(logging.Filter):
    """Holds back the package's warnings made on a thread that asked for it.

    A worker's log goes to the worker's stderr (or nowhere), with its own
    format; the warnings of a task are returned to the client instead, which
    shows them as the local engine does, in input order.
    """

    def __init__(self) -> None:
        super().__init__()
        self.local = threading.local()

    def filter(self, record: logging.LogRecord) -> bool:
        held = getattr(self.local, "held", None)
        if held is None:
            return True
        held.append(record.getMessage())
        return False


_HOLD = _WarningHold()


@contextmanager
def _held_warnings() -> Iterator[list[str]]:
    """The package's warnings logged by this thread in the body, not shown."""
    logger = logging.getLogger("velmora_dedup")
    if _HOLD not in logger.filters:
        logger.addFilter(_HOLD)
    held: list[str] = []
    _HOLD.local.held = held
    try:
        yield held
    finally:
        _HOLD.local.held = None


def divisions(n_parts: int) -> tuple[int, ...]:
    # partition p holds the ids p << 32 .. (p << 32) + count - 1
    return tuple(p << ID_BITS for p in range(n_parts)) + ((n_parts << ID_BITS) - 1,)


STRING = pd.ArrowDtype(pa.string())


def doc_meta(width: int) -> pd.DataFrame:
    # missing and score: the document's keep key (representatives.keep_key)
    columns = {
        "doc_id": pd.Series([], dtype=STRING),
        "missing": np.empty(0, bool),
        "score": np.empty(0, np.float64),
    }
    columns.update({f"s{j}": np.empty(0, np.uint64) for j in range(width)})
    return pd.DataFrame(columns, index=pd.Index(np.empty(0, np.int64), name="gid"))


def keys_meta(num_bands: int) -> pd.DataFrame:
    return pd.DataFrame(
        {f"k{b}": np.empty(0, np.uint64) for b in range(num_bands)},
        index=pd.Index(np.empty(0, np.int64), name="gid"),
    )


def sketch_partition(
    part: int,
    sources: list[Source],
    read: ReadOptions,
    dedup: DedupOptions,
    num_bands: int,
    width: int,
    strict: bool,
    slots: int | None = None,
    copies: pd.DataFrame | None = None,
) -> tuple[pd.DataFrame, pd.DataFrame, dict, np.ndarray]:
    """Stage 1 for one partition: ``(documents, band keys, counts, too-short mask)``.

    ``documents`` holds each sketched document's id, keep key and (``width``
    > 0) its sketch, indexed by global id; ``band keys`` one column per band,
    read from the first ``slots`` slots of each sketch (None: all of it).
    ``copies`` (indexed by global id) are the partition's exact copies: never
    sketched, and never too short.
    """
    skip = (
        np.sort(copies.index.to_numpy(np.int64) & LOCAL_MASK)
        if copies is not None and len(copies)
        else None
    )
    problems = Problems(strict=strict)
    gids, ids, sketches, keys, shorts, missing, scores = [], [], [], [], [], [], []
    count = text_bytes = 0
    refused = None
    with _held_warnings() as shown:
        try:
            for batch in read_batches(sources, read, problems):
                if skip is None:
                    rows, too_short = pipeline.sketch_documents(batch.texts, dedup)
                    sketched = np.flatnonzero(~too_short)
                else:
                    rows, too_short, sketched = _sketch_but_copies(batch.texts, count, skip, dedup)
                gids.append((part << ID_BITS) | (count + sketched))
                ids.append(batch.ids.take(pa.array(sketched)).cast(pa.string()))
                keys.append(band_keys(rows[:, :slots], num_bands))
                m, score = _keep_key(batch, sketched, dedup)
                missing.append(m)
                scores.append(score)
                if width:
                    sketches.append(rows)
                shorts.append(too_short)
                count += len(batch)
                text_bytes += batch.text_bytes
        except BadInputError as error:
            # Partitions finish in any order; the client names the first
            # refusal in input order, so this one is returned, not raised.
            refused = str(error)
    if count > LOCAL_MASK:
        raise RunError(f"partition {part} holds more than {LOCAL_MASK} documents; split its input")
    index = pd.Index(np.concatenate(gids) if gids else np.empty(0, np.int64), name="gid")
    # The ids stay in their Arrow buffers: no Python str per document here.
    doc_ids = pd.arrays.ArrowExtensionArray(pa.chunked_array(ids, type=pa.string()))
    docs = pd.DataFrame(
        {
            "doc_id": doc_ids,
            "missing": np.concatenate(missing) if missing else np.empty(0, bool),
            "score": np.concatenate(scores) if scores else np.empty(0, np.float64),
        },
        index=index,
    )
    if width:
        block = np.concatenate(sketches) if sketches else np.empty((0, width), np.uint64)
        docs = pd.concat(
            [docs, pd.DataFrame(block, index=index, columns=[f"s{j}" for j in range(width)])],
            axis=1,
        )
    key_block = np.concatenate(keys) if keys else np.empty((0, num_bands), np.uint64)
    key_frame = pd.DataFrame(key_block, index=index, columns=[f"k{b}" for b in range(num_bands)])
    short = np.concatenate(shorts) if shorts else np.empty(0, bool)
    counts = {
        "documents": count,
        "text_bytes": text_bytes,
        "too_short": int(short.sum()),
        "problems": dict(problems.counts),
        "warnings": shown,
        "once": problems.once,
        "refused": refused,
    }
    return docs, key_frame, counts, short


def _sketch_but_copies(texts, count: int, skip: np.ndarray, dedup: DedupOptions):
    """``(sketches, too_short, sketched)`` of a batch whose first document is number
    ``count`` in its partition, leaving out the documents numbered in ``skip``."""
    copy = np.isin(np.arange(count, count + len(texts), dtype=np.int64), skip)
    keep = np.flatnonzero(~copy)
    sub = [texts[i] for i in keep.tolist()] if isinstance(texts, list) else texts.take(keep)
    rows, short = pipeline.sketch_documents(sub, dedup)
    too_short = np.zeros(len(texts), dtype=bool)
    too_short[keep] = short
    return rows, too_short, keep[~short]


# ---- exact copies ---------------------------------------------------------------------------

# One row per document that is not too short: its text hash, keep key and id.
HASH_META = pd.DataFrame(
    {
        "h0": np.empty(0, np.uint64),
        "h1": np.empty(0, np.uint64),
        "gid": np.empty(0, np.int64),
        "missing": np.empty(0, bool),
        "score": np.empty(0, np.float64),
        "doc_id": pd.Series([], dtype=STRING),
    }
)
# One row per exact copy: the survivor of its group (first in keep order), with both ids.
COPY_META = pd.DataFrame(
    {
        "gid": np.empty(0, np.int64),
        "g0": np.empty(0, np.int64),
        "doc_id": pd.Series([], dtype=STRING),
        "g0_id": pd.Series([], dtype=STRING),
        # the copy's own keep key: it is decided at its own place in keep order
        "missing": np.empty(0, bool),
        "score": np.empty(0, np.float64),
    }
)


def hash_partition(part: int, sources: list[Source], read: ReadOptions, dedup: DedupOptions):
    """The exact pass's stage for one partition: a :data:`HASH_META` row per document
    that is not too short (too-short ones are never exact copies). Bad input is
    counted and warned about by the sketching stage, which reads the same documents."""
    frames, count = [], 0
    for batch in read_batches(sources, read, Problems(silent=True)):
        hashes = text_hashes(batch.texts, shingle=dedup.shingle, num_threads=dedup.threads)
        words = word_counts(batch.texts, shingle=dedup.shingle, num_threads=dedup.threads)
        # the too-short rule of pipeline.sketch_documents: no word, or fewer than min_words
        full = np.flatnonzero(words >= max(dedup.min_words, 1))
        missing, score = _keep_key(batch, full, dedup)
        frames.append(
            pd.DataFrame(
                {
                    "h0": hashes[full, 0],
                    "h1": hashes[full, 1],
                    "gid": (part << ID_BITS) | (count + full),
                    "missing": missing,
                    "score": score,
                    "doc_id": pd.arrays.ArrowExtensionArray(
                        batch.ids.take(pa.array(full)).cast(pa.string())
                    ),
                }
            )
        )
        count += len(batch)
    return pd.concat(frames, ignore_index=True) if frames else HASH_META


def exact_copies(frame: pd.DataFrame) -> pd.DataFrame:
    """The :data:`COPY_META` rows of the groups of equal hash in ``frame`` (all of a
    group's rows are in it): every member but the first in keep order."""
    if not len(frame):
        return COPY_META
    h0, h1 = frame["h0"].to_numpy(np.uint64), frame["h1"].to_numpy(np.uint64)
    gid = frame["gid"].to_numpy(np.int64)
    rank = order_by_key(frame["missing"].to_numpy(bool), frame["score"].to_numpy(np.float64), gid)
    order = np.lexsort((rank, h1, h0))
    h0, h1 = h0[order], h1[order]
    head = np.r_[True, (h0[1:] != h0[:-1]) | (h1[1:] != h1[:-1])]
    first = order[np.flatnonzero(head)[np.cumsum(head) - 1]]
    copy = order[~head]
    survivor = first[~head]
    ids = pa.array(frame["doc_id"], type=pa.string(), from_pandas=True)
    return pd.DataFrame(
        {
            "gid": gid[copy],
            "g0": gid[survivor],
            "doc_id": pd.arrays.ArrowExtensionArray(ids.take(pa.array(copy))),
            "g0_id": pd.arrays.ArrowExtensionArray(ids.take(pa.array(survivor))),
            "missing": frame["missing"].to_numpy(bool)[copy],
            "score": frame["score"].to_numpy(np.float64)[copy],
        }
    )


def copy_answers(
    frame: pd.DataFrame, representative: bool, measured: bool = True
) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Each exact copy's :data:`ASSIGNED_META` row and its pair (:func:`pair_meta`).

    ``frame``: :data:`COPY_META` rows left-joined with the survivor's assigned row
    (``cluster``, ``dup_id``, ``similarity``; null when the survivor is in no
    component, so kept). A copy of a kept survivor duplicates it at 1.0; connected,
    a copy of a removed one duplicates its component's kept one, at the survivor's
    similarity to it when that pair was compared. (By representative the copies of
    survivors in a component are decided with it, in :func:`representative_keep`.) The pair is the copy's with the one it duplicates
    by representative, with its survivor when connected. Not ``measured``
    (``confirm="none"``): no similarity, as no pair is measured.
    """
    gid = frame["gid"].to_numpy(np.int64)
    g0 = frame["g0"].to_numpy(np.int64)
    alone = frame["cluster"].isna().to_numpy(bool)
    cluster = np.where(alone, g0, frame["cluster"].fillna(0).to_numpy(np.int64))
    kept = cluster == g0
    g0_id = pa.array(frame["g0_id"], type=pa.string(), from_pandas=True)
    dup_id = pa.array(frame["dup_id"], type=pa.string(), from_pandas=True)
    sim = frame["similarity"].to_numpy(np.float64, na_value=np.nan)
    dup = pc.if_else(pa.array(kept), g0_id, dup_id)
    similarity = np.where(kept, 1.0, sim) if measured else np.full(len(gid), np.nan)
    assigned = pd.DataFrame(
        {
            "gid": gid,
            "cluster": cluster,
            "dup_id": pd.arrays.ArrowExtensionArray(dup),
            "similarity": similarity,
        }
    )
    other, other_id, pair_sim = (
        (cluster, dup, similarity) if representative else (g0, g0_id, np.ones(len(gid)))
    )
    if not measured:
        pair_sim = similarity
    own_id = pa.array(frame["doc_id"], type=pa.string(), from_pandas=True)
    swap = other > gid
    pairs = pd.DataFrame(
        {
            "src": np.where(swap, gid, other),
            "dst": np.where(swap, other, gid),
            "id_a": pc.if_else(pa.array(swap), own_id, other_id).to_numpy(zero_copy_only=False),
            "id_b": pc.if_else(pa.array(swap), other_id, own_id).to_numpy(zero_copy_only=False),
            "similarity": pair_sim,
            "confirmed": np.ones(len(gid), dtype=bool),
        }
    )
    return assigned, pairs


def survivor_rows(frame: pd.DataFrame) -> pd.DataFrame:
    """:data:`ASSIGNED_META` rows of survivors in no component (``g0``): kept, each
    its own cluster, which its copies join."""
    gid = frame["g0"].to_numpy(np.int64)
    return pd.DataFrame(
        {
            "gid": gid,
            "cluster": gid,
            "dup_id": pd.arrays.ArrowExtensionArray(pa.nulls(len(gid), pa.string())),
            "similarity": np.full(len(gid), np.nan),
        }
    )


def copy_assigned(frame: pd.DataFrame, representative: bool, measured: bool) -> pd.DataFrame:
    return copy_answers(frame, representative, measured)[0]


def copy_pairs(frame: pd.DataFrame, representative: bool, measured: bool) -> pd.DataFrame:
    return copy_answers(frame, representative, measured)[1]


def _keep_key(batch, sketched: np.ndarray, dedup: DedupOptions) -> tuple[np.ndarray, np.ndarray]:
    """The keep key of the batch's sketched documents (too-short ones are never ranked)."""
    words = values = None
    if dedup.keep == "longest":
        words = word_counts(batch.texts, shingle="word", num_threads=dedup.threads)[sketched]
    elif dedup.keep == "field":
        # the field's value per document, NaN where the document has none
        values = np.asarray(batch.keep_value, np.float64)[sketched]
    return keep_key(len(sketched), dedup.keep, words, values)


# ---- buckets and confirmation ------------------------------------------------------------


ROW_META = pd.DataFrame(
    {"band": np.empty(0, np.int32), "key": np.empty(0, np.uint64), "gid": np.empty(0, np.int64)}
)
EDGE_META = pd.DataFrame(
    {
        "band": np.empty(0, np.int32),
        "key": np.empty(0, np.uint64),
        "src": np.empty(0, np.int64),
        "dst": np.empty(0, np.int64),
    }
)
CANDIDATE_META = EDGE_META[["src", "dst"]]


def band_rows(frame: pd.DataFrame) -> pd.DataFrame:
    """One ``(band, key, gid)`` row per band of each document."""
    keys = frame.to_numpy(np.uint64)
    n, bands = keys.shape
    return pd.DataFrame(
        {
            "band": np.tile(np.arange(bands, dtype=np.int32), n),
            "key": keys.reshape(-1),
            "gid": np.repeat(frame.index.to_numpy(np.int64), bands),
        }
    )


def merge_pairs(first: pd.DataFrame, second: pd.DataFrame) -> pd.DataFrame:
    # both hold the pairs of the same range of larger ends
    return pd.concat([first, second], ignore_index=True).drop_duplicates(["src", "dst"])


def at_src(edges: pd.DataFrame, docs: pd.DataFrame, width: int) -> pd.DataFrame:
    """Edges of one source partition (indexed by src) with the source's id and sketch."""
    src = edges.index.to_numpy(np.int64)
    dst = edges["dst"].to_numpy(np.int64)
    if len(src):
        # a pair found in several bands arrives here once per band
        order = np.lexsort((dst, src))
        src, dst = src[order], dst[order]
        distinct = np.r_[True, (src[1:] != src[:-1]) | (dst[1:] != dst[:-1])]
        src, dst = src[distinct], dst[distinct]
    at = docs.index.get_indexer(src)
    out = pd.DataFrame({"src": src, "dst": dst, "id_a": docs["doc_id"].to_numpy()[at]})
    if width:
        block = docs[[f"s{j}" for j in range(width)]].to_numpy(np.uint64)[at]
        out = pd.concat([out, pd.DataFrame(block, columns=[f"a{j}" for j in range(width)])], axis=1)
    return out


def at_dst(edges: pd.DataFrame, docs: pd.DataFrame, width: int, threshold: float) -> pd.DataFrame:
    """Edges of one target partition (indexed by dst), compared and marked confirmed."""
    dst = edges.index.to_numpy(np.int64)
    at = docs.index.get_indexer(dst)
    out = pd.DataFrame(
        {
            "src": edges["src"].to_numpy(np.int64),
            "dst": dst,
            "id_a": edges["id_a"].to_numpy(),
            "id_b": docs["doc_id"].to_numpy()[at],
        }
    )
    if width:
        a = edges[[f"a{j}" for j in range(width)]].to_numpy(np.uint64)
        b = docs[[f"s{j}" for j in range(width)]].to_numpy(np.uint64)[at]
        sim = pipeline.estimate_similarity(a, b)
        out["similarity"] = sim
        out["confirmed"] = sim >= threshold
    else:
        out["similarity"] = np.nan
        out["confirmed"] = True
    return out


def pair_meta() -> pd.DataFrame:
    return pd.DataFrame(
        {
            "src": np.empty(0, np.int64),
            "dst": np.empty(0, np.int64),
            "id_a": pd.Series([], dtype=object),
            "id_b": pd.Series([], dtype=object),
            "similarity": np.empty(0, np.float64),
            "confirmed": np.empty(0, bool),
        }
    )


def at_src_meta(width: int) -> pd.DataFrame:
    columns = {
        "src": np.empty(0, np.int64),
        "dst": np.empty(0, np.int64),
        "id_a": pd.Series([], dtype=object),
    }
    columns.update({f"a{j}": np.empty(0, np.uint64) for j in range(width)})
    return pd.DataFrame(columns)


# ---- kept documents and what the others duplicate ---------------------------------------------

# Per document of a component: the global id of its cluster's kept document (its own
# when kept), the id of the kept document it duplicates (null when kept) and the
# similarity of that pair (NaN when it was not measured).
ASSIGNED_META = pd.DataFrame(
    {
        "gid": np.empty(0, np.int64),
        "cluster": np.empty(0, np.int64),
        "dup_id": pd.Series([], dtype=STRING),
        "similarity": np.empty(0, np.float64),
    }
)


def members_meta(width: int, num_bands: int, copies: bool = False) -> pd.DataFrame:
    columns = {"gid": np.empty(0, np.int64), "label": np.empty(0, np.int64)}
    columns.update(doc_meta(width).items())
    columns.update({f"k{b}": np.empty(0, np.uint64) for b in range(num_bands)})
    if copies:
        # the survivor of an exact copy's group, -1 for a visited member
        columns["copy_of"] = np.empty(0, np.int64)
    return pd.DataFrame(columns)


def with_copy_of(frame: pd.DataFrame) -> pd.DataFrame:
    """Members of components, marked as none an exact copy."""
    return frame.assign(copy_of=np.full(len(frame), -1, dtype=np.int64))


def copy_members(frame: pd.DataFrame, width: int, num_bands: int) -> pd.DataFrame:
    """Exact copies (:data:`COPY_META` joined with their survivor's ``label``) as rows of
    the members of their survivor's component: their own id and keep key, and no
    sketch or band keys of their own (the survivor's stand for them)."""
    n = len(frame)
    columns = {
        "gid": frame["gid"].to_numpy(np.int64),
        "label": frame["label"].to_numpy(np.int64),
        "doc_id": frame["doc_id"].astype(STRING).array,
        "missing": frame["missing"].to_numpy(bool),
        "score": frame["score"].to_numpy(np.float64),
    }
    zero = np.zeros(n, dtype=np.uint64)
    columns.update({f"s{j}": zero for j in range(width)})
    columns.update({f"k{b}": zero for b in range(num_bands)})
    columns["copy_of"] = frame["g0"].to_numpy(np.int64)
    return pd.DataFrame(columns)


def component_members(
    labels: pd.DataFrame, docs: pd.DataFrame, keys: pd.DataFrame | None
) -> pd.DataFrame:
    """The documents of one partition that lie in a component, with their component label.

    ``labels`` is indexed by node and holds a row ``(node, label)`` for every
    member of a component found in this partition, the component's smallest
    node (its label) among them, possibly more than once. Each member gets
    its row of ``docs`` and (``keys`` given) of its band keys.
    """
    node = labels.index.to_numpy(np.int64)
    label = labels["label"].to_numpy(np.int64)
    node, first = np.unique(node, return_index=True)
    label = label[first]
    at = docs.index.get_indexer(node)
    frame = docs.iloc[at].reset_index(drop=True)
    parts = [pd.DataFrame({"gid": node, "label": label}), frame]
    if keys is not None:
        parts.append(keys.iloc[keys.index.get_indexer(node)].reset_index(drop=True))
    return pd.concat(parts, axis=1)


def _kept_first(frame: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """Members' gids, and each one's place in keep order among the frame's."""
    gid = frame["gid"].to_numpy(np.int64)
    rank = order_by_key(frame["missing"].to_numpy(bool), frame["score"].to_numpy(np.float64), gid)
    return gid, rank


def connected_keep(frame: pd.DataFrame) -> pd.DataFrame:
    """Each component's kept document, the first of its members in keep order.

    ``frame`` holds every member of the components it has (rows of
    :func:`component_members` gathered by label). The similarity of each
    removed member to the kept one is joined later, from the confirmed edges.
    """
    gid, rank = _kept_first(frame)
    kept = pipeline.first_in_order(frame["label"].to_numpy(np.int64), rank)
    ids = pa.array(frame["doc_id"], type=pa.string(), from_pandas=True)
    dup = ids.take(pa.array(kept, mask=kept == np.arange(len(kept))))
    return pd.DataFrame(
        {
            "gid": gid,
            "cluster": gid[kept],
            "dup_id": pd.arrays.ArrowExtensionArray(dup),
            "similarity": np.full(len(gid), np.nan),
        }
    )


def representative_keep(
    frame: pd.DataFrame, width: int, num_bands: int, threshold: float
) -> tuple[pd.DataFrame, pd.DataFrame, int]:
    """Removal by representative over the components gathered in one partition.

    Returns ``(assigned, pairs, compared)``: the :data:`ASSIGNED_META` rows of
    every member, the confirmed pairs seen (:func:`pair_meta`, ``src < dst``)
    and the number of pairs compared. Candidates never cross components, so
    one visit over all of a partition's components decides each exactly as a
    visit over the whole corpus would (keep order among a component's
    members is their order among all documents). ``width`` 0: nothing is
    compared, every candidate counts as alike.
    """
    copies = None
    if "copy_of" in frame.columns:
        is_copy = frame["copy_of"].to_numpy(np.int64) >= 0
        copies = frame[is_copy].drop_duplicates("gid")
        frame = frame[~is_copy].reset_index(drop=True)
    gid, rank = _kept_first(frame)
    keys = np.ascontiguousarray(frame[[f"k{b}" for b in range(num_bands)]].to_numpy(np.uint64).T)
    similarity = None
    if width:
        sketches = frame[[f"s{j}" for j in range(width)]].to_numpy(np.uint64)

        def similarity(a: np.ndarray, b: np.ndarray) -> np.ndarray:
            return pipeline.estimate_similarity(sketches[a], sketches[b])

    rows = bucket_rows(keys, len(gid), rank)
    found = representatives(keys, len(gid), rank, similarity, threshold, rows=rows)
    dup = found.duplicate_of
    removed = dup >= 0
    local = np.arange(len(gid), dtype=np.int64)
    kept_of = np.where(removed, dup, local)
    ids = pa.array(frame["doc_id"], type=pa.string(), from_pandas=True)
    own = np.arange(len(gid), dtype=np.int64)
    sim_of = found.similarity
    a, b, sim = found.pairs
    compared = found.compared
    if copies is not None and len(copies):
        c_own, c_dup, c_sim, more = _copy_decisions(
            copies, frame, gid, rank, rows, found, similarity, threshold
        )
        compared += more
        # the copies are numbered after the members
        own = np.r_[own, len(gid) + np.arange(len(copies), dtype=np.int64)]
        kept_of = np.r_[kept_of, c_dup]
        removed = np.r_[removed, np.ones(len(copies), dtype=bool)]
        sim_of = np.r_[sim_of, c_sim]
        a, b, sim = np.r_[a, c_dup], np.r_[b, len(gid) + c_own], np.r_[sim, c_sim]
        gid = np.r_[gid, copies["gid"].to_numpy(np.int64)]
        ids = pa.concat_arrays(
            [ids, pa.array(copies["doc_id"], type=pa.string(), from_pandas=True)]
        )
    assigned = pd.DataFrame(
        {
            "gid": gid[own],
            "cluster": gid[kept_of],
            "dup_id": pd.arrays.ArrowExtensionArray(ids.take(pa.array(kept_of, mask=~removed))),
            "similarity": sim_of,
        }
    )
    # smaller global id first, as the bucket edges have it
    swap = gid[a] > gid[b]
    a, b = np.where(swap, b, a), np.where(swap, a, b)
    pairs = pd.DataFrame(
        {
            "src": gid[a],
            "dst": gid[b],
            "id_a": ids.take(pa.array(a)).to_numpy(zero_copy_only=False),
            "id_b": ids.take(pa.array(b)).to_numpy(zero_copy_only=False),
            "similarity": sim,
            "confirmed": np.ones(len(a), dtype=bool),
        }
    )
    return assigned, pairs, compared


def _copy_decisions(copies, frame, gid, rank, rows, found, similarity, threshold):
    """``(copies, duplicate_of, similarity, compared)`` of a task's exact copies, as
    member numbers (``copies`` 0.. in their own order): a copy of a kept survivor
    duplicates it at 1.0, one of a removed survivor is decided at its own place
    (:func:`~velmora_dedup.decide.representatives.copies_of_removed`)."""
    survivor = pd.Index(gid).get_indexer(copies["copy_of"].to_numpy(np.int64))
    n = len(gid)
    # each copy's place among the members in keep order
    joint = order_by_key(
        np.r_[frame["missing"].to_numpy(bool), copies["missing"].to_numpy(bool)],
        np.r_[frame["score"].to_numpy(np.float64), copies["score"].to_numpy(np.float64)],
        np.r_[gid, copies["gid"].to_numpy(np.int64)],
    )[n:]
    among = np.empty(len(joint), dtype=np.int64)
    among[np.argsort(joint, kind="stable")] = np.arange(len(joint), dtype=np.int64)
    dup = survivor.astype(np.int64)
    sim = np.full(len(dup), 1.0 if similarity is not None else np.nan)
    gone = found.duplicate_of[survivor] >= 0
    compared = 0
    if gone.any():
        dup[gone], sim[gone], compared = copies_of_removed(
            rows, rank, found, survivor[gone], (joint - among)[gone], similarity, threshold
        )
    return np.arange(len(dup), dtype=np.int64), dup, sim, compared


# ---- outputs ------------------------------------------------------------------------------------


def write_partition(
    part: int,
    sources: list[Source],
    assigned: pd.DataFrame,
    too_short: np.ndarray,
    offsets: np.ndarray,
    top_clusters: np.ndarray,
    staging_dir: str | None,
    dedup_paths: list[str] | None,
    options,
    snapshots: dict[str, tuple[int, int]] | None = None,
) -> dict:
    """Stage 5 for one partition: its rows of the cluster table and of the deduplicated copy.

    ``assigned`` holds the :data:`ASSIGNED_META` rows of the partition's
    documents that lie in a component; every other document is kept and is
    its own cluster. Returns its counts and the ids of its members of the
    largest clusters (``top_clusters``, by the global id of the kept document).
    """
    node = assigned["gid"].to_numpy(np.int64)
    local = np.arange(len(too_short), dtype=np.int64)
    gid = (part << ID_BITS) | local
    gid_cluster = gid.copy()
    gid_cluster[node & LOCAL_MASK] = assigned["cluster"].to_numpy(np.int64)
    similarity = np.full(len(gid), np.nan)
    similarity[node & LOCAL_MASK] = assigned["similarity"].to_numpy(np.float64)
    # row of each document's duplicate_of among the partition's assigned rows, -1: none
    dup_at = np.full(len(gid), -1, dtype=np.int64)
    dup_at[node & LOCAL_MASK] = np.arange(len(node))
    dup_ids = pa.array(assigned["dup_id"], type=pa.string(), from_pandas=True)
    cluster, keep = pipeline.clusters_and_keep(
        offsets[gid_cluster >> ID_BITS] + (gid_cluster & LOCAL_MASK), offsets[part] + local
    )
    result = {"kept": int(keep.sum()), "members": {}, "kept_ids": {}}

    wanted = np.isin(gid_cluster, top_clusters)
    need_ids = wanted.any()
    if staging_dir is None and not need_ids:
        return result
    columns = source_columns(sources)
    seen = 0
    positions: list[np.ndarray] = []  # line numbers, for the deduplicated copy

    def table_batches():
        # The documents come back in the order, and with the numbers, of stage 1.
        nonlocal seen
        for batch in read_batches(sources, options.read, Problems(silent=True)):
            span = slice(seen, seen + len(batch))
            seen += len(batch)
            positions.append(batch.position)
            at = np.flatnonzero(wanted[span])
            labels, kept, ids = gid_cluster[span][at], keep[span][at], batch.ids.take(at)
            gather_shown(result["members"], result["kept_ids"], labels, kept, ids)
            yield cluster_batch(
                batch.ids,
                batch.source,
                batch.position,
                columns,
                cluster[span],
                keep[span],
                too_short[span],
                dup_ids.take(pa.array(dup_at[span], mask=dup_at[span] < 0)),
                similarity[span],
            )

    if staging_dir is None:
        for _ in table_batches():
            pass
    else:
        name = f"part-{part:05d}"
        jsonl = options.output.jsonl
        write_table(
            os.path.join(staging_dir, tables.CLUSTERS, name + ".parquet"),
            tables.CLUSTER_SCHEMA,
            table_batches(),
            os.path.join(staging_dir, tables.CLUSTERS_JSONL, name + ".jsonl") if jsonl else None,
        )
    if seen != len(too_short):
        raise RunError(
            f"partition {part}: the input changed during the run "
            f"({seen} documents now, {len(too_short)} before)"
        )
    if staging_dir is None:
        return result
    if dedup_paths is not None:
        result["written"] = write_deduplicated(
            staging_dir,
            sources,
            keep,
            options.read,
            rel_paths=dedup_paths,
            positions=np.concatenate(positions) if positions else None,
            snapshots=snapshots,
            drop_bad=options.output.drop_bad,
        )
    return result


def write_pairs(
    frame: pd.DataFrame, staging_dir: str, jsonl: bool, partition_info: dict | None = None
) -> pd.DataFrame:
    name = f"part-{partition_info['number'] if partition_info else 0:05d}"
    ok = frame["confirmed"].to_numpy(bool)
    batch = pair_batch(
        pa.array(frame["id_a"].to_numpy()[ok], type=pa.string()),
        pa.array(frame["id_b"].to_numpy()[ok], type=pa.string()),
        frame["similarity"].to_numpy()[ok],
    )
    write_table(
        os.path.join(staging_dir, tables.PAIRS, name + ".parquet"),
        tables.PAIR_SCHEMA,
        [batch],
        os.path.join(staging_dir, tables.PAIRS_JSONL, name + ".jsonl") if jsonl else None,
    )
    return pd.DataFrame({"rows": [len(batch)]})

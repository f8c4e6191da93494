"""The Dask engine's kernels of the keep stage: the members of the components gathered
by label, each component decided in one task, and the exact copies' answers.

Plain pandas and NumPy over one partition; keep order and the visit of removal by
representative are those of :mod:`velmora_dedup.decide.representatives`, so a
component decided here is decided as the local engine decides it.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.decide import pipeline
from velmora_dedup.decide.representatives import (
    bucket_rows,
    copies_of_removed,
    order_by_key,
    representatives,
)
from velmora_dedup.engines.dask.kernels_read import STRING, doc_meta

__all__ = [
    "ASSIGNED_META",
    "component_members",
    "connected_keep",
    "copy_answers",
    "copy_assigned",
    "copy_members",
    "copy_pairs",
    "members_meta",
    "representative_keep",
    "survivor_rows",
    "with_copy_of",
]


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
    """Exact copies (:data:`~.kernels_read.COPY_META` joined with their survivor's
    ``label``) as rows of the members of their survivor's component: their own id and
    keep key, and no sketch or band keys of their own (the survivor's stand for them)."""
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
    every member, the confirmed pairs seen (:func:`~.kernels_candidates.pair_meta`,
    ``src < dst``) and the number of pairs compared. Candidates never cross components, so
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


# ---- exact copies of documents in no component --------------------------------------------------


def copy_answers(
    frame: pd.DataFrame, representative: bool, measured: bool = True
) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Each exact copy's :data:`ASSIGNED_META` row and its pair
    (:func:`~.kernels_candidates.pair_meta`).

    ``frame``: :data:`~.kernels_read.COPY_META` rows left-joined with the survivor's
    assigned row (``cluster``, ``dup_id``, ``similarity``; null when the survivor is in
    no component, so kept). A copy of a kept survivor duplicates it at 1.0; connected,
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

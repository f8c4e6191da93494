"""The Dask engine's kernels of the candidate stages: band rows, bucket edges and their
comparison, each over one partition.

A candidate edge is compared where its ends' sketches were made: it first meets
its smaller end's row in that end's partition (:func:`at_src`), then its larger
end's (:func:`at_dst`), where the two sketches are compared.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from velmora_dedup.decide import pipeline

__all__ = [
    "CANDIDATE_META",
    "EDGE_META",
    "ROW_META",
    "at_dst",
    "at_src",
    "at_src_meta",
    "band_rows",
    "merge_pairs",
    "pair_meta",
]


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

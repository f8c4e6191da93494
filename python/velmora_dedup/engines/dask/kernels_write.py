"""The Dask engine's writers: each partition's rows of the tables and of the deduplicated copy.

They run on the workers, which write under the run's staging directory.
"""

from __future__ import annotations

import os

import numpy as np
import pandas as pd
import pyarrow as pa

from velmora_dedup.decide import pipeline
from velmora_dedup.engines.dask.kernels_read import ID_BITS, LOCAL_MASK
from velmora_dedup.errors import RunError
from velmora_dedup.io import tables
from velmora_dedup.io.base import Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import read_batches
from velmora_dedup.io.writers import write_deduplicated, write_table
from velmora_dedup.results.clusters import (
    cluster_batch,
    gather_shown,
    pair_batch,
    source_columns,
)

__all__ = ["write_pairs", "write_partition"]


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
    local, gid_cluster, similarity, dup_at, dup_ids = _assigned_columns(
        part, assigned, len(too_short)
    )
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


def _assigned_columns(part: int, assigned: pd.DataFrame, n: int):
    """``(local, gid_cluster, similarity, dup_at, dup_ids)`` of the partition's ``n`` documents.

    Each document's number in the partition, the global id of its cluster's kept
    document (its own outside a component), its similarity to the one it duplicates
    (NaN: none), and the row of its ``duplicate_of`` among ``dup_ids``, the assigned
    rows' ids (-1: none).
    """
    node = assigned["gid"].to_numpy(np.int64)
    local = np.arange(n, dtype=np.int64)
    gid = (part << ID_BITS) | local
    gid_cluster = gid.copy()
    gid_cluster[node & LOCAL_MASK] = assigned["cluster"].to_numpy(np.int64)
    similarity = np.full(len(gid), np.nan)
    similarity[node & LOCAL_MASK] = assigned["similarity"].to_numpy(np.float64)
    # row of each document's duplicate_of among the partition's assigned rows, -1: none
    dup_at = np.full(len(gid), -1, dtype=np.int64)
    dup_at[node & LOCAL_MASK] = np.arange(len(node))
    dup_ids = pa.array(assigned["dup_id"], type=pa.string(), from_pandas=True)
    return local, gid_cluster, similarity, dup_at, dup_ids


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

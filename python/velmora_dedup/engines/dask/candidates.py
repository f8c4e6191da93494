"""Stages 2 and 3 of a Dask run: the band rows shuffled into buckets, and the bucket
edges (and the rescue pairs of the buckets that need them) compared."""

from __future__ import annotations

from velmora_dedup.decide.buckets import bucket_edges, rescue_pairs
from velmora_dedup.engines.dask.kernels_candidates import (
    CANDIDATE_META,
    EDGE_META,
    ROW_META,
    at_dst,
    at_src,
    at_src_meta,
    band_rows,
    merge_pairs,
    pair_meta,
)
from velmora_dedup.engines.dask.plan import _Pairs, _Plan


def _buckets(plan: _Plan, keys):
    """Stage 2: the ``(band, key, id)`` rows shuffled into buckets, each linked by edges."""
    rows = keys.map_partitions(band_rows, meta=ROW_META, clear_divisions=True)
    edges = rows.shuffle(on=["band", "key"], npartitions=plan.n_parts).map_partitions(
        bucket_edges, meta=EDGE_META
    )
    return plan.client.persist(edges)


def _compare(plan: _Plan, candidates, docs):
    """Each candidate edge meets its ends' ids (and sketches) in their partitions."""
    import dask.dataframe as dd

    by_src = candidates.set_index("src", divisions=plan.divisions)
    with_src = dd.map_partitions(
        at_src,
        by_src,
        docs,
        plan.width,
        meta=at_src_meta(plan.width),
        align_dataframes=False,
        clear_divisions=True,
    )
    by_dst = with_src.set_index("dst", divisions=plan.divisions)
    return dd.map_partitions(
        at_dst,
        by_dst,
        docs,
        plan.width,
        plan.options.dedup.threshold,
        meta=pair_meta(),
        align_dataframes=False,
        clear_divisions=True,
    )


def _confirm(plan: _Plan, edges, docs) -> _Pairs:
    """Stage 3: the bucket edges compared, and the rescue pairs of the buckets that need them."""
    import dask
    import dask.dataframe as dd

    client = plan.client
    pairs = client.persist(_compare(plan, edges[["src", "dst"]], docs))
    failed = pairs[~pairs["confirmed"]][["src", "dst"]]
    rescued = 0
    if plan.width and int(failed.shape[0].compute()):
        # Members that are not similar to their bucket's smallest one may
        # still be similar to other members: compare them with those too.
        members = edges.merge(failed, on=["src", "dst"])[["band", "key", "dst"]].rename(
            columns={"dst": "r"}
        )
        spread = edges.merge(members, on=["band", "key"])
        more = client.persist(
            _compare(plan, spread.map_partitions(rescue_pairs, meta=CANDIDATE_META), docs)
        )
        rescued = int(more.shape[0].compute())
        pairs = client.persist(
            dd.map_partitions(merge_pairs, pairs, more, meta=pair_meta(), align_dataframes=False)
        )
    candidates, confirmed = (
        int(n) for n in dask.compute(pairs.shape[0], pairs[pairs["confirmed"]].shape[0])
    )
    return _Pairs(pairs, candidates, confirmed, rescued)

"""The exact pass of a Dask run: equal texts found by hash before sketching, and the
copies' answers added to the keep stage's.

A copy is never sketched; by representative, a copy whose survivor lies in a
component is decided with it in the keep stage, and every other copy gets its
answer from its survivor's here.
"""

from __future__ import annotations

from velmora_dedup.engines.dask.kernels_candidates import pair_meta
from velmora_dedup.engines.dask.kernels_decide import (
    ASSIGNED_META,
    copy_assigned,
    copy_pairs,
    survivor_rows,
)
from velmora_dedup.engines.dask.kernels_read import (
    COPY_META,
    HASH_META,
    exact_copies,
    hash_partition,
)
from velmora_dedup.engines.dask.plan import _Pairs, _Plan


def _exact_copies(plan: _Plan, dedup) -> list:
    """The exact pass: every document's text hash, grouped by hash across partitions.

    Each partition hashes its documents; the rows are shuffled by hash so that a
    group of equal texts meets in one task, which names its survivor (the first in
    keep order) and its copies. The copies, brought back to their partitions, are
    left out of sketching. Returns the per-partition copies (delayed frames indexed
    by global id).
    """
    import dask
    import dask.dataframe as dd

    hashed = dd.from_delayed(
        [
            dask.delayed(hash_partition, pure=True)(p, srcs, plan.options.read, dedup)
            for p, srcs in enumerate(plan.parts)
        ],
        meta=HASH_META,
        verify_meta=False,
    )
    copies = hashed.shuffle(on=["h0", "h1"], npartitions=plan.n_parts).map_partitions(
        exact_copies, meta=COPY_META
    )
    copies = plan.client.persist(copies.set_index("gid", drop=False, divisions=plan.divisions))
    plan.copies = copies
    plan.exact_duplicates = int(copies.shape[0].compute())
    return copies.to_delayed(optimize_graph=True)


def _with_copies(plan: _Plan, assigned, similarities, pairs: _Pairs | None):
    """The keep stage's answer with every exact copy's added: its assigned row, its
    pair (added to ``pairs``) and, for the largest clusters' ranges, its similarity."""
    import dask.dataframe as dd

    if plan.copies is None or not plan.exact_duplicates:
        return assigned, similarities
    representative = plan.options.dedup.cluster == "representative"
    survivors = assigned.rename(columns={"gid": "g0"}).astype({"cluster": "Int64"})
    joined = plan.copies.reset_index(drop=True).merge(survivors, on="g0", how="left")
    if representative:
        # copies of survivors in a component were decided with it: the others remain,
        # each a copy of a kept survivor in no component
        joined = joined[joined["cluster"].isna()]
    joined = plan.client.persist(joined)
    measured = plan.options.dedup.confirm != "none"
    rows = joined.map_partitions(copy_assigned, representative, measured, meta=ASSIGNED_META)
    # a survivor in no component joins the assigned rows, so that its cluster counts
    # its copies and it
    alone = joined[joined["cluster"].isna()][["g0"]].drop_duplicates()
    rows = dd.concat([rows, alone.map_partitions(survivor_rows, meta=ASSIGNED_META)])
    found = joined.map_partitions(copy_pairs, representative, measured, meta=pair_meta())
    pairs.pairs = dd.concat([pairs.pairs, found])
    # a copy's pair is a candidate found by its hash, and confirmed
    pairs.candidates += plan.exact_duplicates
    # by representative the pairs of the copies in components are among the found ones
    pairs.confirmed += int(joined.shape[0].compute()) if representative else plan.exact_duplicates
    copied = rows[["cluster", "similarity"]]
    if not representative and measured:
        copied = copied.assign(similarity=1.0)  # their pairs with their survivors
    return dd.concat([assigned, rows]), dd.concat([similarities, copied])

"""Stages 4 and 5 of a Dask run: the connected components of the edges, and each
component's members decided in one task (by representative, or connected)."""

from __future__ import annotations

from velmora_dedup.decide.components import connected_components
from velmora_dedup.engines.dask.exact import _with_copies
from velmora_dedup.engines.dask.kernels_candidates import pair_meta
from velmora_dedup.engines.dask.kernels_decide import (
    ASSIGNED_META,
    component_members,
    connected_keep,
    copy_members,
    members_meta,
    representative_keep,
    with_copy_of,
)
from velmora_dedup.engines.dask.outputs import _clusters
from velmora_dedup.engines.dask.plan import _Clusters, _Pairs, _Plan, _Sketched


def _components(plan: _Plan, edges):
    """Stage 4: the connected components of ``edges`` (``src``, ``dst``)."""
    cc_edges = edges[["src", "dst"]].rename(columns={"src": "u", "dst": "v"})
    return connected_components(cc_edges.reset_index(drop=True), plan.client, plan.n_parts)


def _members(plan: _Plan, labels, docs, keys, copies=None):
    """The documents of every component, each with its label, gathered by label.

    ``labels`` has a row for each node that is not its component's smallest;
    those smallest ones (the labels themselves) join them, so that every
    member meets its row of ``docs`` (and of ``keys``) in its own partition,
    and the rows then move to the partition of their label. ``copies`` given
    (the exact copies), each copy whose survivor lies in a component joins it
    too, marked by its survivor (``copy_of``), to be decided at its own place.
    """
    import dask.dataframe as dd

    centres = labels[["label"]].assign(node=labels["label"])[["node", "label"]]
    by_node = dd.concat([labels[["node", "label"]], centres]).set_index(
        "node", divisions=plan.divisions
    )
    bands = plan.choice.bands if keys is not None else 0
    width = plan.width if keys is not None else 0
    members = dd.map_partitions(
        component_members,
        by_node,
        docs,
        keys,
        meta=members_meta(width, bands),
        align_dataframes=False,
        clear_divisions=True,
    )
    if copies is not None:
        meta = members_meta(width, bands, copies=True)
        members = members.map_partitions(with_copy_of, meta=meta)
        found = copies.reset_index(drop=True).merge(
            by_node.rename_axis("g0").reset_index(), on="g0", how="inner"
        )
        members = dd.concat([members, found.map_partitions(copy_members, width, bands, meta=meta)])
    return members.shuffle(on="label", npartitions=plan.n_parts)


def _representative_keep(plan: _Plan, components, sketched: _Sketched) -> tuple[_Clusters, _Pairs]:
    """Stage 5, removal by representative: each component visited in keep order in one task.

    Candidates never leave their component (the bucket edges join exactly
    the candidate graph's components), so the visit over a component's
    members alone decides them as a visit over the corpus would. A
    component is never split: however large, it is decided in one task,
    which holds its members' sketches and band keys, about
    ``n * (8 * num_perm + 48 * bands)`` bytes for ``n`` members (about 2.5 GB
    for a million copies of one text at 128 slots and 32 bands; the worker
    needs that much memory, as the local engine would), and compares at most
    ``PAIR_CHUNK`` pairs at once. Documents in no component are kept without
    ever leaving their partition.
    """
    import dask
    import dask.dataframe as dd

    client = plan.client
    copies = plan.copies if plan.copies is not None and plan.exact_duplicates else None
    members = _members(plan, components.labels, sketched.docs, sketched.keys, copies)
    tasks = [
        dask.delayed(representative_keep, nout=3, pure=True)(
            part, plan.width, plan.choice.bands, plan.options.dedup.threshold
        )
        for part in members.to_delayed()
    ]
    flat = client.persist([item for task in tasks for item in task])
    assigned = dd.from_delayed(flat[0::3], meta=ASSIGNED_META, verify_meta=False)
    found = dd.from_delayed(flat[1::3], meta=pair_meta(), verify_meta=False)
    # two computes: Dask refuses to mix delayed values and frames in one
    compared = int(sum(dask.compute(*flat[2::3])))
    pairs = _Pairs(found, compared, int(found.shape[0].compute()), 0)
    # a removed document's similarity is that of the pair it was removed for
    removed = assigned[assigned["gid"] != assigned["cluster"]]
    assigned, similarities = _with_copies(plan, assigned, removed[["cluster", "similarity"]], pairs)
    return _clusters(plan, assigned, components.rounds, similarities), pairs


def _connected_keep(plan: _Plan, components, order, pairs: _Pairs) -> _Clusters:
    """Stage 5, components of confirmed pairs: each keeps its first member in keep order.

    A removed member's similarity is that of its confirmed edge to the kept
    one, when there is such an edge (a hash join of the members with the
    confirmed edges), NaN otherwise.
    """
    members = _members(plan, components.labels, order, None)
    kept = members.map_partitions(connected_keep, meta=ASSIGNED_META)
    gid, cluster = kept["gid"], kept["cluster"]
    ends = kept.drop(columns="similarity").assign(
        src=gid.where(gid < cluster, cluster), dst=gid.where(gid > cluster, cluster)
    )
    confirmed = pairs.confirmed_edges[["src", "dst", "similarity"]]
    assigned = ends.merge(confirmed, on=["src", "dst"], how="left")[list(ASSIGNED_META.columns)]
    # the similarities of a cluster are those of its confirmed edges
    linked = confirmed.merge(kept[["gid", "cluster"]], left_on="dst", right_on="gid")
    assigned, similarities = _with_copies(plan, assigned, linked[["cluster", "similarity"]], pairs)
    return _clusters(plan, assigned, components.rounds, similarities)

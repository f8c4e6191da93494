"""The Dask engine's outputs: the largest clusters, the tables written by the workers,
and the run's summary."""

from __future__ import annotations

import os
import shutil
from collections.abc import Sequence

import numpy as np

from velmora_dedup.engines.dask.kernels_read import ID_BITS, LOCAL_MASK
from velmora_dedup.engines.dask.kernels_write import write_pairs, write_partition
from velmora_dedup.engines.dask.plan import _Clusters, _Pairs, _Plan, _Sketched
from velmora_dedup.io import tables
from velmora_dedup.io.writers import Copied, deduplicated_paths
from velmora_dedup.results.clusters import ClusterReport, cluster_report, largest_first
from velmora_dedup.results.stages import StageTimer, stage_table
from velmora_dedup.results.summary import finished, run_summary


def _clusters(plan: _Plan, assigned, rounds: int, similarities) -> _Clusters:
    """The clusters of two or more, the largest, and their similarity ranges.

    ``similarities`` are ``(cluster, similarity)`` rows: the pairs whose
    least and greatest similarity a reported cluster shows. Size ties go to
    the smaller cluster number, as the local engine settles them.
    """
    import dask

    assigned = plan.client.persist(assigned)
    top = plan.options.output.top
    sizes = assigned["cluster"].value_counts().to_frame("n").reset_index()
    sizes = sizes[sizes["n"] > 1]
    sizes["neg"] = -sizes["cluster"]
    count, best = dask.compute(sizes.shape[0], sizes.nlargest(max(top, 1), ["n", "neg"]))
    largest = {}
    if top > 0:
        largest = {int(k): int(n) for k, n in zip(best["cluster"], best["n"], strict=True)}
    ranges = {}
    if largest:
        inside = similarities[similarities["cluster"].isin(list(largest))]
        agg = inside.groupby("cluster")["similarity"].agg(["min", "max"]).compute()
        ranges = {int(k): (float(r["min"]), float(r["max"])) for k, r in agg.iterrows()}
    return _Clusters(assigned, rounds, int(count), largest, ranges)


def _outputs(
    plan: _Plan, stage, sketched: _Sketched, clusters: _Clusters, pairs: _Pairs, snapshots
) -> tuple[dict, ...]:
    """Stage 5: each partition's rows of the tables and of the deduplicated copy."""
    import dask

    options, sources = plan.options, plan.sources
    aligned = clusters.assigned.set_index("gid", drop=False, divisions=plan.divisions).to_delayed(
        optimize_graph=True
    )
    staging_dir = stage.dir if stage is not None else None
    if stage is not None:
        os.makedirs(stage.path(tables.CLUSTERS))
        os.makedirs(stage.path(tables.PAIRS))
        if options.output.jsonl:
            os.makedirs(stage.path(tables.CLUSTERS_JSONL))
            os.makedirs(stage.path(tables.PAIRS_JSONL))
    dedup_paths = deduplicated_paths(sources) if options.output.write_deduplicated else None
    where = {id(s): i for i, s in enumerate(sources)}
    # one copy of the small per-run arrays on each worker, not one per task
    shared = plan.client.scatter(
        [sketched.offsets, np.array(sorted(clusters.top), dtype=np.int64)], broadcast=True
    )
    writes = [
        dask.delayed(write_partition, pure=False)(
            p,
            srcs,
            aligned[p],
            sketched.shorts[p],
            shared[0],
            shared[1],
            staging_dir,
            [dedup_paths[where[id(s)]] for s in srcs] if dedup_paths else None,
            options,
            {s.path: snapshots[s.path] for s in srcs if s.path in snapshots}
            if snapshots is not None
            else None,
        )
        for p, srcs in enumerate(plan.parts)
    ]
    results = dask.compute(*writes)
    if stage is not None:
        pairs.pairs.map_partitions(
            write_pairs, staging_dir, options.output.jsonl, meta={"rows": np.int64}
        ).compute()
    return results


def _summary(
    plan: _Plan,
    sketched: _Sketched,
    pairs: _Pairs,
    clusters: _Clusters,
    results: tuple[dict, ...],
    timer: StageTimer,
) -> dict:
    counts = sketched.counts
    documents = int(sum(c["documents"] for c in counts))
    text_bytes = int(sum(c["text_bytes"] for c in counts))
    summary = run_summary(
        head={
            "engine": "dask",
            "workers": len(plan.client.scheduler_info()["workers"]),
            "partitions": plan.n_parts,
        },
        documents=documents,
        text_bytes=text_bytes,
        too_short=int(sum(c["too_short"] for c in counts)),
        problems=plan.problems,
        exact_duplicates=plan.exact_duplicates,
        candidates=pairs.candidates,
        confirmed=pairs.confirmed,
        clusters=clusters.count,
        removed=documents - sum(r["kept"] for r in results),
        engine={"components_rounds": clusters.rounds, "rescue_candidates": pairs.rescued},
        dedup=plan.options.dedup,
        choice=plan.choice,
        confirm=plan.options.dedup.confirm,
        keep_field=plan.options.read.keep_field,
        options=plan.options,
    )
    if plan.options.output.write_deduplicated:
        copied = Copied()
        for r in results:
            if "written" in r:
                copied.add(r["written"])
        summary.update(copied.summary())
    # the peak memory is this (client) process's
    return finished(summary, stage_table(timer.stages, documents, text_bytes))


def _clear_other_shapes(stage) -> None:
    """Remove an earlier run's outputs that have another shape than this run's.

    The local engine writes ``clusters.parquet`` as a file, this engine as a
    directory of parts; a rename cannot put one in the other's place. The
    earlier summary goes first, so it never vouches for a half-replaced set.
    """
    old_summary = os.path.join(stage.output_dir, "summary.json")
    names = [n for n in os.listdir(stage.dir) if n != "summary.json"]
    clash = [
        n
        for n in names
        if os.path.lexists(target := os.path.join(stage.output_dir, n))
        and os.path.isdir(target) != os.path.isdir(stage.path(n))
    ]
    if not clash:
        return
    if os.path.exists(old_summary):
        os.remove(old_summary)
    for name in clash:
        target = os.path.join(stage.output_dir, name)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        else:
            os.remove(target)


def _largest(
    top: dict[int, int],
    ranges: dict[int, tuple[float, float]],
    results: Sequence[dict],
    offsets: np.ndarray,
    limit: int,
) -> list[ClusterReport]:
    members: dict[int, list[str]] = {}
    kept: dict[int, str] = {}
    for r in results:  # partitions in input order, so members come first-seen first
        for label, ids in r["members"].items():
            members.setdefault(label, []).extend(ids)
        kept.update(r["kept_ids"])
    labels = np.array(list(top), dtype=np.int64)
    sizes = np.array(list(top.values()), dtype=np.int64)
    order = largest_first(labels, sizes, limit)  # labels ascend as the cluster numbers do
    reports = []
    for label, size in zip(labels[order].tolist(), sizes[order].tolist(), strict=True):
        number = int(offsets[label >> ID_BITS] + (label & LOCAL_MASK))
        low, high = ranges.get(label, (float("nan"), float("nan")))
        ids = [kept[label], *members.get(label, [])]
        reports.append(cluster_report(number, size, ids, np.array([low, high])))
    return reports

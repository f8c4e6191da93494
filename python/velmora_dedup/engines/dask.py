"""The Dask engine: the local engine's answer from a cluster of workers.

The stages are Dask collections; the client holds the list of input files,
one count per partition and a few numbers per round, never a document, a
band key or an edge:

1. **read + sketch + band keys** (``_read_and_sketch``), one task per partition (consecutive input
   files up to a byte budget, or one large file): read with the local
   engine's readers, apply its too-short rule and sketch natively (the
   worker builds the sketcher from size and seed), compute the band keys. A
   document's global id is ``partition << 32 | its number within the
   partition``, which orders ids as the input is ordered without any
   coordination between tasks.
2. **buckets** (``_buckets``): the ``(band, key, id)`` rows are shuffled by ``(band, key)``;
   each bucket links its smallest id to each other member (buckets of one
   link nothing). The same pair found in several bands is one edge.
3. **confirmation** (``_confirm``; ``confirm="estimate"``): each edge fetches the sketch
   of its smaller end from that end's partition, then moves to the
   partition of its larger end and compares the two sketches there (the
   fraction of equal slots, the value of ``Velmora.estimate_jaccard``). Both
   moves are range shuffles of the edges only; the sketches stay where they
   were made. Shuffle volume: two moves of each edge (id pair and the ids'
   text), plus ``8 * num_perm`` bytes per edge on the second move.
   A member that is not similar to its bucket's smallest one may still be
   similar to another member; so for the buckets that have such members,
   those members are compared with the bucket's other members as well (two
   hash joins of the edges, then the same two moves for these pairs only).
   With that, the confirmed graph has the components of all similar
   candidate pairs, as the local engine's does (:mod:`..buckets` holds the
   rule both engines follow).
   ``confirm="none"`` skips the sketches: every candidate edge is a pair.
4. **connected components** (``_components``) of the confirmed edges with the alternating
   large-star / small-star algorithm (:mod:`.components`), run until the
   edges form stars; the number of rounds is reported.
5. **outputs** (``_outputs``): one task per partition reads its documents again for their
   ids and places, joins their cluster labels, and writes its part of
   ``clusters.parquet/`` (and of the deduplicated copy); the confirmed edges
   go to ``pairs.parquet/``. Everything is written under a staging directory
   of the output directory and renamed into place when the whole run has
   succeeded, so a failed run never leaves a complete-looking output.

Clusters, kept documents, cluster numbers and the too-short rule are those of
the local engine: a cluster is numbered by its first document in input
order, that document is kept, and too-short documents are their own cluster
and kept. ``pairs.parquet`` holds the confirmed edges (each cluster's links through
bucket edges, not every similar pair), and the ``candidates`` count is the
number of edges compared; the local engine skips a rescue pair whose ends are
already linked, so its pairs can be fewer.

The per-partition work of each stage is plain pandas and NumPy in
:mod:`.dask_kernels`; this module arranges it into Dask collections.

Outputs are written by the workers, so on a real cluster the output
directory must be on storage that every worker and the client see.
"""

from __future__ import annotations

import json
import logging
import os
import shutil
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, replace

import numpy as np

from .. import pipeline
from ..banding import BandChoice
from ..buckets import bucket_edges, rescue_pairs
from ..errors import RunError
from ..io.problems import BadInputError, Problems
from ..io.readers import Source
from ..io.writers import (
    deduplicated_paths,
    snapshot_sources,
    staging,
)
from ..options import FILES_PER_PARTITION, PARTITION_BYTES, DaskOptions
from ..run import (
    SHOWN_IDS,
    ClusterReport,
    RunOptions,
    RunResult,
    StageTimer,
    open_inputs,
    peak_rss_mb,
    stage_table,
)
from ..run import summary as run_summary
from .components import connected_components
from .dask_kernels import (
    CANDIDATE_META,
    EDGE_META,
    ID_BITS,
    LOCAL_MASK,
    ROW_META,
    at_dst,
    at_src,
    at_src_meta,
    band_rows,
    divisions,
    doc_meta,
    keys_meta,
    merge_pairs,
    pair_meta,
    sketch_partition,
    write_pairs,
    write_partition,
)

__all__ = ["DaskOptions", "check_scheduler_address", "client_for", "partition_sources", "run"]

log = logging.getLogger("velmora_dedup")

MIN_PARTITION_BYTES = 4 << 20
CONNECT_TIMEOUT = 10.0  # seconds: Dask's default of 30 s is long for a command that cannot start


def check_scheduler_address(address: str) -> None:
    """Raise ValueError unless ``address`` is a scheduler address (``[scheme://]host:port``)."""
    from distributed.comm import registry
    from distributed.comm.addressing import parse_address, parse_host_port

    scheme, location = parse_address(address)
    # inproc is kept: it reaches a scheduler in this process (a Python caller's
    # in-process cluster); from a shell it names nothing and times out.
    if scheme not in registry.backends:
        raise ValueError(f"unknown protocol {scheme!r}")
    if scheme == "inproc":
        return
    host, port = parse_host_port(location)
    if not host:
        raise ValueError("no host name")
    if not 0 < int(port) < 65536:
        raise ValueError(f"port {port} is out of range")


def _connect_timeout() -> float:
    """Seconds to wait for a scheduler: Dask's setting, but not more than ``CONNECT_TIMEOUT``."""
    import dask
    from dask.utils import parse_timedelta

    configured = parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), "s")
    return min(CONNECT_TIMEOUT, configured)


@contextmanager
def client_for(scheduler: str | None = None, workers: int = 2) -> Iterator[object]:
    """A client of the scheduler at ``scheduler``, or of a new local cluster of ``workers``.

    Failing to reach the scheduler or to start the cluster is a :class:`RunError`.
    """
    from distributed import Client, LocalCluster

    if scheduler is not None:
        try:
            check_scheduler_address(scheduler)
            client = Client(scheduler, timeout=_connect_timeout())
        except (OSError, TimeoutError, ValueError) as error:
            raise RunError(f"cannot use the Dask scheduler at {scheduler}: {error}") from error
        with client:
            yield client
        return
    if workers < 1:
        raise ValueError("workers must be at least 1")
    try:
        cluster = LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            silence_logs=logging.CRITICAL,  # in the workers: failures reach the client
        )
    except (OSError, TimeoutError, RuntimeError) as error:
        raise RunError(
            f"cannot start a local Dask cluster of {workers} workers: {error}"
        ) from error
    with cluster, Client(cluster) as client:
        yield client


# ---- partitions -------------------------------------------------------------------


def partition_sources(
    sources: list[Source],
    max_bytes: int = PARTITION_BYTES,
    max_files: int = FILES_PER_PARTITION,
) -> list[list[Source]]:
    """Consecutive input files packed into partitions, in input order.

    A partition takes files while their sizes add up to ``max_bytes`` at most
    and it holds fewer than ``max_files``; a file larger than ``max_bytes`` is
    a partition of its own. Each task reads, sketches and later writes a whole
    partition, so a tree of many small files makes a few tasks, not one per
    file, whose scheduling would cost more than their work.
    """
    parts: list[list[Source]] = []
    run: list[Source] = []
    run_bytes = 0
    for source in sources:
        try:
            size = os.path.getsize(source.path)
        except OSError:
            size = 0  # the reader reports the file when it fails to open it
        if run and (run_bytes + size > max_bytes or len(run) >= max_files):
            parts.append(run)
            run, run_bytes = [], 0
        run.append(source)
        run_bytes += size
    if run:
        parts.append(run)
    return parts


def _partition_budget(sources: list[Source], options: RunOptions, threads: int) -> int:
    """Input bytes per partition: ``options.dask.partition_bytes``, less when the input is small.

    A modest input is still cut in about two partitions per worker thread so
    that every thread has work; below ``MIN_PARTITION_BYTES`` a task is not
    worth its scheduling.
    """
    total = 0
    for source in sources:
        try:
            total += os.path.getsize(source.path)
        except OSError:
            pass
    spread = -(-total // max(2 * threads, 1))
    return max(min(options.dask.partition_bytes, spread), MIN_PARTITION_BYTES)


# ---- the run ------------------------------------------------------------------------------


def run(options: RunOptions, client=None) -> RunResult:
    """Deduplicate ``options.inputs`` on a Dask cluster (``client``, or one made for the run).

    Returns a :class:`~velmora_dedup.run.RunResult` without per-document
    arrays (they stay on the cluster and in the output files).
    """
    if options.dask is None:
        # the engine's checks of the other groups are made as the options are built
        options = replace(options, dask=DaskOptions())
    from concurrent.futures import CancelledError

    from distributed import KilledWorker
    from distributed.comm.core import CommClosedError

    with _distributed_logs_held():
        try:
            if client is None:
                with client_for(options.dask.scheduler, options.dask.local_workers) as own:
                    return _run(options, own)
            return _run(options, client)
        except KilledWorker as error:
            raise RunError(
                f"the Dask cluster lost the workers of a task too often ({error}); "
                "no output was written"
            ) from error
        except CancelledError as error:
            # what a client sees of a scheduler that went away: its futures are cancelled
            raise RunError(
                "the Dask scheduler went away or cancelled the run; no output was written"
            ) from error
        except (CommClosedError, TimeoutError) as error:
            # other OSErrors (the output directory's, say) speak for themselves
            where = (
                f" at {options.dask.scheduler}" if options.dask.scheduler and client is None else ""
            )
            raise RunError(
                f"lost the connection to the Dask scheduler{where} ({error}); no output was written"
            ) from error


@contextmanager
def _distributed_logs_held() -> Iterator[None]:
    """Dask's own log in this process shows only critical records during the body.

    Its errors about a lost scheduler or workers that fail to start come with
    tracebacks, and a cluster of many workers repeats them by the hundred;
    the run reports each such failure as one :class:`RunError` instead.
    """
    names = ["distributed", "tornado", "bokeh"]
    names += [
        n
        for n in logging.root.manager.loggerDict
        if n.startswith(("distributed.", "tornado.", "bokeh."))
    ]
    loggers = [logging.getLogger(n) for n in names]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels, strict=True):
            logger.setLevel(level)


@dataclass
class _Plan:
    """What every stage of a run needs: its options, the client and the partitions."""

    options: RunOptions
    client: object
    choice: BandChoice
    problems: Problems
    sources: list[Source]
    parts: list[list[Source]]
    width: int  # sketch columns moved with the edges: 0 when nothing is compared

    @property
    def n_parts(self) -> int:
        return len(self.parts)

    @property
    def divisions(self) -> tuple[int, ...]:
        return divisions(self.n_parts)


@dataclass
class _Sketched:
    """Stage 1's results: on the workers, but for one count per partition."""

    counts: tuple[dict, ...]  # per partition, in input order
    shorts: list  # per partition: a future of its too-short mask
    docs: object  # Dask DataFrame of ids (and sketches) by global id
    keys: object  # Dask DataFrame of band keys by global id
    held: list  # the persisted futures of stage 1, while the sketches are needed

    @property
    def offsets(self) -> np.ndarray:
        """The number of each partition's first document in the whole input."""
        n_docs = np.array([c["documents"] for c in self.counts], dtype=np.int64)
        return np.r_[0, np.cumsum(n_docs)[:-1]].astype(np.int64)

    def drop_sketches(self) -> None:
        # the futures are the workers' only reason to keep the sketches
        self.docs = self.keys = None
        self.held = []


@dataclass
class _Pairs:
    pairs: object  # Dask DataFrame of the compared edges, marked confirmed or not
    candidates: int
    confirmed: int
    rescued: int

    @property
    def confirmed_edges(self):
        return self.pairs[self.pairs["confirmed"]]


@dataclass
class _Clusters:
    labels: object  # Dask DataFrame (node, label), see components.Components
    rounds: int
    count: int  # clusters of two or more
    top: dict[int, int]  # {label: size} of the largest
    ranges: dict[int, tuple[float, float]]  # {label: (least, greatest) similarity}


def _run(options: RunOptions, client) -> RunResult:
    """The stages of the module's docstring, in turn, timed."""
    timer = StageTimer()
    with timer("read + sketch"):
        plan = _plan(options, client)
    with staging(options.output.output_dir) as stage:
        with timer("read + sketch"):
            # Before the first read: an input changed later is caught at its copy.
            snapshots = (
                snapshot_sources(plan.sources) if options.output.write_deduplicated else None
            )
            sketched = _read_and_sketch(plan)
        with timer("buckets + confirm"):
            edges = _buckets(plan, sketched.keys)
            pairs = _confirm(plan, edges, sketched.docs)
            del edges
            sketched.drop_sketches()
        with timer("components"):
            clusters = _components(plan, pairs)
        with timer("write"):
            results = _outputs(plan, stage, sketched, clusters, pairs, snapshots)
        summary = _summary(plan, sketched, pairs, clusters, results, timer)
        largest = _largest(
            clusters.top, clusters.ranges, results, sketched.offsets, options.output.top
        )
        if stage is not None:
            with open(stage.path("summary.json"), "w") as f:
                json.dump(summary, f, indent=2)
            _clear_other_shapes(stage)
            stage.commit()
    return RunResult(summary, largest)


def _plan(options: RunOptions, client) -> _Plan:
    problems = Problems(strict=options.strict)
    sources = open_inputs(options.inputs, options.read, problems)
    threads = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
    budget = _partition_budget(sources, options, threads)
    parts = partition_sources(sources, budget, options.dask.files_per_partition) or [[]]
    width = options.dedup.num_perm if options.dedup.confirm == "estimate" else 0
    choice = pipeline.band_choice(options.dedup)
    return _Plan(options, client, choice, problems, sources, parts, width)


def _read_and_sketch(plan: _Plan) -> _Sketched:
    """Stage 1: read, sketch and band keys, one task per partition."""
    import dask
    import dask.dataframe as dd

    options = plan.options
    # Workers sketch with one thread each unless told otherwise: the cluster's
    # parallelism is its workers.
    dedup = replace(options.dedup, threads=options.dedup.threads or 1)
    tasks = [
        dask.delayed(sketch_partition, nout=4, pure=True)(
            p,
            srcs,
            options.read,
            dedup,
            plan.choice.bands,
            plan.width,
            options.strict,
            plan.choice.slots,
        )
        for p, srcs in enumerate(plan.parts)
    ]
    # Persisted on the workers: documents, keys and too-short masks stay
    # there; the client fetches only the counts.
    flat = plan.client.persist([item for task in tasks for item in task])
    first = [flat[4 * p : 4 * p + 4] for p in range(plan.n_parts)]
    counts = dask.compute(*(f[2] for f in first))
    for c in counts:  # in input order
        if c["refused"] is not None:
            raise BadInputError(c["refused"])
        for message in c["warnings"]:
            log.warning("%s", message)
        for kind, k in c["problems"].items():
            plan.problems.counts[kind] += k
    docs = dd.from_delayed(
        [f[0] for f in first],
        meta=doc_meta(plan.width),
        divisions=plan.divisions,
        verify_meta=False,
    )
    keys = dd.from_delayed(
        [f[1] for f in first],
        meta=keys_meta(plan.choice.bands),
        divisions=plan.divisions,
        verify_meta=False,
    )
    return _Sketched(counts, [f[3] for f in first], docs, keys, flat)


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


def _components(plan: _Plan, pairs: _Pairs) -> _Clusters:
    """Stage 4: the connected components of the confirmed edges, and the largest."""
    edges = pairs.confirmed_edges
    cc_edges = edges[["src", "dst"]].rename(columns={"src": "u", "dst": "v"})
    components = connected_components(cc_edges.reset_index(drop=True), plan.client, plan.n_parts)
    labels = components.labels
    count, top = _clusters(labels, plan.options.output.top) if pairs.confirmed else (0, {})
    ranges = _similarity_ranges(edges, labels, top)
    return _Clusters(labels, components.rounds, count, top, ranges)


def _outputs(
    plan: _Plan, stage, sketched: _Sketched, clusters: _Clusters, pairs: _Pairs, snapshots
) -> tuple[dict, ...]:
    """Stage 5: each partition's rows of the tables and of the deduplicated copy."""
    import dask

    options, sources = plan.options, plan.sources
    aligned = clusters.labels.set_index("node", drop=False, divisions=plan.divisions).to_delayed(
        optimize_graph=True
    )
    staging_dir = stage.dir if stage is not None else None
    if stage is not None:
        os.makedirs(stage.path("clusters.parquet"))
        os.makedirs(stage.path("pairs.parquet"))
        if options.output.jsonl:
            os.makedirs(stage.path("clusters.jsonl"))
            os.makedirs(stage.path("pairs.jsonl"))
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
        candidates=pairs.candidates,
        confirmed=pairs.confirmed,
        clusters=clusters.count,
        removed=documents - sum(r["kept"] for r in results),
        engine={"components_rounds": clusters.rounds, "rescue_candidates": pairs.rescued},
        dedup=plan.options.dedup,
        choice=plan.choice,
        confirm=plan.options.dedup.confirm,
    )
    summary["stages"] = stage_table(timer.stages, documents, text_bytes)
    summary["peak_rss_mb"] = peak_rss_mb()  # of this (client) process
    return summary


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


def _clusters(labels, top: int) -> tuple[int, dict[int, int]]:
    """The number of clusters of two or more, and ``{label: size}`` of the ``top`` largest.

    Ties are settled by the smaller label, as the local engine does; a size
    counts the cluster's smallest member, which has no label row.
    """
    import dask

    sizes = labels["label"].value_counts().to_frame("n").reset_index()
    sizes["neg"] = -sizes["label"]
    count, best = dask.compute(sizes.shape[0], sizes.nlargest(max(top, 1), ["n", "neg"]))
    if top <= 0:
        return int(count), {}
    return int(count), {int(k): int(n) + 1 for k, n in zip(best["label"], best["n"], strict=False)}


def _similarity_ranges(edges, labels, top: dict[int, int]) -> dict[int, tuple[float, float]]:
    """(least, greatest) similarity of the confirmed edges inside each of the ``top`` clusters.

    An edge's larger end is never its component's smallest node, so it has a
    label row; one hash join of the edges with the labels.
    """
    if not top:
        return {}
    joined = edges[["dst", "similarity"]].merge(labels, left_on="dst", right_on="node")
    joined = joined[joined["label"].isin(list(top))]
    agg = joined.groupby("label")["similarity"].agg(["min", "max"]).compute()
    return {int(k): (float(r["min"]), float(r["max"])) for k, r in agg.iterrows()}


def _largest(
    top: dict[int, int],
    ranges: dict[int, tuple[float, float]],
    results: Sequence[dict],
    offsets: np.ndarray,
    limit: int,
) -> list[ClusterReport]:
    members: dict[int, list[str]] = {}
    for r in results:  # partitions in input order, so members come first-seen first
        for label, ids in r["members"].items():
            members.setdefault(label, []).extend(ids)
    reports = []
    for label, size in sorted(top.items(), key=lambda kv: (-kv[1], kv[0]))[:limit]:
        number = int(offsets[label >> ID_BITS] + (label & LOCAL_MASK))
        low, high = ranges.get(label, (float("nan"), float("nan")))
        reports.append(ClusterReport(number, size, members.get(label, [])[:SHOWN_IDS], low, high))
    return reports

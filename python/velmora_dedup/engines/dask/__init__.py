"""The Dask engine: the local engine's answer from a cluster of workers.

The stages are Dask collections; the client holds the list of input files,
one count per partition and a few numbers per round, never a document, a
band key or an edge:

0. **exact copies** (``_exact_copies``; unless ``exact`` is off): each partition is read
   once more for the 128-bit hash of every document's normalised text; the hashes
   are shuffled so that equal ones meet, and each group's first document in keep
   order is its survivor. The other copies are never sketched. By representative
   each copy whose survivor lies in a component joins its members in stage 5 and
   is decided there at its own place in keep order, with the survivor's sketch;
   the other copies get their answer after stage 5 (``_with_copies``), as the
   local engine gives it.
1. **read + sketch + band keys** (``_read_and_sketch``), one task per partition (consecutive input
   files up to a byte budget, or one large file): read with the local
   engine's readers, apply its too-short rule and sketch natively (the
   worker builds the sketcher from size and seed), compute the band keys and
   each document's keep key. A document's global id is
   ``partition << 32 | its number within the partition``, which orders ids
   as the input is ordered without any coordination between tasks.
2. **buckets** (``_buckets``): the ``(band, key, id)`` rows are shuffled by ``(band, key)``;
   each bucket links its smallest id to each other member (buckets of one
   link nothing). The same pair found in several bands is one edge.
3. **confirmation** (``_confirm``; ``--cluster connected`` only): each edge fetches the sketch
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
4. **connected components** (``_components``) with the alternating
   large-star / small-star algorithm (:mod:`.components`), run until the
   edges form stars; the number of rounds is reported. Connected mode takes
   the confirmed edges; removal by representative the bucket edges
   themselves, unconfirmed: they join exactly the candidate graph's
   components, outside which no document has a candidate.
5. **keep** (``_representative_keep``, ``_connected_keep``): every member of
   a component meets its document row (id, keep key, and for removal by
   representative its sketch and band keys) in its own partition, and the
   rows are shuffled by component, so that each component is decided in one
   task. By representative, the task runs the sequential keep-order visit
   of :mod:`..representatives` over its components; connected, it keeps each
   component's first member in keep order, and a hash join with the
   confirmed edges gives each removed member its similarity to the kept one.
6. **outputs** (``_outputs``): one task per partition reads its documents again for their
   ids and places, joins what stage 5 decided for them, and writes its part of
   ``clusters.parquet/`` (and of the deduplicated copy); the confirmed pairs
   go to ``pairs.parquet/``. Everything is written under a staging directory
   of the output directory and renamed into place when the whole run has
   succeeded, so a failed run never leaves a complete-looking output.

Kept documents, cluster numbers, ``duplicate_of`` and the too-short rule are
those of the local engine: a cluster is numbered by its kept document, and
too-short documents are their own cluster and kept. By representative,
``pairs.parquet`` and the counts are those of the visit (the pairs it
compared, the ones it confirmed), which are the local engine's too.
Connected, ``pairs.parquet`` holds the confirmed edges (each cluster's links
through bucket edges, not every similar pair), and the ``candidates`` count
is the number of edges compared; the local engine skips a rescue pair whose
ends are already linked, so its pairs can be fewer.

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

from velmora_dedup.config.engines import FILES_PER_PARTITION, PARTITION_BYTES, DaskOptions
from velmora_dedup.decide import pipeline
from velmora_dedup.decide.banding import BandChoice
from velmora_dedup.decide.buckets import bucket_edges, rescue_pairs
from velmora_dedup.decide.components import connected_components
from velmora_dedup.engines.dask.kernels import (
    ASSIGNED_META,
    CANDIDATE_META,
    COPY_META,
    EDGE_META,
    HASH_META,
    ID_BITS,
    LOCAL_MASK,
    ROW_META,
    at_dst,
    at_src,
    at_src_meta,
    band_rows,
    component_members,
    connected_keep,
    copy_assigned,
    copy_members,
    copy_pairs,
    divisions,
    doc_meta,
    exact_copies,
    hash_partition,
    keys_meta,
    members_meta,
    merge_pairs,
    pair_meta,
    representative_keep,
    sketch_partition,
    survivor_rows,
    with_copy_of,
    write_pairs,
    write_partition,
)
from velmora_dedup.errors import BadInputError, RunError
from velmora_dedup.io.fingerprints import RECORD as INPUT_RECORD
from velmora_dedup.io.fingerprints import InputRecorder
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import Source
from velmora_dedup.io.writers import (
    Copied,
    deduplicated_paths,
    snapshot_sources,
    staging,
)
from velmora_dedup.results import tables
from velmora_dedup.results.clusters import cluster_report, largest_first
from velmora_dedup.results.run import (
    ClusterReport,
    RunOptions,
    RunResult,
    StageTimer,
    open_inputs,
    stage_table,
)
from velmora_dedup.results.summary import finished, run_summary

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

    Returns a :class:`~velmora_dedup.results.run.RunResult` without per-document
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
    # the exact copies (COPY_META rows by global id), None without the exact pass
    copies: object = None
    exact_duplicates: int = 0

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
    # Dask DataFrame of ASSIGNED_META rows: one per document of a component, by gid
    assigned: object
    rounds: int
    count: int  # clusters of two or more
    top: dict[int, int]  # {global id of the kept document: size} of the largest
    ranges: dict[int, tuple[float, float]]  # {same: (least, greatest) similarity}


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
            # what later re-reads of the inputs check them against
            recorder = InputRecorder(plan.sources) if stage is not None else None
            sketched = _read_and_sketch(plan)
            if recorder is not None:
                recorder.start()
        if options.dedup.cluster == "connected":
            with timer("buckets + confirm"):
                edges = _buckets(plan, sketched.keys)
                pairs = _confirm(plan, edges, sketched.docs)
                del edges
                order = client.persist(sketched.docs[["doc_id", "missing", "score"]])
                sketched.drop_sketches()
            with timer("components"):
                components = _components(plan, pairs.confirmed_edges)
            with timer("keep"):
                clusters = _connected_keep(plan, components, order, pairs)
            del order
        else:
            with timer("buckets"):
                edges = _buckets(plan, sketched.keys)
            with timer("components"):
                components = _components(plan, edges)
                del edges
            with timer("keep"):
                clusters, pairs = _representative_keep(plan, components, sketched)
            sketched.drop_sketches()
        with timer("write"):
            results = _outputs(plan, stage, sketched, clusters, pairs, snapshots)
        summary = _summary(plan, sketched, pairs, clusters, results, timer)
        largest = _largest(
            clusters.top, clusters.ranges, results, sketched.offsets, options.output.top
        )
        if stage is not None:
            summary[INPUT_RECORD] = recorder.entries()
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
    copies = _exact_copies(plan, dedup) if dedup.exact else [None] * plan.n_parts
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
            copies[p],
        )
        for p, srcs in enumerate(plan.parts)
    ]
    # Persisted on the workers: documents, keys and too-short masks stay
    # there; the client fetches only the counts.
    flat = plan.client.persist([item for task in tasks for item in task])
    first = [flat[4 * p : 4 * p + 4] for p in range(plan.n_parts)]
    counts = dask.compute(*(f[2] for f in first))
    once: set[tuple[str, str]] = set()
    for c in counts:  # in input order
        if c["refused"] is not None:
            raise BadInputError(c["refused"])
        problems = dict(c["problems"])
        # a problem of the run (each partition's reader warns it once) counts once
        seen = [(kind, message) for kind, message in c["once"] if (kind, message) in once]
        once.update(map(tuple, c["once"]))
        for kind, _ in seen:
            problems[kind] -= 1
        for message in c["warnings"]:
            if not any(message.endswith(f": {said}") for _, said in seen):
                log.warning("%s", message)
        for kind, k in problems.items():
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

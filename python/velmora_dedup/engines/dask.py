"""The Dask engine: the local engine's answer from a cluster of workers.

The stages are Dask collections; the client holds the list of input files,
one count per partition and a few numbers per round, never a document, a
band key or an edge:

1. **read + sketch + band keys**, one task per partition (consecutive input
   files up to a byte budget, or one large file): read with the local
   engine's readers, apply its too-short rule and sketch natively (the
   worker builds the sketcher from size and seed), compute the band keys. A
   document's global id is ``partition << 32 | its number within the
   partition``, which orders ids as the input is ordered without any
   coordination between tasks.
2. **buckets**: the ``(band, key, id)`` rows are shuffled by ``(band, key)``;
   each bucket links its smallest id to each other member (buckets of one
   link nothing). The same pair found in several bands is one edge.
3. **confirmation** (``confirm="estimate"``): each edge fetches the sketch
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
4. **connected components** of the confirmed edges with the alternating
   large-star / small-star algorithm (:mod:`.components`), run until the
   edges form stars; the number of rounds is reported.
5. **outputs**: one task per partition reads its documents again for their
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

Outputs are written by the workers, so on a real cluster the output
directory must be on storage that every worker and the client see.
"""

from __future__ import annotations

import json
import logging
import os
import shutil
import threading
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, replace

import numpy as np
import pandas as pd
import pyarrow as pa

from .. import pipeline
from .._native import band_keys
from ..buckets import bucket_edges, rescue_pairs
from ..errors import RunError
from ..io.problems import BadInputError, Problems
from ..io.readers import ReadOptions, Source, read_batches
from ..io.writers import (
    CLUSTER_SCHEMA,
    PAIR_SCHEMA,
    deduplicated_paths,
    snapshot_sources,
    staging,
    write_deduplicated,
    write_table,
)
from ..pipeline import DedupOptions
from ..run import (
    SHOWN_IDS,
    ClusterReport,
    RunOptions,
    RunResult,
    cluster_batch,
    open_inputs,
    peak_rss_mb,
    source_columns,
    stage_table,
)
from ..run import summary as run_summary
from .components import connected_components

__all__ = ["DaskRunOptions", "check_scheduler_address", "client_for", "partition_sources", "run"]

log = logging.getLogger("velmora_dedup")

ID_BITS = 32
LOCAL_MASK = (1 << ID_BITS) - 1
PARTITION_BYTES = 64 << 20  # input bytes read by one task at most (unless one file is larger)
MIN_PARTITION_BYTES = 4 << 20
CONNECT_TIMEOUT = 10.0  # seconds: Dask's default of 30 s is long for a command that cannot start
FILES_PER_PARTITION = 4096  # each file is opened on its own: bound a task's share of them
CONFIRM_CHOICES = ("estimate", "none")


@dataclass
class DaskRunOptions(RunOptions):
    """The local engine's options (less the saved index and work directory), and the cluster's."""

    confirm: str = "estimate"  # or "none": every candidate edge is a pair
    scheduler: str | None = None  # address of a running scheduler
    workers: int = 2  # size of the local cluster made when no scheduler is given
    partition_bytes: int = PARTITION_BYTES
    files_per_partition: int = FILES_PER_PARTITION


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


def _partition_budget(sources: list[Source], options: DaskRunOptions, threads: int) -> int:
    """Input bytes per partition: ``options.partition_bytes``, less when the input is small.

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
    return max(min(options.partition_bytes, spread), MIN_PARTITION_BYTES)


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


def _divisions(n_parts: int) -> tuple[int, ...]:
    # partition p holds the ids p << 32 .. (p << 32) + count - 1
    return tuple(p << ID_BITS for p in range(n_parts)) + ((n_parts << ID_BITS) - 1,)


def _doc_meta(width: int) -> pd.DataFrame:
    columns = {"doc_id": pd.Series([], dtype=object)}
    columns.update({f"s{j}": np.empty(0, np.uint64) for j in range(width)})
    return pd.DataFrame(columns, index=pd.Index(np.empty(0, np.int64), name="gid"))


def _keys_meta(num_bands: int) -> pd.DataFrame:
    return pd.DataFrame(
        {f"k{b}": np.empty(0, np.uint64) for b in range(num_bands)},
        index=pd.Index(np.empty(0, np.int64), name="gid"),
    )


def _sketch_partition(
    part: int,
    sources: list[Source],
    read: ReadOptions,
    dedup: DedupOptions,
    num_bands: int,
    width: int,
    strict: bool,
) -> tuple[pd.DataFrame, pd.DataFrame, dict, np.ndarray]:
    """Stage 1 for one partition: ``(documents, band keys, counts, too-short mask)``.

    ``documents`` holds each sketched document's id and (``width`` > 0) its
    sketch, indexed by global id; ``band keys`` one column per band.
    """
    problems = Problems(strict=strict)
    gids, ids, sketches, keys, shorts = [], [], [], [], []
    count = text_bytes = 0
    refused = None
    with _held_warnings() as shown:
        try:
            for batch in read_batches(sources, read, problems):
                rows, too_short = pipeline.sketch_documents(batch.texts, dedup)
                sketched = np.flatnonzero(~too_short)
                gids.append((part << ID_BITS) | (count + sketched))
                ids.append(batch.ids.take(pa.array(sketched)).to_numpy(zero_copy_only=False))
                keys.append(band_keys(rows, num_bands))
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
    docs = pd.DataFrame(
        {"doc_id": np.concatenate(ids) if ids else np.empty(0, object)}, index=index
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
        "refused": refused,
    }
    return docs, key_frame, counts, short


# ---- buckets and confirmation ------------------------------------------------------------


_ROW_META = pd.DataFrame(
    {"band": np.empty(0, np.int32), "key": np.empty(0, np.uint64), "gid": np.empty(0, np.int64)}
)
_EDGE_META = pd.DataFrame(
    {
        "band": np.empty(0, np.int32),
        "key": np.empty(0, np.uint64),
        "src": np.empty(0, np.int64),
        "dst": np.empty(0, np.int64),
    }
)
_CANDIDATE_META = _EDGE_META[["src", "dst"]]


def _band_rows(frame: pd.DataFrame) -> pd.DataFrame:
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


def _merge_pairs(first: pd.DataFrame, second: pd.DataFrame) -> pd.DataFrame:
    # both hold the pairs of the same range of larger ends
    return pd.concat([first, second], ignore_index=True).drop_duplicates(["src", "dst"])


def _at_src(edges: pd.DataFrame, docs: pd.DataFrame, width: int) -> pd.DataFrame:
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


def _at_dst(edges: pd.DataFrame, docs: pd.DataFrame, width: int, threshold: float) -> pd.DataFrame:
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


def _pair_meta() -> pd.DataFrame:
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


def _at_src_meta(width: int) -> pd.DataFrame:
    columns = {
        "src": np.empty(0, np.int64),
        "dst": np.empty(0, np.int64),
        "id_a": pd.Series([], dtype=object),
    }
    columns.update({f"a{j}": np.empty(0, np.uint64) for j in range(width)})
    return pd.DataFrame(columns)


# ---- outputs ------------------------------------------------------------------------------------


def _write_partition(
    part: int,
    sources: list[Source],
    labels: pd.DataFrame,
    too_short: np.ndarray,
    offsets: np.ndarray,
    top_labels: np.ndarray,
    staging_dir: str | None,
    dedup_paths: list[str] | None,
    options: DaskRunOptions,
    snapshots: dict[str, tuple[int, int]] | None = None,
) -> dict:
    """Stage 5 for one partition: its rows of the cluster table and of the deduplicated copy.

    Returns its counts and the ids of its members of the largest clusters.
    """
    node = labels["node"].to_numpy(np.int64)
    label = labels["label"].to_numpy(np.int64)
    local = np.arange(len(too_short), dtype=np.int64)
    gid_label = (part << ID_BITS) | local
    gid_label[node & LOCAL_MASK] = label
    cluster, keep = pipeline.clusters_and_keep(
        offsets[gid_label >> ID_BITS] + (gid_label & LOCAL_MASK), offsets[part] + local
    )
    result = {"kept": int(keep.sum()), "members": {}}

    wanted = np.isin(gid_label, top_labels)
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
            for k in np.flatnonzero(wanted[span]).tolist():
                members = result["members"].setdefault(int(gid_label[span][k]), [])
                if len(members) < SHOWN_IDS:
                    members.append(batch.ids[k].as_py())
            yield cluster_batch(
                batch.ids,
                batch.source,
                batch.position,
                columns,
                cluster[span],
                keep[span],
                too_short[span],
            )

    if staging_dir is None:
        for _ in table_batches():
            pass
    else:
        name = f"part-{part:05d}"
        write_table(
            os.path.join(staging_dir, "clusters.parquet", name + ".parquet"),
            CLUSTER_SCHEMA,
            table_batches(),
            os.path.join(staging_dir, "clusters.jsonl", name + ".jsonl") if options.jsonl else None,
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
        )
    return result


def _write_pairs(
    frame: pd.DataFrame, staging_dir: str, jsonl: bool, partition_info: dict | None = None
) -> pd.DataFrame:
    name = f"part-{partition_info['number'] if partition_info else 0:05d}"
    ok = frame["confirmed"].to_numpy(bool)
    batch = pa.record_batch(
        [
            pa.array(frame["id_a"].to_numpy()[ok], type=pa.string()),
            pa.array(frame["id_b"].to_numpy()[ok], type=pa.string()),
            pa.array(frame["similarity"].to_numpy()[ok], type=pa.float64(), from_pandas=True),
        ],
        schema=PAIR_SCHEMA,
    )
    write_table(
        os.path.join(staging_dir, "pairs.parquet", name + ".parquet"),
        PAIR_SCHEMA,
        [batch],
        os.path.join(staging_dir, "pairs.jsonl", name + ".jsonl") if jsonl else None,
    )
    return pd.DataFrame({"rows": [len(batch)]})


# ---- the run ------------------------------------------------------------------------------


def run(options: DaskRunOptions, client=None) -> RunResult:
    """Deduplicate ``options.inputs`` on a Dask cluster (``client``, or one made for the run).

    Returns a :class:`~velmora_dedup.run.RunResult` without per-document
    arrays (they stay on the cluster and in the output files).
    """
    if options.confirm not in CONFIRM_CHOICES:
        raise ValueError(f"confirm must be one of {', '.join(CONFIRM_CHOICES)}")
    if options.save_index or options.against:
        raise ValueError("the Dask engine neither saves nor reads a saved index")
    from concurrent.futures import CancelledError

    from distributed import KilledWorker
    from distributed.comm.core import CommClosedError

    with _distributed_logs_held():
        try:
            if client is None:
                with client_for(options.scheduler, options.workers) as own:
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
            where = f" at {options.scheduler}" if options.scheduler and client is None else ""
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


def _run(options: DaskRunOptions, client) -> RunResult:
    import dask
    import dask.dataframe as dd

    dedup = options.dedup
    choice = pipeline.band_choice(dedup)
    problems = Problems(strict=options.strict)
    stages: dict[str, float] = {}
    clock = time.perf_counter()

    sources = open_inputs(options.inputs, options.read, problems)
    threads = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
    budget = _partition_budget(sources, options, threads)
    parts = partition_sources(sources, budget, options.files_per_partition) or [[]]
    n_parts = len(parts)
    divisions = _divisions(n_parts)
    width = dedup.num_perm if options.confirm == "estimate" else 0
    # Workers sketch with one thread each unless told otherwise: the cluster's
    # parallelism is its workers.
    worker_dedup = replace(dedup, threads=dedup.threads or 1)

    with staging(options.output_dir) as stage:
        # Before the first read: an input changed later is caught at its copy.
        snapshots = snapshot_sources(sources) if options.write_deduplicated else None
        # 1. read, sketch, band keys
        first = [
            dask.delayed(_sketch_partition, nout=4, pure=True)(
                p, srcs, options.read, worker_dedup, choice.bands, width, options.strict
            )
            for p, srcs in enumerate(parts)
        ]
        # Persisted on the workers: documents, keys and too-short masks stay
        # there; the client fetches only the counts.
        flat = client.persist([item for f in first for item in f])
        first = [flat[4 * p : 4 * p + 4] for p in range(n_parts)]
        counts = dask.compute(*(f[2] for f in first))
        shorts = [f[3] for f in first]
        for c in counts:  # in input order
            if c["refused"] is not None:
                raise BadInputError(c["refused"])
            for message in c["warnings"]:
                log.warning("%s", message)
            for kind, k in c["problems"].items():
                problems.counts[kind] += k
        n_docs = np.array([c["documents"] for c in counts], dtype=np.int64)
        offsets = np.r_[0, np.cumsum(n_docs)[:-1]].astype(np.int64)
        stages["read + sketch"] = time.perf_counter() - clock
        clock = time.perf_counter()
        docs = dd.from_delayed(
            [f[0] for f in first], meta=_doc_meta(width), divisions=divisions, verify_meta=False
        )
        keys = dd.from_delayed(
            [f[1] for f in first],
            meta=_keys_meta(choice.bands),
            divisions=divisions,
            verify_meta=False,
        )

        # 2. buckets -> edges
        rows = keys.map_partitions(_band_rows, meta=_ROW_META, clear_divisions=True)
        edges = rows.shuffle(on=["band", "key"], npartitions=n_parts).map_partitions(
            bucket_edges, meta=_EDGE_META
        )

        edges = client.persist(edges)

        # 3. each edge meets its ends' ids (and sketches) in their partitions
        def confirm(candidates, docs):
            by_src = candidates.set_index("src", divisions=divisions)
            at_src = dd.map_partitions(
                _at_src,
                by_src,
                docs,
                width,
                meta=_at_src_meta(width),
                align_dataframes=False,
                clear_divisions=True,
            )
            by_dst = at_src.set_index("dst", divisions=divisions)
            return dd.map_partitions(
                _at_dst,
                by_dst,
                docs,
                width,
                dedup.threshold,
                meta=_pair_meta(),
                align_dataframes=False,
                clear_divisions=True,
            )

        pairs = client.persist(confirm(edges[["src", "dst"]], docs))
        failed = pairs[~pairs["confirmed"]][["src", "dst"]]
        rescued = 0
        if width and int(failed.shape[0].compute()):
            # Members that are not similar to their bucket's smallest one may
            # still be similar to other members: compare them with those too.
            members = edges.merge(failed, on=["src", "dst"])[["band", "key", "dst"]].rename(
                columns={"dst": "r"}
            )
            spread = edges.merge(members, on=["band", "key"])
            more = client.persist(
                confirm(spread.map_partitions(rescue_pairs, meta=_CANDIDATE_META), docs)
            )
            rescued = int(more.shape[0].compute())
            pairs = client.persist(
                dd.map_partitions(
                    _merge_pairs, pairs, more, meta=_pair_meta(), align_dataframes=False
                )
            )
        del flat, first, docs, keys, rows, edges  # the sketches may go
        confirmed_edges = pairs[pairs["confirmed"]]
        candidates, confirmed = (
            int(n) for n in dask.compute(pairs.shape[0], confirmed_edges.shape[0])
        )
        stages["buckets + confirm"] = time.perf_counter() - clock

        # 4. connected components
        clock = time.perf_counter()
        cc_edges = confirmed_edges[["src", "dst"]].rename(columns={"src": "u", "dst": "v"})
        components = connected_components(cc_edges.reset_index(drop=True), client, n_parts)
        labels = components.labels
        n_clusters, top = _clusters(labels, options.top) if confirmed else (0, {})
        ranges = _similarity_ranges(confirmed_edges, labels, top)
        stages["components"] = time.perf_counter() - clock

        # 5. outputs
        clock = time.perf_counter()
        aligned = labels.set_index("node", drop=False, divisions=divisions).to_delayed(
            optimize_graph=True
        )
        staging_dir = stage.dir if stage is not None else None
        if stage is not None:
            os.makedirs(stage.path("clusters.parquet"))
            os.makedirs(stage.path("pairs.parquet"))
            if options.jsonl:
                os.makedirs(stage.path("clusters.jsonl"))
                os.makedirs(stage.path("pairs.jsonl"))
        dedup_paths = deduplicated_paths(sources) if options.write_deduplicated else None
        where = {id(s): i for i, s in enumerate(sources)}
        # one copy of the small per-run arrays on each worker, not one per task
        shared = client.scatter([offsets, np.array(sorted(top), dtype=np.int64)], broadcast=True)
        writes = [
            dask.delayed(_write_partition, pure=False)(
                p,
                srcs,
                aligned[p],
                shorts[p],
                shared[0],
                shared[1],
                staging_dir,
                [dedup_paths[where[id(s)]] for s in srcs] if dedup_paths else None,
                options,
                {s.path: snapshots[s.path] for s in srcs if s.path in snapshots}
                if snapshots is not None
                else None,
            )
            for p, srcs in enumerate(parts)
        ]
        results = dask.compute(*writes)
        if stage is not None:
            pairs.map_partitions(
                _write_pairs, staging_dir, options.jsonl, meta={"rows": np.int64}
            ).compute()
        stages["write"] = time.perf_counter() - clock

        documents = int(n_docs.sum())
        kept = sum(r["kept"] for r in results)
        text_bytes = int(sum(c["text_bytes"] for c in counts))
        summary = run_summary(
            head={
                "engine": "dask",
                "workers": len(client.scheduler_info()["workers"]),
                "partitions": n_parts,
            },
            documents=documents,
            text_bytes=text_bytes,
            too_short=int(sum(c["too_short"] for c in counts)),
            problems=problems,
            candidates=candidates,
            confirmed=confirmed,
            clusters=n_clusters,
            removed=documents - kept,
            engine={"components_rounds": components.rounds, "rescue_candidates": rescued},
            dedup=dedup,
            choice=choice,
            confirm=options.confirm,
        )
        summary["stages"] = stage_table(stages, documents, text_bytes)
        summary["peak_rss_mb"] = peak_rss_mb()  # of this (client) process
        largest = _largest(top, ranges, results, offsets, options.top)
        if stage is not None:
            with open(stage.path("summary.json"), "w") as f:
                json.dump(summary, f, indent=2)
            _clear_other_shapes(stage)
            stage.commit()
    return RunResult(summary, largest)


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

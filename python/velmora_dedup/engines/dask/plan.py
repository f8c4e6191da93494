"""A Dask run's plan and what its stages hand each other.

The plan holds the options, the client and the partitions (consecutive input files
up to a byte budget); each stage's results hold Dask collections, which stay on
the workers, and the few numbers the client keeps of them.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

from velmora_dedup.config.engines import FILES_PER_PARTITION, PARTITION_BYTES
from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide import pipeline
from velmora_dedup.decide.banding import BandChoice
from velmora_dedup.engines.dask.kernels_read import divisions
from velmora_dedup.io.base import Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.results.run import open_inputs

__all__ = ["partition_sources"]

MIN_PARTITION_BYTES = 4 << 20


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


def _plan(options: RunOptions, client) -> _Plan:
    problems = Problems(strict=options.strict)
    sources = open_inputs(options.inputs, options.read, problems)
    threads = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
    budget = _partition_budget(sources, options, threads)
    parts = partition_sources(sources, budget, options.dask.files_per_partition) or [[]]
    width = options.dedup.num_perm if options.dedup.confirm == "estimate" else 0
    choice = pipeline.band_choice(options.dedup)
    return _Plan(options, client, choice, problems, sources, parts, width)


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

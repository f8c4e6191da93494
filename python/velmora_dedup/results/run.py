"""What a run is given and what it gives back, whichever engine computes it.

An engine decides how the stages are computed; this module fixes what a run
is given (:class:`RunOptions`, the option groups together) and what it gives
back (:class:`RunResult`). What it writes and reports has modules of its own
beside this one: the summary (:mod:`.summary`), the cluster and pair tables and
the largest clusters (:mod:`.clusters`), the stage table (:mod:`.stages`), the
machine's resources (:mod:`.resources`); their names are also importable from
here, as they were before those modules were apart.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.errors import RunError
from velmora_dedup.io.base import Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import expand_inputs
from velmora_dedup.results.clusters import (
    SHOWN_IDS,
    ClusterReport,
    cluster_batch,
    source_columns,
)
from velmora_dedup.results.resources import (
    batch_heap,
    give_back_freed_memory,
    map_apart_from,
    peak_rss_mb,
    usable_cores,
)
from velmora_dedup.results.stages import StageTimer, stage_table
from velmora_dedup.results.summary import banding_block, command_line
from velmora_dedup.results.summary import run_summary as summary

__all__ = [
    "SHOWN_IDS",
    "ClusterReport",
    "RunOptions",
    "RunResult",
    "StageTimer",
    "banding_block",
    "batch_heap",
    "cluster_batch",
    "command_line",
    "give_back_freed_memory",
    "map_apart_from",
    "open_inputs",
    "peak_rss_mb",
    "source_columns",
    "stage_table",
    "summary",
    "usable_cores",
]


@dataclass
class RunResult:
    """What a run gives back besides its output files.

    The per-document arrays (input order) are those of an engine that holds
    them in this process, the local one; an engine whose documents stay on a
    cluster (the Dask one) leaves them ``None``: they are in its output files.
    """

    summary: dict
    largest: list[ClusterReport]
    cluster: np.ndarray | None = None
    keep: np.ndarray | None = None
    too_short: np.ndarray | None = None
    pairs: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None  # (a, b, similarity)
    # per document: the number in the saved corpus of the saved document it duplicates, or -1
    saved_match: np.ndarray | None = None
    # per document: the kept document it duplicates, numbered with a saved corpus first
    # (its documents 0..S-1, then this run's), or -1 when it is kept
    duplicate_of: np.ndarray | None = None
    similarity: np.ndarray | None = None  # of that pair; NaN when kept or not compared


def open_inputs(inputs: list[str], read: ReadOptions, problems: Problems) -> list[Source]:
    """The input files of a run; a run none of whose inputs can be read stops here."""
    sources = expand_inputs(inputs, read, problems)
    if not sources and problems.total:
        raise RunError("none of the inputs could be read")
    return sources

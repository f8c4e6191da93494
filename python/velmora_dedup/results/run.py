"""What a run gives back, whichever engine computes it, and the inputs it is given.

An engine decides how the stages are computed; :class:`RunResult` is what every
one returns. What a run writes and reports has modules of its own beside this
one: the summary (:mod:`.summary`), the cluster and pair tables and the largest
clusters (:mod:`.clusters`), the stage table (:mod:`.stages`), the machine's
resources (:mod:`.resources`).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import RunError
from velmora_dedup.io.base import Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import expand_inputs
from velmora_dedup.results.clusters import ClusterReport

__all__ = ["RunResult", "open_inputs"]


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

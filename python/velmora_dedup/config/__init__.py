"""Every options dataclass of a run, with its checks and the flags that set it.

A refused option raises :class:`~velmora_dedup.errors.OptionError` (a
``ValueError``) whose message names the command's flag.
"""

from __future__ import annotations

from velmora_dedup.config.dedup import (
    CLUSTER_MODES,
    CONFIRM_MODES,
    KEEP_RULES,
    MAX_NGRAM,
    MAX_THREADS,
    MODES,
    DedupOptions,
)
from velmora_dedup.config.engines import (
    CAPABILITIES,
    Capabilities,
    DaskOptions,
    LocalOptions,
    OutputOptions,
)
from velmora_dedup.config.passes import DecontaminateOptions, LinesOptions
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.config.run import RunOptions

__all__ = [
    "CAPABILITIES",
    "CLUSTER_MODES",
    "CONFIRM_MODES",
    "KEEP_RULES",
    "MAX_NGRAM",
    "MAX_THREADS",
    "MODES",
    "Capabilities",
    "DaskOptions",
    "DecontaminateOptions",
    "DedupOptions",
    "LinesOptions",
    "LocalOptions",
    "OutputOptions",
    "ReadOptions",
    "RunOptions",
]

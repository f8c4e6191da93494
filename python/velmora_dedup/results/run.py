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

import os
from dataclasses import dataclass, replace

import numpy as np

from velmora_dedup.config.engines import DaskOptions, LocalOptions, OutputOptions, flag_of
from velmora_dedup.decide.pipeline import DedupOptions
from velmora_dedup.errors import RunError
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import ReadOptions, Source, expand_inputs
from velmora_dedup.io.remote import is_url, local_path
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


# The flat keywords RunOptions took before its options were grouped, and the group
# each now belongs to; still accepted, so that callers written then keep working.
_FLAT = {
    **{
        name: "output"
        for name in (
            "output_dir",
            "jsonl",
            "write_deduplicated",
            "save_index",
            "against",
            "top",
            "progress",
        )
    },
    "work_dir": "local",
    "keep_work_dir": "local",
    "index": "local",
}


@dataclass(init=False)
class RunOptions:
    """Everything a run needs: what to read, what decides the answer, what to write, and
    the engine's resources (``dask`` set: the Dask engine; otherwise the local one).

    The checks that involve more than one group are made here, once, for both
    engines and the command.
    """

    inputs: list[str]
    dedup: DedupOptions
    read: ReadOptions
    output: OutputOptions
    local: LocalOptions
    dask: DaskOptions | None
    strict: bool

    def __init__(
        self,
        inputs: list[str] | str | os.PathLike,
        dedup: DedupOptions | None = None,
        read: ReadOptions | None = None,
        output: OutputOptions | None = None,
        local: LocalOptions | None = None,
        dask: DaskOptions | None = None,
        strict: bool = False,
        **flat,
    ) -> None:
        groups = {"output": output or OutputOptions(), "local": local or LocalOptions()}
        for name, value in flat.items():
            if name not in _FLAT:
                raise TypeError(f"RunOptions got an unexpected keyword argument {name!r}")
            groups[_FLAT[name]] = replace(groups[_FLAT[name]], **{name: value})
        # One path is one input, not a sequence of one-character paths.
        if isinstance(inputs, (str, bytes, os.PathLike)):
            inputs = [inputs]
        self.inputs = [os.fsdecode(i) for i in inputs]
        self.dedup = dedup or DedupOptions()
        self.read = read or ReadOptions()
        self.output, self.local = groups["output"], groups["local"]
        self.dask = dask
        self.strict = strict
        self._check()

    @property
    def engine(self) -> str:
        return "local" if self.dask is None else "dask"

    def _check(self) -> None:
        floor = self.output.candidates_above
        if floor is not None and floor > self.dedup.threshold:
            raise ValueError(
                f"--keep-candidates-above {floor:g} is above --threshold {self.dedup.threshold:g}: "
                "the candidates kept must include every pair the run removes for"
            )
        if self.dedup.keep == "field" and not self.read.keep_field:
            raise ValueError("--keep field needs --keep-field NAME")
        if self.read.keep_field and self.dedup.keep != "field":
            raise ValueError("--keep-field is used only with --keep field")
        if self.output.against and self.dedup.confirm == "exact":
            raise ValueError(
                "--confirm exact cannot be used with --against: "
                "a saved index keeps sketches, not texts"
            )
        if self.dedup.confirm == "none" and self.dask is None:
            raise ValueError("--no-confirm belongs to --engine dask")
        if self.dask is None:
            return
        for name, given in (
            ("save_index", self.output.save_index),
            ("against", self.output.against),
        ):
            if given:
                raise ValueError(
                    f"{flag_of(self.output, name)} is not available with --engine dask"
                )
        for name in ("work_dir", "keep_work_dir"):
            if getattr(self.local, name):
                raise ValueError(f"{flag_of(self.local, name)} is not available with --engine dask")
        if self.local.index != "auto":
            raise ValueError("--local-index is not available with --engine dask")
        if self.dask.scheduler is not None and is_url(local_path(self.output.output_dir or "")):
            # the workers stage their parts in this machine's temporary directory
            # before the upload, which workers elsewhere do not share
            raise ValueError(
                "--output-dir at a URL is not available with --scheduler "
                "(use --workers for a local cluster, or a shared directory)"
            )
        if self.dedup.confirm == "exact":
            raise ValueError(
                "--confirm exact is not available with --engine dask "
                "(use the sketch estimate, or --no-confirm)"
            )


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

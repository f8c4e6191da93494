"""The options of a run, grouped by concern, each group checking itself.

:class:`~velmora_dedup.decide.pipeline.DedupOptions` decides the answer; the groups
here decide what is written (:class:`OutputOptions`) and with what resources
an engine computes it (:class:`LocalOptions`, :class:`DaskOptions`). Every
field knows the command's flag that sets it, so a refusal names the flag a
command user gives and a Python caller finds the field of the same name.
"""

from __future__ import annotations

import os
from dataclasses import Field, dataclass, field, fields

__all__ = [
    "MAX_BATCH",
    "MAX_COUNT",
    "WORKERS_PER_CORE",
    "DaskOptions",
    "LocalOptions",
    "OutputOptions",
    "check_range",
    "flag_of",
    "flagged",
]

MAX_COUNT = (1 << 63) - 1
MAX_BATCH = 1 << 24  # documents per batch
WORKERS_PER_CORE = 4  # the most workers a local cluster may start per core
PARTITION_BYTES = 64 << 20  # input bytes read by one task at most (unless one file is larger)
FILES_PER_PARTITION = 4096  # each file is opened on its own: bound a task's share of them


def flagged(default, flag: str, **kwargs) -> Field:
    """A dataclass field set by the command's ``flag``."""
    return field(default=default, metadata={"flag": flag}, **kwargs)


def flag_of(options, name: str) -> str:
    """The command's flag of field ``name`` of an options object (the name without one)."""
    for f in fields(options):
        if f.name == name:
            return f.metadata.get("flag", name)
    raise AttributeError(name)


def check_range(options, name: str, low: int, high: int) -> None:
    # Beyond such bounds a value only reaches native code as an overflow or as a
    # million threads started; no run needs them.
    if not low <= getattr(options, name) <= high:
        raise ValueError(f"{flag_of(options, name)} must be from {low} to {high}")


def _same_dir(a: str | None, b: str | None) -> bool:
    return bool(a and b) and os.path.abspath(a) == os.path.abspath(b)


@dataclass(frozen=True)
class OutputOptions:
    """What a run writes and shows."""

    output_dir: str | None = flagged(None, "--output-dir")
    jsonl: bool = flagged(False, "--jsonl")
    write_deduplicated: bool = flagged(False, "--write-deduplicated")
    # Records that are no documents (bad JSON, no string text, too long) are left out
    # of the deduplicated copy rather than copied as they are.
    drop_bad: bool = flagged(False, "--drop-bad")
    save_index: str | None = flagged(None, "--save-index")
    against: str | None = flagged(None, "--against")
    # the similarity down to which candidate pairs are kept for retuning (None: 0.15
    # under the threshold)
    candidates_above: float | None = flagged(None, "--keep-candidates-above")
    top: int = flagged(10, "--top")  # largest clusters reported
    progress: bool = True  # progress bars on a terminal (the command's --quiet clears it)
    report: bool = flagged(False, "--report")  # report.html in output_dir after the run

    def __post_init__(self) -> None:
        if (self.jsonl or self.write_deduplicated) and self.output_dir is None:
            raise ValueError("--jsonl and --write-deduplicated need --output-dir")
        if self.drop_bad and not self.write_deduplicated:
            raise ValueError("--drop-bad needs --write-deduplicated")
        if _same_dir(self.against, self.save_index):
            raise ValueError("--save-index must name another directory than --against")
        if _same_dir(self.output_dir, self.save_index):
            raise ValueError("--save-index must name another directory than --output-dir")
        check_range(self, "top", 0, MAX_COUNT)
        if self.candidates_above is not None and not 0.0 <= self.candidates_above <= 1.0:
            raise ValueError("--keep-candidates-above must be from 0 to 1")
        if self.report:
            if self.output_dir is None:
                raise ValueError("--report needs --output-dir")
            from importlib.util import find_spec

            # Refused before the run, not found missing after it.
            if find_spec("matplotlib") is None:
                raise ValueError("--report needs matplotlib: pip install 'Velmora[report]'")


LOCAL_INDEXES = ("auto", "memory", "disk")


@dataclass(frozen=True)
class LocalOptions:
    """The local engine's resources."""

    work_dir: str | None = flagged(None, "--work-dir")  # None: a temporary directory
    keep_work_dir: bool = flagged(False, "--keep-work-dir")
    # where the band index is built: memory, disk (sorted band rows in the work
    # directory), or auto (disk for large corpora)
    index: str = flagged("auto", "--local-index")

    def __post_init__(self) -> None:
        if self.index not in LOCAL_INDEXES:
            raise ValueError(
                f"--local-index must be one of {', '.join(LOCAL_INDEXES)}, not {self.index!r}"
            )


@dataclass(frozen=True)
class DaskOptions:
    """The Dask engine's cluster: a running scheduler, or a local cluster of ``workers``."""

    scheduler: str | None = flagged(None, "--scheduler")
    workers: int | None = flagged(None, "--workers")  # None: one per core (or 2 without a count)
    partition_bytes: int = PARTITION_BYTES
    files_per_partition: int = FILES_PER_PARTITION

    def __post_init__(self) -> None:
        if self.scheduler is not None and self.workers is not None:
            raise ValueError("give either --scheduler or --workers, not both")
        if self.workers is not None and self.workers < 1:
            raise ValueError("--workers must be at least 1")
        cores = os.cpu_count() or 1
        if self.workers is not None and self.workers > WORKERS_PER_CORE * cores:
            # Each worker is a process with its own interpreter and connections:
            # far more than the cores only thrash, and their start-up overruns
            # the scheduler's timeouts.
            raise ValueError(
                f"--workers {self.workers} is more than {WORKERS_PER_CORE} per core "
                f"({cores} cores here); give at most {WORKERS_PER_CORE * cores}"
            )
        if self.scheduler is not None:
            from velmora_dedup.engines.dask import check_scheduler_address

            try:
                check_scheduler_address(self.scheduler)
            except ValueError as error:
                raise ValueError(
                    f"--scheduler {self.scheduler!r} is not a scheduler address: {error}"
                ) from None

    @property
    def local_workers(self) -> int:
        """Workers of the local cluster made when no scheduler is given."""
        return self.workers or os.cpu_count() or 1

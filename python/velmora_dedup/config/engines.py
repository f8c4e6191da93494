"""The options of a run, grouped by concern, each group checking itself.

:class:`~velmora_dedup.config.dedup.DedupOptions` decides the answer; the groups
here decide what is written (:class:`OutputOptions`) and with what resources
an engine computes it (:class:`LocalOptions`, :class:`DaskOptions`). Every
field knows the command's flag that sets it, so a refusal names the flag a
command user gives and a Python caller finds the field of the same name.

:class:`Capabilities` says which of these options and features an engine
supports; each engine declares its own (:data:`CAPABILITIES`), and what it does
not support is refused by :func:`refuse_unsupported`, once, for the command and
Python callers alike.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from importlib.util import find_spec

from velmora_dedup.config.fields import MAX_COUNT, check_range, flag_of, flagged
from velmora_dedup.errors import OptionError

__all__ = [
    "CAPABILITIES",
    "ENGINE_NAMES",
    "LOCAL_INDEXES",
    "PROGRESS_MODES",
    "WORKERS_PER_CORE",
    "Capabilities",
    "DaskOptions",
    "LocalOptions",
    "OutputOptions",
]

WORKERS_PER_CORE = 4  # the most workers a local cluster may start per core
PARTITION_BYTES = 64 << 20  # input bytes read by one task at most (unless one file is larger)
FILES_PER_PARTITION = 4096  # each file is opened on its own: bound a task's share of them
PROGRESS_MODES = ("auto", "bar", "log", "none")  # how a run shows its stages on stderr


def _same_dir(a: str | None, b: str | None) -> bool:
    return bool(a and b) and os.path.abspath(a) == os.path.abspath(b)


@dataclass(frozen=True)
class OutputOptions:
    """What a run writes and shows."""

    output_dir: str | None = flagged(
        None,
        "--output-dir",
        "write clusters.parquet, pairs.parquet and summary.json here",
        short="-o",
    )
    jsonl: bool = flagged(False, "--jsonl", "also write the tables as JSON Lines")
    write_deduplicated: bool = flagged(
        False,
        "--write-deduplicated",
        "write the corpus with one document per cluster (the first seen) and "
        "every too-short document, in its input format; records that are no documents "
        "(bad JSON, no string text, too long, undecodable) are copied as they are, in "
        "their place",
    )
    # Records that are no documents (bad JSON, no string text, too long) are left out
    # of the deduplicated copy rather than copied as they are.
    drop_bad: bool = flagged(
        False,
        "--drop-bad",
        "with --write-deduplicated: leave the records that are no documents out of "
        "the copy (counted in summary.json)",
    )
    save_index: str | None = flagged(
        None,
        "--save-index",
        "save the sketches and ids so later runs can use --against DIR",
        metavar="DIR",
    )
    against: str | None = flagged(
        None,
        "--against",
        "deduplicate the inputs against a saved index: documents that match "
        "saved ones are dropped, and clusters.parquet gains the column "
        "duplicate_of_saved (the id of the saved document a document duplicates, "
        "null otherwise; cluster numbers stay those of this run's documents); "
        "the saved index is not changed",
        metavar="DIR",
    )
    # the similarity down to which candidate pairs are kept for retuning (None: 0.15
    # under the threshold)
    candidates_above: float | None = flagged(
        None,
        "--keep-candidates-above",
        "write candidates.parquet: every candidate pair whose similarity is at "
        "least S, so that `velmora-dedup retune` can decide again at any threshold from "
        "S up without reading the inputs (default: 0.15 under --threshold; local engine, "
        "sketch estimates, without --against)",
        metavar="S",
        type=float,
    )
    top: int = flagged(
        10, "--top", "how many of the largest clusters to print (default %(default)s)"
    )  # largest clusters reported
    # how the stages' progress is shown on stderr; True and False, which callers
    # once passed, stand for auto and none
    progress: str = flagged(
        "auto",
        "--progress",
        "how the stages' progress is shown on stderr: bar (a progress bar with "
        "percentage and ETA), log (a plain line when a stage starts and ends and every "
        "few seconds between, for a batch job's log), none, or auto (bar on a terminal, "
        "log otherwise); --quiet means none unless --progress is given "
        "(default: %(default)s)",
        choices=PROGRESS_MODES,
    )
    # report.html in output_dir after the run
    report: bool = flagged(
        False,
        "--report",
        "also write report.html to --output-dir: one self-contained page with the "
        "run's counts, plots and sample pairs (needs matplotlib; see the report command)",
    )

    def __post_init__(self) -> None:
        if isinstance(self.progress, bool):
            object.__setattr__(self, "progress", "auto" if self.progress else "none")
        if self.progress not in PROGRESS_MODES:
            raise OptionError(
                f"--progress must be one of {', '.join(PROGRESS_MODES)}, not {self.progress!r}"
            )
        if (self.jsonl or self.write_deduplicated) and self.output_dir is None:
            raise OptionError("--jsonl and --write-deduplicated need --output-dir")
        if self.drop_bad and not self.write_deduplicated:
            raise OptionError("--drop-bad needs --write-deduplicated")
        if _same_dir(self.against, self.save_index):
            raise OptionError("--save-index must name another directory than --against")
        if _same_dir(self.output_dir, self.save_index):
            raise OptionError("--save-index must name another directory than --output-dir")
        check_range(self, "top", 0, MAX_COUNT)
        if self.candidates_above is not None and not 0.0 <= self.candidates_above <= 1.0:
            raise OptionError("--keep-candidates-above must be from 0 to 1")
        if self.report:
            if self.output_dir is None:
                raise OptionError("--report needs --output-dir")
            # Refused before the run, not found missing after it.
            if find_spec("matplotlib") is None:
                raise OptionError("--report needs matplotlib: pip install 'Velmora[report]'")


LOCAL_INDEXES = ("auto", "memory", "disk")


@dataclass(frozen=True)
class LocalOptions:
    """The local engine's resources."""

    work_dir: str | None = flagged(
        None, "--work-dir", "directory for the sketch file (default: a temporary one)"
    )  # None: a temporary directory
    keep_work_dir: bool = flagged(
        False, "--keep-work-dir", "leave the work files in place after the run"
    )
    # where the band index is built: memory, disk (sorted band rows in the work
    # directory), or auto (disk for large corpora)
    index: str = flagged(
        "auto",
        "--local-index",
        "where the local engine finds candidates: memory (every band key in memory), "
        "disk (band rows sorted in the work directory, ids and positions there too: memory "
        "grows only with the documents that have near copies), or auto (disk from "
        "100,000 documents and saved ones, or 1 GiB of input) (default: %(default)s)",
        choices=LOCAL_INDEXES,
    )

    def __post_init__(self) -> None:
        if self.index not in LOCAL_INDEXES:
            raise OptionError(
                f"--local-index must be one of {', '.join(LOCAL_INDEXES)}, not {self.index!r}"
            )


@dataclass(frozen=True)
class DaskOptions:
    """The Dask engine's cluster: a running scheduler, or a local cluster of ``workers``.

    Whether ``scheduler`` is an address at all is the Dask engine's to say (it takes
    Dask's own parser): it is asked before a run starts.
    """

    scheduler: str | None = flagged(
        None,
        "--scheduler",
        "dask engine: address of a running scheduler (the output directory "
        "must be on storage the workers share)",
        metavar="ADDRESS",
    )
    # None: one per core (or 2 without a count)
    workers: int | None = flagged(
        None,
        "--workers",
        "dask engine: start a local cluster of this many worker processes "
        f"(default: one per core; at most {WORKERS_PER_CORE} per core)",
        type=int,
    )
    partition_bytes: int = PARTITION_BYTES
    files_per_partition: int = FILES_PER_PARTITION

    def __post_init__(self) -> None:
        if self.scheduler is not None and self.workers is not None:
            raise OptionError("give either --scheduler or --workers, not both")
        if self.workers is not None and self.workers < 1:
            raise OptionError("--workers must be at least 1")
        cores = os.cpu_count() or 1
        if self.workers is not None and self.workers > WORKERS_PER_CORE * cores:
            # Each worker is a process with its own interpreter and connections:
            # far more than the cores only thrash, and their start-up overruns
            # the scheduler's timeouts.
            raise OptionError(
                f"--workers {self.workers} is more than {WORKERS_PER_CORE} per core "
                f"({cores} cores here); give at most {WORKERS_PER_CORE * cores}"
            )

    @property
    def local_workers(self) -> int:
        """Workers of the local cluster made when no scheduler is given."""
        return self.workers or os.cpu_count() or 1


@dataclass(frozen=True)
class Capabilities:
    """What an engine supports beyond what every engine does."""

    save_index: bool  # --save-index
    against: bool  # --against
    work_dir: bool  # --work-dir, --keep-work-dir
    local_index: bool  # --local-index
    confirm_exact: bool  # --confirm exact (re-reads documents)
    confirm_none: bool  # --no-confirm: every candidate is a pair
    # writes candidates.parquet (--keep-candidates-above); an engine without it
    # leaves the option unused
    keep_candidates: bool
    # the result holds the per-document arrays (else they are only in the output files)
    arrays: bool
    # computes in this process, whose memory use the command may tune
    in_process: bool
    # with a scheduler elsewhere, can write --output-dir at a URL
    remote_output_with_scheduler: bool


# Each engine's declaration, by the name --engine gives it.
CAPABILITIES = {
    "local": Capabilities(
        save_index=True,
        against=True,
        work_dir=True,
        local_index=True,
        confirm_exact=True,
        confirm_none=False,
        keep_candidates=True,
        arrays=True,
        in_process=True,
        remote_output_with_scheduler=True,
    ),
    "dask": Capabilities(
        save_index=False,
        against=False,
        work_dir=False,
        local_index=False,
        confirm_exact=False,
        confirm_none=True,
        keep_candidates=False,
        arrays=False,
        in_process=False,
        # the workers stage their parts in this machine's temporary directory before
        # the upload, which workers elsewhere do not share
        remote_output_with_scheduler=False,
    ),
}
ENGINE_NAMES = tuple(CAPABILITIES)


def refuse_unsupported(
    engine: str,
    capabilities: Capabilities,
    output: OutputOptions,
    local: LocalOptions,
    confirm: str,
) -> None:
    """Refuse, naming the flag, an option the engine called ``engine`` does not support."""
    if confirm == "none" and not capabilities.confirm_none:
        raise OptionError("--no-confirm belongs to --engine dask")
    wanted = [
        (capabilities.save_index, output, "save_index"),
        (capabilities.against, output, "against"),
        (capabilities.work_dir, local, "work_dir"),
        (capabilities.work_dir, local, "keep_work_dir"),
    ]
    for supported, group, name in wanted:
        if getattr(group, name) and not supported:
            raise OptionError(f"{flag_of(group, name)} is not available with --engine {engine}")
    if local.index != "auto" and not capabilities.local_index:
        raise OptionError(f"--local-index is not available with --engine {engine}")
    if confirm == "exact" and not capabilities.confirm_exact:
        raise OptionError(
            f"--confirm exact is not available with --engine {engine} "
            "(use the sketch estimate, or --no-confirm)"
        )

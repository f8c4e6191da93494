"""What the subcommands share: warnings on stderr, SIGTERM as an interrupt, exit
codes, printable ids, the summary as people read it, and the input flags."""

from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager

from velmora_dedup import __version__
from velmora_dedup.config.engines import OutputOptions
from velmora_dedup.config.fields import add_flag, add_flags, from_args
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.results.run import RunResult

__all__ = [
    "EXIT_FAILED",
    "EXIT_OK",
    "EXIT_SIGTERM",
    "EXIT_USAGE",
    "READ_FLAGS",
    "Terminated",
    "add_progress_arguments",
    "add_read_arguments",
    "add_version",
    "print_outputs",
    "print_report",
    "printable",
    "progress_of",
    "read_options",
    "setup_logging",
    "sigterm_unwinds",
    "with_notes",
]

log = logging.getLogger("velmora_dedup")

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
EXIT_SIGTERM = 128 + signal.SIGTERM

# The input flags of every command over a corpus, in the order --help lists them.
READ_FLAGS = (
    "format",
    "text_field",
    "id_field",
    "column",
    "id_column",
    "batch_size",
    "max_document_bytes",
)


def add_read_arguments(
    p: argparse.ArgumentParser, batch_help: str | None = None
) -> argparse._ArgumentGroup:
    """The input flags every command over a corpus shares, as the group ``input``."""
    i = p.add_argument_group("input")
    add_flags(i, ReadOptions, READ_FLAGS[:-2])
    if batch_help is None:
        add_flag(i, ReadOptions, "batch_size")
    else:
        add_flag(i, ReadOptions, "batch_size", help=batch_help)
    add_flag(i, ReadOptions, "max_document_bytes")
    i.add_argument(
        "--strict",
        action="store_true",
        help="stop with exit code 1 at the first bad input instead of warning",
    )
    return i


class _Given(argparse.Action):
    """Stores the value and notes that the flag was given: --quiet changes only a
    --progress left at its default."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        setattr(namespace, f"{self.dest}_given", True)


def add_progress_arguments(p, quiet_help: str) -> None:
    """``--progress`` and ``-q``/``--quiet``, which every command that runs work takes."""
    add_flag(p, OutputOptions, "progress", action=_Given)
    p.add_argument("-q", "--quiet", action="store_true", help=quiet_help)


def progress_of(args: argparse.Namespace) -> str:
    """The progress mode of the parsed flags: --progress when given (even with
    --quiet: asked for by name, it is shown), else none with --quiet, else its
    default."""
    if getattr(args, "progress_given", False) or not args.quiet:
        return args.progress
    return "none"


def add_version(p: argparse.ArgumentParser) -> None:
    """``--version``: the installed package's version, as every subcommand prints it."""
    p.add_argument("--version", action="version", version=f"velmora-dedup {__version__}")


def read_options(args: argparse.Namespace) -> ReadOptions:
    """The input flags of :func:`add_read_arguments` as read options."""
    return from_args(ReadOptions, args, READ_FLAGS)


def printable(text: str) -> str:
    """``text`` with control and other unprintable characters escaped.

    Ids come from the input: a newline or a terminal escape in one would
    otherwise start a line of the report's own or rewrite the screen.
    """
    if text.isprintable():
        return text
    return "".join(
        c if c.isprintable() else c.encode("unicode_escape", "backslashreplace").decode("ascii")
        for c in text
    )


def print_report(result: RunResult, out=None) -> None:
    """The summary and the largest clusters, for people."""
    out = sys.stdout if out is None else out
    s = result.summary

    def p(*parts):
        print(*parts, file=out)

    p(
        f"{s['documents']} documents ({s['too_short']} too short, {s['bad_input']} bad inputs "
        f"skipped), {s['ngram']}-{s['shingle']} shingles, sketch size {s['num_perm']}"
    )
    # The bad inputs are skipped by the decision only: a copy keeps them (or drops them on
    # request), which the count above alone would not say.
    if s.get("records_passed_through"):
        p(
            f"{s['records_passed_through']} records no document was made of passed through to the copy"
        )
    if s.get("records_dropped_bad"):
        p(
            f"{s['records_dropped_bad']} records no document was made of left out of the copy (--drop-bad)"
        )
    slots = s["banding"]["slots"]
    # A default banding may read fewer slots than the sketch has; say so, it is not obvious.
    used = f" over {slots} of {s['num_perm']} slots" if slots < s["num_perm"] else ""
    p(f"LSH: {s['bands']} bands x {s['rows']} rows{used} for threshold {s['threshold']:g}")
    against = f", {s['matched_saved']} match the saved index" if s["saved_documents"] else ""
    p(
        f"{s['candidates']} candidate pairs, {s['confirmed_pairs']} confirmed; {s['clusters']} "
        f"clusters; {s['documents_removed']} documents removed{against}"
    )
    if "components_rounds" in s:
        # by representative the components are of candidates, and each is visited in
        # keep order; connected, of confirmed bucket edges
        of = (
            "candidates, each visited in keep order"
            if s.get("cluster_mode") == "representative"
            else "confirmed bucket edges"
        )
        p(
            f"dask: {s['workers']} workers, {s['partitions']} partitions; components of {of} "
            f"in {s['components_rounds']} rounds"
        )
    # what the similarity range of a cluster is taken over
    over = (
        "of each removed document to the kept one"
        if s.get("cluster_mode", "representative") == "representative"
        else "of linked pairs"
    )
    for rank, c in enumerate(result.largest, 1):
        saved = (
            f", kept in the saved index as {printable(c.saved_representative)}"
            if c.saved_representative
            else ""
        )
        p(
            f"\n#{rank}: {c.size} documents (similarity {over} "
            f"{c.min_similarity:.2f}..{c.max_similarity:.2f}{saved})"
        )
        for doc_id in c.ids:
            p(f"    {printable(str(doc_id))}")
        if c.size > len(c.ids):
            p(f"    ... and {c.size - len(c.ids)} more")
    p("\nstage               seconds   docs/s      MB/s")
    for name, row in s["stages"].items():
        docs = f"{row['documents_per_s']:>10.0f}" if "documents_per_s" in row else " " * 10
        mb = f"{row['mb_per_s']:>9.1f}" if "mb_per_s" in row else ""
        p(f"  {name:<16} {row['seconds']:8.3f} {docs} {mb}".rstrip())
    p(f"peak resident memory {s['peak_rss_mb']:.0f} MB")


def print_outputs(output_dir: str | None, out=None) -> None:
    """The last lines of a run: where its outputs went and which files they are."""
    out = sys.stdout if out is None else out
    if output_dir is None:
        return
    print(f"\noutputs in {output_dir}", file=out)
    if os.path.isdir(output_dir):  # a URL's listing would cost a round trip: named only
        for name in sorted(os.listdir(output_dir)):
            kind = "/" if os.path.isdir(os.path.join(output_dir, name)) else ""
            print(f"    {name}{kind}", file=out)


class _StderrHandler(logging.StreamHandler):
    """Writes to whatever sys.stderr is at the time, so redirections made later apply."""

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value):
        pass


def with_notes(error: BaseException) -> str:
    return "; ".join([str(error), *getattr(error, "__notes__", [])])


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the run is so that it unwinds as on Ctrl-C."""


@contextmanager
def sigterm_unwinds() -> Iterator[None]:
    # The default action of SIGTERM ends the process at once, leaving the work
    # and staging directories behind; raised as an exception, the run's own
    # clean-up removes them.
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handler(signum, frame):
        raise Terminated

    previous = signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def setup_logging() -> None:
    """Warnings to stderr as ``velmora-dedup: warning: ...``, set up once per process."""
    if not any(isinstance(h, _StderrHandler) for h in log.handlers):
        handler = _StderrHandler()
        handler.setFormatter(logging.Formatter("velmora-dedup: warning: %(message)s"))
        log.addHandler(handler)
        log.propagate = False

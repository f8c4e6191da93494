"""``velmora-dedup INPUT...``: the deduplication command.

A thin layer over the engines (:mod:`velmora_dedup.engines`): parse the options,
set up warnings, run, print the summary. Its flags come from the fields of the
options dataclasses (:mod:`velmora_dedup.config`), which hold each default,
choice and help text once. Exit codes: 0 success, 1 failed run, 2 usage error.
"""

from __future__ import annotations

import argparse
import sys
import textwrap
from collections.abc import Sequence
from importlib.util import find_spec

import pyarrow as pa

from velmora_dedup.cli.common import (
    EXIT_FAILED,
    EXIT_OK,
    EXIT_SIGTERM,
    EXIT_USAGE,
    Terminated,
    add_progress_arguments,
    add_read_arguments,
    add_version,
    print_outputs,
    print_report,
    progress_of,
    setup_logging,
    sigterm_unwinds,
    with_notes,
)
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.engines import ENGINE_NAMES, DaskOptions, LocalOptions, OutputOptions
from velmora_dedup.config.fields import add_flag, add_flags, from_args
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines import engine
from velmora_dedup.errors import DedupError, SavedIndexError
from velmora_dedup.io import tables
from velmora_dedup.report import write_report
from velmora_dedup.results.resources import map_apart_from
from velmora_dedup.store.saved import check_save_target

__all__ = ["EPILOG", "build_parser", "main", "parse_args"]


def _columns(schema: pa.Schema) -> str:
    return ", ".join(schema.names)


# The tables' columns come from their schemas, so that a new column is named here too.
_OUTPUTS = textwrap.fill(
    f"outputs (--output-dir): {tables.CLUSTERS} ({_columns(tables.CLUSTER_SCHEMA)}), "
    f"{tables.PAIRS} ({_columns(tables.PAIR_SCHEMA)}), {tables.CANDIDATES} "
    f"({_columns(tables.CANDIDATE_SCHEMA)}: the candidate pairs kept for "
    f"`velmora-dedup retune`) and {tables.CANDIDATE_BUCKETS} "
    f"({_columns(tables.BUCKET_SCHEMA)}: the members of buckets too large to expand "
    f"into pairs; with --keep longest or field also {tables.KEEP_KEYS}), {tables.SUMMARY}; "
    "with --jsonl JSON Lines copies of both tables; with --write-deduplicated the kept "
    f"documents in their input format under {tables.DEDUPLICATED}/, byte for byte, with "
    "the records that are no documents (bad JSON, no string text, too long, undecodable) "
    "copied as they are in their place unless --drop-bad (summary.json counts them: "
    "records_passed_through, records_dropped_bad). A cluster's number is the number (in "
    "input order, from 0) of its kept document. A removed document's duplicate_of is the "
    "id of the kept document it duplicates, and similarity that pair's similarity (null "
    "for kept documents, and in connected mode when that pair was not compared).",
    width=84,
)

EPILOG = f"""\
inputs: a directory is walked recursively; files ending in .parquet are Parquet,
.jsonl/.ndjson/.json (optionally .gz, .zst, .bz2 or .xz) are JSON Lines, anything else
is one text document per file, decompressed by the same endings (override with
--format). Globs are expanded in sorted order.

{_OUTPUTS}
A run replaces all of these from an earlier dedup or retune run in the directory
(and no other file), summary.json last; a directory holding another pass's run is
refused; one run at a time may write a directory.

commands over a finished run (each with its own --help; a first input named
like one is given as ./NAME):
  velmora-dedup retune RUN_DIR --threshold T --output-dir NEW   decide again at
      another threshold (from the run's candidates floor up), cluster rule or
      keep rule, from the saved candidates: no document is read
  velmora-dedup report RUN_DIR   write RUN_DIR/report.html (or --report on a
      run): one self-contained page with the counts, options and command, the
      banding's candidate curve over the candidate similarities, documents
      removed against the threshold, cluster sizes, removal by input file and
      pairs near the threshold with their differing words marked (needs
      matplotlib: pip install 'Velmora[report]')

other passes over a corpus (each with its own --help):
  velmora-dedup lines INPUT... --min-docs N --output-dir DIR   remove the lines
      (or --unit paragraph) found in N or more documents: boilerplate
  velmora-dedup decontaminate CORPUS... --reference REF... --output-dir DIR
      find documents holding a reference item's word n-grams (test sets)

exit codes: 0 success, 1 failed run (or bad input with --strict), 2 usage error.
"""


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velmora-dedup",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Find near-duplicate documents with Fast Similarity Sketching and LSH, "
        "and write the corpus back without them.",
    )
    p.add_argument(
        "inputs", nargs="+", metavar="INPUT", help="files, directories or glob patterns to read"
    )
    similarity = p.add_argument_group("similarity")
    add_flags(
        similarity,
        DedupOptions,
        ("threshold", "ngram", "shingle", "num_perm", "bands", "seed", "min_words", "confirm"),
    )
    add_flag(similarity, DedupOptions, "exact")  # --no-exact
    removed = p.add_argument_group("which documents are removed")
    add_flags(removed, DedupOptions, ("cluster", "keep"))
    add_flag(removed, ReadOptions, "keep_field")
    add_read_arguments(p, batch_help="documents read and sketched at a time (default %(default)s)")
    output = p.add_argument_group("output")
    add_flags(
        output,
        OutputOptions,
        (
            "output_dir",
            "jsonl",
            "write_deduplicated",
            "drop_bad",
            "report",
            "top",
            "save_index",
            "against",
            "candidates_above",
        ),
    )
    resources = p.add_argument_group("resources")
    add_flag(resources, DedupOptions, "threads")
    add_flags(resources, LocalOptions, ("work_dir", "keep_work_dir", "index"))
    add_progress_arguments(
        resources, "no progress and no report; warnings and errors still go to stderr"
    )
    e = p.add_argument_group("engine")
    e.add_argument(
        "--engine",
        choices=ENGINE_NAMES,
        default="local",
        help="local: this process; dask: the stages as Dask collections on a cluster "
        "(needs the dask extra; same clusters and kept documents; "
        "clusters.parquet and pairs.parquet become directories of parts)",
    )
    add_flags(e, DaskOptions, ("scheduler", "workers"))
    e.add_argument(
        "--no-confirm",
        action="store_true",
        help="dask engine: take every candidate edge as a pair instead of comparing "
        "sketches (saves moving a sketch with every edge)",
    )
    add_version(p)
    return p


def parse_args(argv: Sequence[str] | None) -> tuple[argparse.ArgumentParser, RunOptions]:
    """The command's flags as the options of a run; a refused option is a usage error."""
    parser, _, options = _parsed(argv)
    return parser, options


def _parsed(argv: Sequence[str] | None):
    """``(parser, args, options)``: :func:`parse_args` with the parsed flags too."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.engine == "dask":
        if find_spec("distributed") is None or find_spec("dask.dataframe") is None:
            parser.error("--engine dask needs Dask: pip install 'Velmora[dask]'")
    elif args.scheduler is not None or args.workers is not None or args.no_confirm:
        parser.error("--scheduler, --workers and --no-confirm belong to --engine dask")
    try:
        options = RunOptions(
            inputs=args.inputs,
            dedup=from_args(
                DedupOptions, args, confirm="none" if args.no_confirm else args.confirm
            ),
            read=from_args(ReadOptions, args),
            output=from_args(
                OutputOptions, args, progress=progress_of(args), top=0 if args.quiet else args.top
            ),
            local=from_args(LocalOptions, args),
            dask=from_args(DaskOptions, args) if args.engine == "dask" else None,
            strict=args.strict,
        )
        engine(options.engine).check(options)
    except ValueError as error:
        parser.error(str(error))
    return parser, args, options


def _pyarrow_without_pandas() -> None:
    """Keep pyarrow from importing pandas, which a local run never uses.

    pyarrow looks for pandas the first time it converts anything, and imports it
    when installed: some 0.15 to 0.2 s of every run. Shown pandas as missing for
    that first look, it does not look again; pandas itself stays importable.
    """
    if "pandas" in sys.modules:
        return

    class NoPandas:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "pandas" or name.startswith("pandas."):
                raise ImportError("pandas is not needed by this run")
            return None

    finder = NoPandas()
    sys.meta_path.insert(0, finder)
    try:
        pa.array([0])
    finally:
        sys.meta_path.remove(finder)


def _return_freed_memory() -> None:
    """Have glibc map every large array apart, so that freeing one gives its memory back.

    After a large block is freed glibc raises its threshold for mapping blocks
    apart, and serves later arrays of up to 32 MiB from its heap, which keeps
    what is freed: a run whose stages each allocate and drop per-document arrays
    then holds the sum of them rather than the largest. A fixed threshold keeps
    the command's peak memory that of its largest stage. (The read loop serves
    its batches' buffers from the heap all the same: ``run.batch_heap``.)
    """
    if not map_apart_from(1 << 20):  # not glibc: nothing to do
        return
    # Arrow's own allocator keeps freed pages for reuse as well: its arrays go through
    # the same malloc instead (measured: 10% less peak memory, no slower).
    pa.set_memory_pool(pa.system_memory_pool())


def main(argv: Sequence[str]) -> int:
    _, args, options = _parsed(argv)
    setup_logging()
    if options.output.save_index:
        try:
            check_save_target(options.output.save_index)
        except SavedIndexError as error:
            print(f"velmora-dedup: error: --save-index: {error}", file=sys.stderr)
            return EXIT_USAGE
    if options.output.output_dir is None and not args.quiet:
        # a whole run that writes nothing is easy to start by mistake
        print("velmora-dedup: no --output-dir: only the report is printed", file=sys.stderr)
    chosen = engine(options.engine)
    if chosen.capabilities.in_process:
        _return_freed_memory()
        _pyarrow_without_pandas()
    try:
        with sigterm_unwinds():
            # the output tables hold the per-document arrays: the result need not
            result = chosen.run(options, arrays=False)
    except DedupError as error:
        print(f"velmora-dedup: error: {with_notes(error)}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt as stop:
        # A note says what was written all the same (the saved index comes before
        # the outputs).
        done = "; ".join(getattr(stop, "__notes__", [])) or "no output was written"
        how = "terminated" if isinstance(stop, Terminated) else "interrupted"
        print(f"velmora-dedup: {how}; {done}", file=sys.stderr)
        return EXIT_SIGTERM if isinstance(stop, Terminated) else EXIT_FAILED
    except OSError as error:
        print(f"velmora-dedup: error: {with_notes(error)}", file=sys.stderr)
        return EXIT_FAILED
    if options.output.report:
        try:
            page = write_report(options.output.output_dir)
        except (DedupError, OSError) as error:
            print(f"velmora-dedup: error: report: {error}", file=sys.stderr)
            return EXIT_FAILED
    if args.quiet:
        return EXIT_OK
    print_report(result)
    if options.output.report:
        print(f"report: {page}")
    print_outputs(options.output.output_dir)
    return EXIT_OK

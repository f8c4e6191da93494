"""``velmora-dedup``: find and remove near-duplicate documents.

A thin layer over the engines (:mod:`velmora_dedup.engines`): parse the options,
set up warnings, run, print the summary. Exit codes: 0 success, 1 failed run,
2 usage error.
"""

from __future__ import annotations

import argparse
import logging
import signal
import sys
import threading
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import fields

# First of the package's own imports: it must run before anything loads pyarrow.
from velmora_dedup.cli import arrow_pool  # noqa: F401
from velmora_dedup.config.engines import WORKERS_PER_CORE, DaskOptions, LocalOptions, OutputOptions
from velmora_dedup.decide.pipeline import CLUSTER_MODES, CONFIRM_MODES, DedupOptions
from velmora_dedup.decide.representatives import KEEP_RULES
from velmora_dedup.engines import engine
from velmora_dedup.errors import DedupError, SavedIndexError
from velmora_dedup.io.readers import ReadOptions
from velmora_dedup.passes.common import add_read_arguments
from velmora_dedup.results.run import RunOptions, RunResult, map_apart_from
from velmora_dedup.store.saved import check_save_target
from velmora_dedup.text.tokens import MODES

__all__ = ["build_parser", "main", "print_report", "printable"]

log = logging.getLogger("velmora_dedup")

EXIT_SIGTERM = 128 + signal.SIGTERM

EPILOG = """\
inputs: a directory is walked recursively; files ending in .parquet are Parquet,
.jsonl/.ndjson/.json (optionally .gz) are JSON Lines, anything else is one text
document per file (override with --format). Globs are expanded in sorted order.

outputs (--output-dir): clusters.parquet (id, source, line, row, cluster, keep,
too_short, duplicate_of, similarity), pairs.parquet (id_a, id_b, similarity),
candidates.parquet (id_a, id_b, similarity, a, b, exact: the candidate pairs kept for
`velmora-dedup retune`) and candidate_buckets.parquet (id, document, buckets,
sketch: the members of buckets too large to expand into pairs; with --keep
longest or field also keep_keys.parquet),
summary.json; with --jsonl JSON Lines copies of both tables; with
--write-deduplicated the kept documents in their input format under
deduplicated/, byte for byte, with the records that are no documents (bad JSON, no
string text, too long, undecodable) copied as they are in their place unless
--drop-bad (summary.json counts them: records_passed_through,
records_dropped_bad). A cluster's number is the number (in input order, from 0) of its
kept document. A removed document's duplicate_of is the id of the kept document
it duplicates, and similarity that pair's similarity (null for kept documents,
and in connected mode when that pair was not compared).
A run replaces all of these from an earlier run in the directory (and no other
file), summary.json last; one run at a time may write a directory.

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
    g = p.add_argument_group("similarity")
    g.add_argument(
        "--threshold",
        type=float,
        default=0.8,
        help="Jaccard similarity from which two documents are duplicates (default 0.8)",
    )
    g.add_argument("--ngram", type=int, default=5, help="units per shingle (default 5)")
    g.add_argument(
        "--shingle",
        choices=MODES,
        default="word",
        help="word: word n-grams of the composed (NFC), lowercased text; char: character "
        "n-grams of it; whitespace: n-grams of whitespace-separated tokens, as written "
        "(default word)",
    )
    g.add_argument(
        "--num-perm",
        type=int,
        default=128,
        help="sketch size, a power of two up to 4096 (default 128)",
    )
    g.add_argument(
        "--bands",
        type=int,
        default=None,
        help="LSH bands, a divisor of --num-perm, cutting the whole sketch (default: "
        "recall first: a pair at the threshold becomes a candidate with probability "
        "at least 0.9, with the fewest candidates 0.1 below it; this may band only the "
        "first bands x rows slots)",
    )
    g.add_argument("--seed", type=int, default=42, help="sketch seed (default 42)")
    g.add_argument(
        "--min-words",
        type=int,
        default=0,
        help="documents with fewer words are too short: never sketched or "
        "clustered, always kept (default 0; documents without any word are "
        "always too short)",
    )
    g.add_argument(
        "--confirm",
        choices=[m for m in CONFIRM_MODES if m != "none"],  # none is --no-confirm
        default="estimate",
        help="confirm candidate pairs by the sketch estimate, or by the exact Jaccard "
        "of the shingle sets (re-reads the documents involved; default estimate)",
    )
    g.add_argument(
        "--no-exact",
        action="store_true",
        help="sketch every document: without this, a document whose normalised text "
        "(that of --shingle) was seen before in the run is an exact copy, never "
        "sketched: its group's sketch stands for it and it is decided at its own "
        "place in keep order (the same answer, with less work)",
    )
    k = p.add_argument_group("which documents are removed")
    k.add_argument(
        "--cluster",
        choices=CLUSTER_MODES,
        default="representative",
        help="representative: documents are visited in keep order, and one is removed "
        "only when its similarity to an already kept document reaches the threshold "
        "(it duplicates the most similar of them); connected: a cluster is a connected "
        "component of confirmed pairs and keeps one document, so a chain of pairs can "
        "remove documents unlike the kept one (default representative)",
    )
    k.add_argument(
        "--keep",
        choices=KEEP_RULES,
        default="first",
        help="which copy survives: first in input order, longest (most words of the "
        "normalised text) or field (the highest number in --keep-field); ties and "
        "missing values in input order (default first)",
    )
    k.add_argument(
        "--keep-field",
        default=None,
        metavar="NAME",
        help="with --keep field: the JSON Lines field or Parquet column holding each "
        "document's number (higher is kept first; a missing or non-numeric value counts "
        "as missing, with a warning)",
    )
    add_read_arguments(p, batch_help="documents read and sketched at a time (default 4096)")
    o = p.add_argument_group("output")
    o.add_argument(
        "--output-dir",
        default=None,
        help="write clusters.parquet, pairs.parquet and summary.json here",
    )
    o.add_argument("--jsonl", action="store_true", help="also write the tables as JSON Lines")
    o.add_argument(
        "--write-deduplicated",
        action="store_true",
        help="write the corpus with one document per cluster (the first seen) and "
        "every too-short document, in its input format; records that are no documents "
        "(bad JSON, no string text, too long, undecodable) are copied as they are, in "
        "their place",
    )
    o.add_argument(
        "--drop-bad",
        action="store_true",
        help="with --write-deduplicated: leave the records that are no documents out of "
        "the copy (counted in summary.json)",
    )
    o.add_argument(
        "--report",
        action="store_true",
        help="also write report.html to --output-dir: one self-contained page with the "
        "run's counts, plots and sample pairs (needs matplotlib; see the report command)",
    )
    o.add_argument(
        "--top", type=int, default=10, help="how many of the largest clusters to print (default 10)"
    )
    o.add_argument(
        "--save-index",
        metavar="DIR",
        default=None,
        help="save the sketches and ids so later runs can use --against DIR",
    )
    o.add_argument(
        "--against",
        metavar="DIR",
        default=None,
        help="deduplicate the inputs against a saved index: documents that match "
        "saved ones are dropped, and clusters.parquet gains the column "
        "duplicate_of_saved (the id of the saved document a document duplicates, "
        "null otherwise; cluster numbers stay those of this run's documents); "
        "the saved index is not changed",
    )
    o.add_argument(
        "--keep-candidates-above",
        type=float,
        default=None,
        metavar="S",
        help="write candidates.parquet: every candidate pair whose similarity is at "
        "least S, so that `velmora-dedup retune` can decide again at any threshold from "
        "S up without reading the inputs (default: 0.15 under --threshold; local engine, "
        "sketch estimates, without --against)",
    )
    r = p.add_argument_group("resources")
    r.add_argument(
        "--threads",
        type=int,
        default=0,
        help="threads of the run (default 0: every core this process may use; 1: one, "
        "with nothing read ahead)",
    )
    r.add_argument(
        "--work-dir", default=None, help="directory for the sketch file (default: a temporary one)"
    )
    r.add_argument(
        "--keep-work-dir", action="store_true", help="leave the work files in place after the run"
    )
    r.add_argument(
        "--local-index",
        choices=("auto", "memory", "disk"),
        default="auto",
        help="where the local engine finds candidates: memory (every band key in memory), "
        "disk (band rows sorted in the work directory, ids and positions there too: memory "
        "grows only with the documents that have near copies), or auto (disk from "
        "100,000 documents and saved ones, or 1 GiB of input) (default: auto)",
    )
    r.add_argument(
        "--quiet",
        action="store_true",
        help="no progress bars and no report; warnings and errors still go to stderr",
    )
    e = p.add_argument_group("engine")
    e.add_argument(
        "--engine",
        choices=("local", "dask"),
        default="local",
        help="local: this process; dask: the stages as Dask collections on a cluster "
        "(needs the dask extra; same clusters and kept documents; "
        "clusters.parquet and pairs.parquet become directories of parts)",
    )
    e.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        default=None,
        help="dask engine: address of a running scheduler (the output directory "
        "must be on storage the workers share)",
    )
    e.add_argument(
        "--workers",
        type=int,
        default=None,
        help="dask engine: start a local cluster of this many worker processes "
        f"(default: one per core; at most {WORKERS_PER_CORE} per core)",
    )
    e.add_argument(
        "--no-confirm",
        action="store_true",
        help="dask engine: take every candidate edge as a pair instead of comparing "
        "sketches (saves moving a sketch with every edge)",
    )
    return p


def _group(cls, args: argparse.Namespace, **given):
    """``cls`` from the flags its fields name (``--output-dir`` sets ``output_dir``)."""
    for f in fields(cls):
        flag = f.metadata.get("flag")
        if flag is not None and f.name not in given:
            given[f.name] = getattr(args, flag.removeprefix("--").replace("-", "_"))
    return cls(**given)


def parse_args(argv: Sequence[str] | None) -> tuple[argparse.ArgumentParser, RunOptions]:
    """The command's flags as the options of a run; a refused option is a usage error."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.engine == "dask":
        from importlib.util import find_spec

        if find_spec("distributed") is None or find_spec("dask.dataframe") is None:
            parser.error("--engine dask needs Dask: pip install 'Velmora[dask]'")
    elif args.scheduler is not None or args.workers is not None or args.no_confirm:
        parser.error("--scheduler, --workers and --no-confirm belong to --engine dask")
    try:
        options = RunOptions(
            inputs=args.inputs,
            dedup=_group(
                DedupOptions,
                args,
                confirm="none" if args.no_confirm else args.confirm,
                exact=not args.no_exact,
            ),
            read=_group(ReadOptions, args),
            output=_group(
                OutputOptions, args, progress=not args.quiet, top=0 if args.quiet else args.top
            ),
            local=_group(LocalOptions, args),
            dask=_group(DaskOptions, args) if args.engine == "dask" else None,
            strict=args.strict,
        )
    except ValueError as error:
        parser.error(str(error))
    return parser, options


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


class _StderrHandler(logging.StreamHandler):
    """Writes to whatever sys.stderr is at the time, so redirections made later apply."""

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value):
        pass


def _with_notes(error: BaseException) -> str:
    return "; ".join([str(error), *getattr(error, "__notes__", [])])


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the run is so that it unwinds as on Ctrl-C."""


@contextmanager
def _sigterm_unwinds() -> Iterator[None]:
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


# Commands over a corpus or a finished run besides deduplication, each a module
# with its own ``main(argv)``. The first argument names one; an input file of the
# same name is given as ./NAME.
SUBCOMMANDS = {
    "retune": "velmora_dedup.cli.retune",
    "report": "velmora_dedup.cli.report",
    "lines": "velmora_dedup.cli.lines",
    "decontaminate": "velmora_dedup.cli.decontaminate",
}


def setup_logging() -> None:
    """Warnings to stderr as ``velmora-dedup: warning: ...``, set up once per process."""
    if not any(isinstance(h, _StderrHandler) for h in log.handlers):
        handler = _StderrHandler()
        handler.setFormatter(logging.Formatter("velmora-dedup: warning: %(message)s"))
        log.addHandler(handler)
        log.propagate = False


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
        import pyarrow as pa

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
    import pyarrow as pa

    pa.set_memory_pool(pa.system_memory_pool())


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in SUBCOMMANDS:
        from importlib import import_module

        setup_logging()
        return import_module(SUBCOMMANDS[argv[0]]).main(argv[1:])
    _, options = parse_args(argv)
    setup_logging()
    if options.output.save_index:
        try:
            check_save_target(options.output.save_index)
        except SavedIndexError as error:
            print(f"velmora-dedup: error: --save-index: {error}", file=sys.stderr)
            return 2
    if options.engine == "local":
        _return_freed_memory()
        _pyarrow_without_pandas()
    try:
        with _sigterm_unwinds():
            if options.engine == "local":
                result = engine("local")(options, arrays=False)  # its tables have them
            else:
                result = engine(options.engine)(options)
    except DedupError as error:
        print(f"velmora-dedup: error: {_with_notes(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as stop:
        # A note says what was written all the same (the saved index comes before
        # the outputs).
        done = "; ".join(getattr(stop, "__notes__", [])) or "no output was written"
        how = "terminated" if isinstance(stop, Terminated) else "interrupted"
        print(f"velmora-dedup: {how}; {done}", file=sys.stderr)
        return EXIT_SIGTERM if isinstance(stop, Terminated) else 1
    except OSError as error:
        print(f"velmora-dedup: error: {_with_notes(error)}", file=sys.stderr)
        return 1
    if options.output.report:
        from velmora_dedup.report import write_report

        try:
            page = write_report(options.output.output_dir)
        except (DedupError, OSError) as error:
            print(f"velmora-dedup: error: report: {error}", file=sys.stderr)
            return 1
    if not options.output.progress:
        return 0
    print_report(result)
    if options.output.report:
        print(f"report: {page}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""``velmora-dedup lines``: the command line of the repeated-lines pass."""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from velmora_dedup.passes.common import (
    add_read_arguments,
    read_options,
    run_command,
)
from velmora_dedup.passes.lines import (
    BYTES_PER_LINE,
    DEFAULT_MEMORY_LIMIT,
    UNITS,
    LinesOptions,
    run,
)

EPILOG = """\
outputs (--output-dir): deduplicated/ (every input in its own format without its
boilerplate lines: a JSON Lines record changes only in its text value, every other
byte as written; Parquet rows keep their other columns; records that are no
documents are copied as they are, in their place, unless --drop-bad), lines.parquet (line, documents: each boilerplate line as first met,
most frequent first) and summary.json, written last. A run replaces these three
from an earlier lines run in the directory and nothing else.

exit codes: 0 success, 1 failed run (or bad input with --strict), 2 usage error.
"""


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velmora-dedup lines",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Remove the lines (or paragraphs) that many documents of a corpus share: "
        "headers, footers, navigation, licence notices.",
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="files, directories or globs")
    p.add_argument(
        "--min-docs",
        type=int,
        required=True,
        metavar="N",
        help="a line held by at least N distinct documents is boilerplate",
    )
    p.add_argument("--output-dir", required=True, metavar="DIR", help="where the outputs go")
    p.add_argument(
        "--unit",
        choices=UNITS,
        default="line",
        help="line: each line; paragraph: each run of non-blank lines (default line). "
        "Units are compared by their composed (NFC), lowercased text without punctuation "
        "and spacing; "
        "one without a word never counts",
    )
    p.add_argument(
        "--keep-first",
        action="store_true",
        help="the first document (input order) holding a boilerplate line keeps it",
    )
    p.add_argument(
        "--min-words",
        type=int,
        default=0,
        metavar="K",
        help="drop a document that lost lines and is left with fewer than K words "
        "(default 0: only documents left without any word are dropped)",
    )
    p.add_argument(
        "--memory-limit",
        type=int,
        default=DEFAULT_MEMORY_LIMIT,
        metavar="BYTES",
        help=f"bytes of line counts held in memory before they are moved to the work "
        f"directory ({BYTES_PER_LINE} bytes a distinct line; default 1073741824)",
    )
    p.add_argument(
        "--work-dir", default=None, help="directory for spilled counts (default: a temporary one)"
    )
    p.add_argument(
        "--drop-bad",
        action="store_true",
        help="leave out of deduplicated/ the records that are no documents (bad JSON, no "
        "string text, too long, undecodable), counted in summary.json; by default they "
        "are copied as they are, in their place",
    )
    add_read_arguments(p)
    p.add_argument("--quiet", action="store_true", help="no progress bars and no report")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        options = LinesOptions(
            min_docs=args.min_docs,
            unit=args.unit,
            keep_first=args.keep_first,
            min_words=args.min_words,
            memory_limit=args.memory_limit,
            drop_bad=args.drop_bad,
        )
        read = read_options(args)
    except ValueError as error:
        parser.error(str(error))
    result: dict = {}

    def go() -> None:
        result.update(
            run(
                args.inputs,
                args.output_dir,
                options,
                read,
                strict=args.strict,
                work_dir=args.work_dir,
                progress=not args.quiet,
            )
        )

    code = run_command(go)
    if code == 0 and not args.quiet:
        s = result
        print(
            f"{s['documents']} documents, {s['distinct_lines']} distinct {options.unit}s, "
            f"{s['boilerplate_lines']} in at least {options.min_docs} documents; "
            f"{s['lines_removed']} removed, {s['documents_changed']} documents changed, "
            f"{s['documents_dropped']} dropped ({s['bad_input']} bad inputs; "
            f"{s['records_passed_through']} bad records passed through, "
            f"{s['records_dropped_bad']} dropped); "
            f"{s['mb_per_s']} MB/s"
        )
    return code

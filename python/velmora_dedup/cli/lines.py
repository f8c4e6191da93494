"""``velmora-dedup lines``: the command line of the repeated-lines pass."""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from velmora_dedup.cli.common import (
    add_progress_arguments,
    add_read_arguments,
    add_version,
    print_outputs,
    progress_of,
    read_options,
)
from velmora_dedup.config.fields import add_flag, add_flags, from_args
from velmora_dedup.config.passes import LinesOptions
from velmora_dedup.config.read import check_stdin
from velmora_dedup.passes.common import run_command
from velmora_dedup.passes.lines import run

EPILOG = """\
outputs (--output-dir): deduplicated/ (every input in its own format without its
boilerplate lines: a JSON Lines record changes only in its text value, every other
byte as written; Parquet rows keep their other columns; records that are no
documents are copied as they are, in their place, unless --drop-bad), lines.parquet (line, documents: each boilerplate line as first met,
most frequent first) and summary.json, written last. A run replaces these three
from an earlier lines run in the directory and nothing else; a directory holding
another pass's run is refused.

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
    add_flag(p, LinesOptions, "min_docs")
    p.add_argument("-o", "--output-dir", required=True, metavar="DIR", help="where the outputs go")
    add_flags(p, LinesOptions, ("unit", "keep_first", "min_words", "memory_limit"))
    p.add_argument(
        "--work-dir", default=None, help="directory for spilled counts (default: a temporary one)"
    )
    add_flag(p, LinesOptions, "drop_bad")
    add_read_arguments(p)
    add_progress_arguments(p, "no progress and no report")
    add_version(p)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        options = from_args(LinesOptions, args)
        read = read_options(args)
        check_stdin(args.inputs, read)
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
                progress=progress_of(args),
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
        print_outputs(args.output_dir)
    return code

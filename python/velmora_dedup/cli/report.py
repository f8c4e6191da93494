"""``velmora-dedup report``: the command line of the report of a finished run."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from velmora_dedup.cli.common import add_version
from velmora_dedup.passes.common import run_command
from velmora_dedup.report import REPORT_NAME, write_report


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velmora-dedup report",
        description="Write an HTML page about a finished run: its counts and options, "
        "the banding's candidate curve over the candidate similarities, documents "
        "removed against the threshold, cluster sizes, removal by input file and "
        "sample pairs near the threshold. The page is one file, with no network use.",
    )
    p.add_argument("run_dir", metavar="RUN_DIR", help="the --output-dir of a finished run")
    p.add_argument(
        "-o",
        "--output",
        default=None,
        metavar="FILE",
        help=f"where to write the page (default RUN_DIR/{REPORT_NAME})",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    add_version(p)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(sys.argv[1:] if argv is None else list(argv))
    written = []
    code = run_command(lambda: written.append(write_report(args.run_dir, args.output)))
    if not code and not args.quiet:
        print(written[0])
    return code

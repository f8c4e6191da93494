"""``velmora-dedup``: find and remove near-duplicate documents.

The first argument names a subcommand over a corpus or a finished run, each a
module here with its own ``main(argv)`` (an input file of the same name is given
as ./NAME); anything else is the deduplication command itself
(:mod:`velmora_dedup.cli.dedup`). Exit codes: 0 success, 1 failed run, 2 usage
error.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence
from importlib import import_module

# First of the package's own imports: it must run before anything loads pyarrow.
from velmora_dedup.cli import (
    arrow_pool,  # noqa: F401
    dedup,
)
from velmora_dedup.cli.common import print_report, printable, setup_logging
from velmora_dedup.cli.dedup import build_parser, parse_args

__all__ = ["SUBCOMMANDS", "build_parser", "main", "parse_args", "print_report", "printable"]

# Each loaded only when named, so that one command does not pay for the others.
SUBCOMMANDS = {
    "retune": "velmora_dedup.cli.retune",
    "report": "velmora_dedup.cli.report",
    "lines": "velmora_dedup.cli.lines",
    "decontaminate": "velmora_dedup.cli.decontaminate",
    "explore": "velmora_dedup.cli.explore",
}


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in SUBCOMMANDS:
        setup_logging()
        return import_module(SUBCOMMANDS[argv[0]]).main(argv[1:])
    return dedup.main(argv)


if __name__ == "__main__":
    sys.exit(main())

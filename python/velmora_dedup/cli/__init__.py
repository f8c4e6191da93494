"""``velmora-dedup``: find and remove near-duplicate documents.

The first argument names a subcommand over a corpus or a finished run, each a
module here with its own ``main(argv)`` (an input file of the same name is given
as ./NAME); anything else is the deduplication command itself
(:mod:`velmora_dedup.cli.dedup`). Exit codes: 0 success, 1 failed run, 2 usage
error.
"""

from __future__ import annotations

import os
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
    try:
        code = _main(sys.argv[1:] if argv is None else list(argv))
        sys.stdout.flush()  # here, not at exit, so that a closed pipe is caught below
        return code
    except BrokenPipeError:
        # The reader of the report went away (``| head``). The run itself is done and
        # its outputs are committed before anything is printed, so this is no crash:
        # no traceback, exit 1 as for an output that could not be written, and stdout
        # pointed at /dev/null so the interpreter's last flush does not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1


def _main(argv: list[str]) -> int:
    if argv and argv[0] in SUBCOMMANDS:
        setup_logging()
        return import_module(SUBCOMMANDS[argv[0]]).main(argv[1:])
    return dedup.main(argv)


if __name__ == "__main__":
    sys.exit(main())

"""Find near-duplicate documents with the velmora_dedup library.

    python examples/dedup_demo.py [INPUT ...] [--threshold 0.8] [--size 128]
                                  [--ngram 5] [--top 10]

Without INPUT the corpus is every file under /usr/share/common-licenses plus
/usr/share/doc/*/copyright: a few hundred to a few thousand license texts on
any Debian machine, full of copied and lightly edited boilerplate. INPUT may
be directories, text, JSON Lines or Parquet files, or globs.

The `velmora-dedup` command does the same with every option and writes the
cluster table; this script shows the library calls behind it: options for
the answer (DedupOptions), options for the run (RunOptions), one call to the
local engine, and the report.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from velmora_dedup import DedupError
from velmora_dedup.cli import print_report
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines.local import run

DEFAULT_INPUTS = ["/usr/share/common-licenses", "/usr/share/doc/*/copyright"]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Find near-duplicate documents.")
    parser.add_argument("inputs", nargs="*", help="what to read (default: the license texts)")
    parser.add_argument(
        "--threshold",
        type=float,
        default=0.8,
        help="Jaccard similarity that makes two documents duplicates",
    )
    parser.add_argument("--num-perm", type=int, default=128, help="sketch size, a power of two")
    parser.add_argument("--ngram", type=int, default=5, help="words per shingle")
    parser.add_argument("--top", type=int, default=10, help="largest clusters to print")
    args = parser.parse_args(argv)
    try:
        options = DedupOptions(threshold=args.threshold, num_perm=args.num_perm, ngram=args.ngram)
    except ValueError as error:
        parser.error(str(error))

    try:
        result = run(RunOptions(args.inputs or DEFAULT_INPUTS, options, top=args.top))
    except DedupError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    print_report(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Deduplicate a stream of texts with ``velmora_dedup.deduplicate``.

    python examples/stream_api.py [FILE ...] [--threshold 0.8]

Each line of each FILE (default: the files under /usr/share/common-licenses) is
one document; the lines are read by a generator, so the texts are never held in
a list. The script prints the removed lines beside the kept line each
duplicates, then retunes the run to a stricter threshold from its candidates.
"""

from __future__ import annotations

import argparse
import glob
from collections.abc import Iterator, Sequence

from velmora_dedup import DedupResult, deduplicate


def lines(paths: Sequence[str]) -> Iterator[str]:
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                yield line.rstrip("\n")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*")
    parser.add_argument("--threshold", type=float, default=0.8)
    args = parser.parse_args(argv)
    paths: list[str] = args.files or sorted(glob.glob("/usr/share/common-licenses/*"))
    result: DedupResult = deduplicate(lines(paths), threshold=args.threshold, min_words=8)
    print(result)
    removed = result.removed()  # a pyarrow Table: a generator has no table type of its own
    for row in removed.slice(0, 5).to_pylist():
        print(f"row {row['row']} duplicates row {row['kept_row']} ({row['similarity']:.2f})")
    stricter = result.retune(min(1.0, args.threshold + 0.1))
    print(f"at {stricter.summary['threshold']:g}: {stricter.duplicate_ratio:.2%} removed")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

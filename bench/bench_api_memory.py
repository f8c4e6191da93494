"""Peak memory of ``deduplicate`` on a generator of short rows against a list of them.

    python bench/bench_api_memory.py [--rows 1000000]

Each form runs in a process of its own; the peak resident size (ru_maxrss) is
printed beside the size after import, in MB.
"""

from __future__ import annotations

import argparse
import subprocess
import sys

RUN = """
import resource, sys
from velmora_dedup import deduplicate
import numpy, pyarrow
rows, form = int(sys.argv[1]), sys.argv[2]
def stream():
    for i in range(rows):
        yield f"row {i} of a stream, words {i % 997} and {i % 1009}"
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = deduplicate(list(stream()) if form == "list" else stream(), threshold=0.8)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before // 1024, after // 1024, len(result.keep))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    print(f"{'form':<10} {'import MB':>10} {'peak MB':>10} {'rows':>10}")
    for form in ("generator", "list"):
        out = subprocess.run(
            [sys.executable, "-c", RUN, str(args.rows), form],
            capture_output=True,
            text=True,
            check=True,
        )
        before, after, rows = out.stdout.split()
        print(f"{form:<10} {before:>10} {after:>10} {rows:>10}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

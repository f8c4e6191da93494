"""Run every benchmark in bench/, one after another, each in its own process.

    python bench/run_all.py [--quick]

Order: bench_sketch.py, bench_batch.py, bench_small_sets.py,
bench_text_threads.py, bench_lsh.py, bench_lsh_repeats.py, then compare_peers.py
(measuring) and report_peers.py (rendering its results), then bench_text.py and
bench_dask.py.
A script that is not there yet is skipped with a note. --quick is passed on to
the scripts that take it; the others run at their own sizes. Separate
processes keep one benchmark's memory and caches out of the next one's figures.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
SCRIPTS = [
    "bench_sketch.py",
    "bench_batch.py",
    "bench_small_sets.py",
    "bench_text_threads.py",
    "bench_lsh.py",
    "bench_lsh_repeats.py",
    "compare_peers.py",
    "report_peers.py",
    "bench_text.py",
    "bench_dask.py",
]


def takes_quick(script: Path) -> bool:
    """Whether the script declares a --quick option (looked up without running it)."""
    return '"--quick"' in script.read_text(encoding="utf-8")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="small sizes, for a smoke run (passed to scripts that take it)",
    )
    args = parser.parse_args(argv)

    failed, ran = [], 0
    for name in SCRIPTS:
        script = BENCH_DIR / name
        if not script.is_file():
            print(f"== {name}: not present, skipped", flush=True)
            continue
        cmd = [sys.executable, str(script)]
        if args.quick:
            if takes_quick(script):
                cmd.append("--quick")
            else:
                print(f"== {name}: has no --quick option, running at its own sizes", flush=True)
        print(f"== {name}: {' '.join(cmd[1:])}", flush=True)
        start = time.perf_counter()
        # One BLAS thread: NumPy's idle BLAS workers would otherwise spin on
        # the second core and distort the two-thread figures.
        env = dict(os.environ)
        env.setdefault("OPENBLAS_NUM_THREADS", "1")
        code = subprocess.call(cmd, env=env)
        print(f"== {name}: exit {code} after {time.perf_counter() - start:.1f} s\n", flush=True)
        ran += 1
        if code != 0:
            failed.append(name)

    if failed:
        print(f"failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    if ran == 0:
        print("no benchmark found", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

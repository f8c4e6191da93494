"""Throughput and memory of the LSH index on random sketch rows.

Run by hand (or through `make bench`):

    python bench/bench_lsh.py [--quick] [--rows 1000000] [--num-perm 128] [--bands 32]

Random rows give unique band keys, the common case in real deduplication, so
the resident-memory figure is the cost of one (row, band) entry. The baseline
is one NumPy pass over the same matrix, measured in the same run, so rates can
be compared across machines as multiples of it. Prints one line per operation
and writes bench/results/bench_lsh.json.
"""

import argparse
import json
import os
import sys

import numpy as np

import Velmora
from common import machine, machine_info, timed, write_results

PAGE = os.sysconf("SC_PAGE_SIZE")

# Figures of the current process (a forked scenario sends its own back).
FIGURES = []


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def report(name, rows, seconds, baseline_rate, extra="", **more):
    rate = rows / seconds
    print(
        f"{name:<34} {rows:>9} rows {seconds:8.3f} s {rate:>13,.0f} rows/s "
        f"({rate / baseline_rate:6.3f}x baseline){extra}"
    )
    FIGURES.append(
        {
            "operation": name,
            "rows": rows,
            "seconds": seconds,
            "rows_per_s": rate,
            "vs_baseline": rate / baseline_rate,
            **more,
        }
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--num-perm", type=int, default=128)
    parser.add_argument("--bands", type=int, default=32)
    parser.add_argument("--single-queries", type=int, default=50_000)
    parser.add_argument("--batch-queries", type=int, default=200_000)
    parser.add_argument("--seed", type=int, default=12345)
    parser.add_argument("--quick", action="store_true", help="100,000 rows, for a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.rows = min(args.rows, 100_000)
        args.single_queries = min(args.single_queries, 10_000)
        args.batch_queries = min(args.batch_queries, 20_000)

    n, t, bands = args.rows, args.num_perm, args.bands
    rng = np.random.default_rng(args.seed)
    data = rng.integers(0, 2**64, size=(n, t), dtype=np.uint64, endpoint=False)
    info = machine_info()
    print(f"{n} rows, num_perm {t}, {bands} bands ({n * bands} band entries) ({machine(info)})")

    base_s, _ = timed(lambda: np.bitwise_xor.reduce(data, axis=1))
    baseline_rate = n / base_s
    report("baseline: one NumPy pass", n, base_s, baseline_rate)

    # Each scenario runs in a forked child so that it starts from a clean
    # allocator: memory freed by an earlier index would otherwise be reused
    # and hide from the RSS delta.
    run_forked(lambda: bench_insert_and_queries(data, args, baseline_rate))
    run_forked(lambda: bench_insert_and_query_duplicates(data, args, baseline_rate))
    run_forked(lambda: bench_chunked_insert(data, args, baseline_rate, chunk=10_000))
    write_results(
        "bench_lsh",
        {"machine": info, "rows": n, "num_perm": t, "bands": bands, "figures": FIGURES},
        quick=args.quick,
    )


def run_forked(scenario):
    """Runs `scenario` in a child process and adds the figures it reports."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 0
        try:
            FIGURES.clear()
            scenario()
            with os.fdopen(write_end, "w") as out:
                json.dump(FIGURES, out)
        except BaseException:  # report, then leave the child without cleanup
            import traceback

            traceback.print_exc()
            code = 1
        finally:
            sys.stdout.flush()
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as inp:
        sent = inp.read()
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("benchmark scenario failed")
    FIGURES.extend(json.loads(sent))


def bench_insert_and_queries(data, args, baseline_rate):
    n, t = data.shape
    entries = n * args.bands
    # The RSS delta of the insert is the tables' whole cost.
    lsh = Velmora.LSH(t, args.bands)
    before = rss_bytes()
    secs, _ = timed(lambda: lsh.insert(data))
    per_entry = (rss_bytes() - before) / entries
    report(
        "insert (one 2-D batch)",
        n,
        secs,
        baseline_rate,
        f"  {per_entry:.1f} B/entry",
        bytes_per_entry=per_entry,
    )

    k = min(args.single_queries, n)
    rows = [data[i] for i in range(k)]
    secs, _ = timed(lambda: [lsh.query(r) for r in rows])
    report("query, single row", k, secs, baseline_rate)

    k = min(args.batch_queries, n)
    batch = data[:k]
    secs, _ = timed(lambda: lsh.query(batch))
    report("query, batch -> list of lists", k, secs, baseline_rate)
    secs, _ = timed(lambda: lsh.query(batch, "csr"))
    report("query, batch -> csr", k, secs, baseline_rate)

    secs, _ = timed(lambda: lsh.duplicates(data))
    report("duplicates (self-query)", n, secs, baseline_rate)


def bench_insert_and_query_duplicates(data, args, baseline_rate):
    n, t = data.shape
    lsh = Velmora.LSH(t, args.bands)
    before = rss_bytes()
    secs, flags = timed(lambda: lsh.insert_and_query_duplicates(data))
    per_entry = (rss_bytes() - before) / (n * args.bands)
    report(
        "insert_and_query_duplicates",
        n,
        secs,
        baseline_rate,
        f"  {per_entry:.1f} B/entry, {int(flags.sum())} flagged",
        bytes_per_entry=per_entry,
        flagged=int(flags.sum()),
    )


def bench_chunked_insert(data, args, baseline_rate, chunk):
    # Growing by many small batches: the tables rebuild as they fill, so the
    # load factor at the end, not one reserve, sets the memory.
    n, t = data.shape
    lsh = Velmora.LSH(t, args.bands)
    before = rss_bytes()

    def insert_chunks():
        for s in range(0, n, chunk):
            lsh.insert(data[s : s + chunk])

    secs, _ = timed(insert_chunks)
    per_entry = (rss_bytes() - before) / (n * args.bands)
    report(
        f"insert ({chunk}-row batches)",
        n,
        secs,
        baseline_rate,
        f"  {per_entry:.1f} B/entry",
        bytes_per_entry=per_entry,
    )


if __name__ == "__main__":
    main()

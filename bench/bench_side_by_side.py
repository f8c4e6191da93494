"""velmora-dedup with both cores, with one, and the Python + rensa pipeline, side by side.

    python bench/bench_side_by_side.py CORPUS.jsonl [--rounds 2] [--peer rensa]
                                       [--results bench/results/side_by_side.json]

Runs, in each round and one after another: the installed ``velmora-dedup``
with its default threads, the same with ``--threads 1``, and (in the first
round only: it takes minutes) ``bench/dedup_peer.py`` with the peer library,
each as its own process with default options besides the output directory.
Taking the two velmora runs in turns puts each pair under the same load, so
that the ratio of a round is fair even on a shared machine; every round is
recorded, with the load average before it. Wall time and peak resident memory
(os.wait4) come from a small wrapper process.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import add_velmora_argument, machine_info

HERE = Path(__file__).resolve().parent

_WRAP = """
import json, os, subprocess, sys, time
start = time.perf_counter()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
_, status, usage = os.wait4(child.pid, 0)
wall = time.perf_counter() - start
err = child.stderr.read().decode(errors="replace")[-2000:]
print(json.dumps({"status": os.waitstatus_to_exitcode(status), "wall_s": round(wall, 3),
                  "peak_rss_mb": round(usage.ru_maxrss / 1024, 1), "stderr": err}))
"""


def measured(command: list[str]) -> dict:
    """One process's wall time and peak memory; raises when it fails."""
    done = subprocess.run(
        [sys.executable, "-c", _WRAP, *command], capture_output=True, text=True, check=True
    )
    result = json.loads(done.stdout)
    if result["status"] != 0:
        raise SystemExit(f"{command[0]} failed ({result['status']}): {result['stderr']}")
    del result["stderr"], result["status"]
    result["load_average"] = [round(x, 2) for x in os.getloadavg()]
    return result


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument(
        "corpus", help="a JSON Lines corpus (text field), such as bench/dedup_corpus.py's"
    )
    p.add_argument("--rounds", type=int, default=2, help="pairs of velmora runs (default 2)")
    p.add_argument("--peer", default="rensa", choices=["rensa", "datasketch", "none"])
    add_velmora_argument(p)
    p.add_argument(
        "--args",
        default="",
        help="more velmora-dedup arguments for both of its runs, such as a --work-dir",
    )
    p.add_argument("--results", default=str(HERE / "results" / "side_by_side.json"))
    a = p.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="velmora-side-"))
    rounds = []
    peer = None
    try:
        for r in range(a.rounds):
            row = {}
            for name, extra in (("both_cores", []), ("one_thread", ["--threads", "1"])):
                out = scratch / f"out-{r}-{name}"
                command = [a.velmora, a.corpus, "--output-dir", str(out), "--quiet"]
                row[name] = measured([*command, *a.args.split(), *extra])
                row[name]["stages"] = {
                    k: v["seconds"]
                    for k, v in json.loads((out / "summary.json").read_text())["stages"].items()
                }
                shutil.rmtree(out)
            row["threads_ratio"] = round(
                row["one_thread"]["wall_s"] / row["both_cores"]["wall_s"], 2
            )
            rounds.append(row)
            print(
                f"round {r + 1}: {row['both_cores']['wall_s']:.1f} s with both cores, "
                f"{row['one_thread']['wall_s']:.1f} s with one thread ({row['threads_ratio']}x)",
                flush=True,
            )
            if r == 0 and a.peer != "none":
                labels = scratch / "labels.npy"
                peer = measured(
                    [sys.executable, str(HERE / "dedup_peer.py"), a.peer, a.corpus, str(labels)]
                )
                peer["library"] = a.peer
                print(f"{a.peer}: {peer['wall_s']:.1f} s", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    both = [row["both_cores"]["wall_s"] for row in rounds]
    summary = {
        "threads_ratio_median": round(statistics.median(r["threads_ratio"] for r in rounds), 2),
        "both_cores_median_s": round(statistics.median(both), 2),
    }
    if peer is not None:
        summary["peer_ratio_first_round"] = round(peer["wall_s"] / both[0], 2)
        summary["peer_ratio_median"] = round(peer["wall_s"] / statistics.median(both), 2)
    record = {
        "machine": machine_info(),
        "command": " ".join(["python", "bench/bench_side_by_side.py", *sys.argv[1:]]),
        "corpus": a.corpus,
        "date": time.strftime("%Y-%m-%d %H:%M"),
        "rounds": rounds,
        "peer": peer,
        "summary": summary,
    }
    Path(a.results).write_text(json.dumps(record, indent=2) + "\n")
    print(json.dumps(summary))


if __name__ == "__main__":
    main()

"""The local engine at 1, 2 and N threads on the million-document corpus, alternating rounds,
with the main thread's busy time in the read-and-sketch stage.

    taskset -c 9-14 python bench/bench_read_threads.py [--corpus CORPUS.jsonl] [--threads 1 2 6]
        [--rounds 3] [--cores 9-14] [--site DIR]

Each run is one process pinned (taskset) to the first ``t`` of ``--cores`` for ``t``
threads, so that one thread and N threads get the same cores; the thread counts
alternate within every round, so a change of the machine's load falls on all of them.
A run records its wall time, its stages (summary.json), the load average before it,
and the CPU time of its main thread inside the read-and-sketch stage
(``time.thread_time`` around the stage: what the main thread itself spent there,
not what it waited for). ``--site`` runs another build of the package
(``PYTHONPATH``) the same way. Results go to bench/results/read_threads.json.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from common import kernel_path, machine_info  # noqa: E402

DEFAULT_CORPUS = Path("/tmp/bcorp/1000000/corpus.jsonl")

# The child: the command with the read stage's main-thread CPU time written beside
# the outputs.
_CHILD = """
import json, sys, time
from velmora_dedup.engines.local import runner
from velmora_dedup.cli import main
read = runner._read_and_sketch
spent = []
def timed(*args, **kwargs):
    start = time.thread_time()
    try:
        return read(*args, **kwargs)
    finally:
        spent.append(time.thread_time() - start)
runner._read_and_sketch = timed
code = main(sys.argv[2:])
with open(sys.argv[1], "w") as f:
    json.dump({"main_read_cpu_s": sum(spent)}, f)
sys.exit(code)
"""


def _cores(listed: str) -> list[int]:
    out: list[int] = []
    for part in listed.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def one_run(corpus: Path, threads: int, cores: list[int], site: str | None, out: Path) -> dict:
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site
    cpu = ",".join(map(str, cores[:threads]))
    extra = out / "main.json"
    load = os.getloadavg()[0]
    cmd = ["taskset", "-c", cpu, sys.executable, "-c", _CHILD, str(extra), str(corpus)]
    cmd += ["--id-field", "id", "--quiet", "--threads", str(threads), "--output-dir", str(out)]
    start = time.perf_counter()
    subprocess.run(cmd, check=True, env=env)
    wall = time.perf_counter() - start
    summary = json.loads((out / "summary.json").read_text())
    stages = {
        k: round(v["seconds"], 2)
        for k, v in summary["stages"].items()
        if isinstance(v, dict) and "seconds" in v
    }
    main = json.loads(extra.read_text())["main_read_cpu_s"]
    return {
        "threads": threads,
        "cores": cpu,
        "wall_s": round(wall, 2),
        "main_read_cpu_s": round(main, 2),
        "load_before": round(load, 1),
        "stages_s": stages,
    }


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2, 6])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cores", default="9-14")
    p.add_argument("--site", default=None, help="PYTHONPATH of another build to run")
    p.add_argument("--label", default="this build")
    a = p.parse_args()
    cores = _cores(a.cores)
    if max(a.threads) > len(cores):
        raise SystemExit(f"{max(a.threads)} threads need as many --cores, not {len(cores)}")
    runs = []
    with tempfile.TemporaryDirectory(prefix="velmora-read-threads-") as tmp:
        for r in range(a.rounds):
            order = a.threads if r % 2 == 0 else a.threads[::-1]
            for t in order:
                run = one_run(a.corpus, t, cores, a.site, Path(tmp) / f"r{r}-t{t}")
                run["round"] = r
                runs.append(run)
                print(json.dumps(run), flush=True)
    summary = {}
    for t in a.threads:
        mine = [x for x in runs if x["threads"] == t]
        summary[t] = {
            "wall_s_median": statistics.median(x["wall_s"] for x in mine),
            "read_s_median": statistics.median(x["stages_s"]["read + sketch"] for x in mine),
            "main_read_cpu_s_median": statistics.median(x["main_read_cpu_s"] for x in mine),
        }
    one = summary[min(a.threads)]["wall_s_median"]
    for t in a.threads:
        summary[t]["speedup_vs_fewest"] = round(one / summary[t]["wall_s_median"], 2)
    results = {
        "label": a.label,
        "cpu": machine_info()["cpu"],
        "simd": kernel_path(),
        "corpus": str(a.corpus),
        "runs": runs,
        "summary": summary,
    }
    (ROOT / "bench" / "results").mkdir(exist_ok=True)
    name = "read_threads.json" if a.site is None else "read_threads_other.json"
    (ROOT / "bench" / "results" / name).write_text(json.dumps(results, indent=2) + "\n")
    print(json.dumps(summary, indent=2))


if __name__ == "__main__":
    main()

"""How velmora-dedup's time, memory and work files grow with the corpus.

    python bench/bench_scale.py CORPUS_DIR [--sizes 1M,5M,10M,20M] [--mode auto]
                                [--timeout S] [--args "--threshold 0.8 --bands 16 --quiet"]
                                [--work-root DIR] [--results PATH]

CORPUS_DIR is a corpus of bench/scale_corpus.py. For each size N the
installed ``velmora-dedup`` runs on the corpus's first N documents: the
whole shards they cover, plus the head of the next shard copied to a file
when N ends inside one. Its generator makes the first N documents of a
corpus the very corpus of N documents, so every size is a corpus of its own.

Each run is one process started through a small wrapper that reads its
peak resident memory from os.wait4; the work directory (``--work-dir``) is
measured every 0.5 s while it runs and its largest total size kept. A run
over ``--timeout`` seconds is killed and recorded as "timeout"; one killed
by SIGKILL that we did not send (the kernel's OOM killer), or ending on
MemoryError / bad_alloc, as "out of memory". The same command on a one-document file gives the
baseline memory, so that (peak - baseline) / N is the memory a document
costs.

``--mode`` is passed as ``--local-index MODE`` (auto, memory or disk);
``none`` leaves the flag out, for a package without it. Results merge
into bench/results/scale.json by mode and size, so runs of different modes
accumulate, and the Markdown table of every recorded run goes to stdout.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from common import RESULTS, _cpuinfo_field, add_velmora_argument, memory_gib, table  # noqa: E402

MODES = ("auto", "memory", "disk", "none")
DEFAULT_ARGS = "--threshold 0.8 --bands 16 --quiet"
POLL_SECONDS = 0.5
# How a run that ran out of memory ends when the kernel did not kill it: Python's
# MemoryError (pybind11 turns std::bad_alloc into it) or a one-line refusal.
_OUT_OF_MEMORY = re.compile(r"MemoryError|bad_alloc|out of memory", re.IGNORECASE)
MB = 2**20

# The wrapper starts the command and reports its own peak RSS from wait4: a
# child forked from a larger process would start from that process's peak.
# Its stderr goes to a file so that a failure can be told apart afterwards.
_WRAP = """
import json, os, subprocess, sys
with open(sys.argv[1], "wb") as err:
    child = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=err)
    _, status, usage = os.wait4(child.pid, 0)
print(json.dumps({"status": os.waitstatus_to_exitcode(status), "maxrss_kib": usage.ru_maxrss}))
"""


def parse_size(text: str) -> int:
    """1000000, 1M, 100k, 2.5M."""
    text = text.strip().lower().replace("_", "")
    scale = {"k": 10**3, "m": 10**6, "g": 10**9}.get(text[-1:], 1)
    number = text[:-1] if scale > 1 else text
    value = float(number) * scale
    if value < 1 or value != int(value):
        raise argparse.ArgumentTypeError(f"not a document count: {text!r}")
    return int(value)


def machine() -> dict:
    return {
        "cpu": _cpuinfo_field("model name") or "unknown CPU",
        # the cores the runs may use (taskset -c 0,1 makes a larger machine a
        # two-core one), and the machine's own
        "cores": len(os.sched_getaffinity(0)),
        "machine_cores": os.cpu_count(),
        "memory_gib": memory_gib(),
        "load_average": os.getloadavg(),
    }


def tree_bytes(path: Path) -> int:
    """Total size of the files under ``path``; files may come and go meanwhile."""
    total = 0
    for dirpath, _, filenames in os.walk(path):
        for name in filenames:
            try:
                total += os.stat(os.path.join(dirpath, name), follow_symlinks=False).st_size
            except OSError:
                pass
    return total


class PeakWatcher(threading.Thread):
    """Keeps the largest total size of a directory, sampled every POLL_SECONDS."""

    def __init__(self, path: Path):
        super().__init__(daemon=True)
        self.path, self.peak, self._done = path, 0, threading.Event()

    def run(self) -> None:
        while not self._done.is_set():
            self.peak = max(self.peak, tree_bytes(self.path))
            self._done.wait(POLL_SECONDS)

    def stop(self) -> int:
        self._done.set()
        self.join()
        self.peak = max(self.peak, tree_bytes(self.path))
        return self.peak


def prefix_inputs(corpus: Path, meta: dict, n: int, scratch: Path) -> list[str]:
    """The files holding the corpus's first ``n`` documents."""
    per = meta["shard_docs"]
    whole, rest = divmod(n, per)
    files = [str(corpus / name) for name in meta["files"][:whole]]
    if rest:
        head = scratch / f"head-{n}.jsonl"
        if not head.exists():
            with open(corpus / meta["files"][whole], "rb") as src, open(head, "wb") as dst:
                for _, line in zip(range(rest), src, strict=False):
                    dst.write(line)
        files.append(str(head))
    return files


def run_one(
    command: list[str], work: Path, out: Path, timeout: float | None, scratch: Path
) -> dict:
    """One velmora-dedup run: its outcome, wall time, peak RSS and peak work-dir size."""
    for d in (work, out):
        shutil.rmtree(d, ignore_errors=True)
    work.mkdir(parents=True)
    command = [*command, "--output-dir", str(out), "--work-dir", str(work)]
    err_path = scratch / "stderr.txt"
    watcher = PeakWatcher(work)
    watcher.start()
    start = time.perf_counter()
    # A session of its own: a timeout kills the wrapper and the command together.
    proc = subprocess.Popen(
        [sys.executable, "-c", _WRAP, str(err_path), *command],
        stdout=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    timed_out = False
    try:
        stdout, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, _ = proc.communicate()
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise
    wall = time.perf_counter() - start
    work_peak = watcher.stop()
    stderr = err_path.read_text(errors="replace") if err_path.exists() else ""
    result: dict = {"wall_s": round(wall, 3), "work_peak_bytes": work_peak}
    report = json.loads(stdout.strip().splitlines()[-1]) if stdout.strip() else None
    if report:
        result["peak_rss_mb"] = round(report["maxrss_kib"] / 1024, 1)
    code = report["status"] if report else None
    if timed_out:
        result["status"] = "timeout"
    elif code == -signal.SIGKILL or (code and _OUT_OF_MEMORY.search(stderr)):
        result["status"] = "out of memory"
    elif code != 0:
        result["status"] = f"failed (exit {code})"
    else:
        result["status"] = "ok"
    if result["status"] != "ok":
        lines = [line for line in stderr.splitlines() if line.strip()]
        result["stderr_tail"] = lines[-5:]
    summary_path = out / "summary.json"
    if result["status"] == "ok" and summary_path.exists():
        s = json.loads(summary_path.read_text())
        result.update(
            documents=s["documents"],
            removed=s["documents_removed"],
            clusters=s["clusters"],
            exact_duplicates=s.get("exact_duplicates"),
            matched_saved=s.get("matched_saved"),
            candidates=s.get("candidates"),
            confirmed_pairs=s.get("confirmed_pairs"),
            bands=s.get("bands"),
            rows=s.get("rows"),
            self_reported_peak_rss_mb=s.get("peak_rss_mb"),
            stages={k: v["seconds"] for k, v in s.get("stages", {}).items()},
        )
        result["output_bytes"] = tree_bytes(out)
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    return result


# ---- results ------------------------------------------------------------------------------


def merge(path: Path, update: dict) -> dict:
    """Adds this invocation's runs and baselines to the file's, by mode and size."""
    data = json.loads(path.read_text()) if path.exists() else {}
    data.setdefault("runs", {}).update(update.pop("runs"))
    data.setdefault("baselines", {}).update(update.pop("baselines"))
    data.update(update)
    data["runs"] = dict(
        sorted(data["runs"].items(), key=lambda kv: (kv[1]["documents_asked"], kv[1]["mode"]))
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data, indent=1) + "\n")
    return data


def markdown(data: dict) -> str:
    m = data["machine"]
    head = (
        f"velmora-dedup on the first N documents of a scale_corpus.py corpus "
        f"({data['corpus']['vocabulary']:,}-word vocabulary, {data['corpus']['mean_line_bytes']:.0f}"
        f" B/line, {data['corpus']['dup_rate']:g} copies). Machine: {m['cpu']}, {m['cores']} "
        f"cores of {m.get('machine_cores', m['cores'])}, {m['memory_gib']} GiB; each row's "
        "load average (1 min) at its start."
    )
    rows = []
    for r in data["runs"].values():
        n = r["documents_asked"]
        base = data["baselines"].get(r["mode"], {}).get("peak_rss_mb")
        ok = r["status"] == "ok"
        rss = r.get("peak_rss_mb")
        above = (rss - base) * MB / n if ok and rss is not None and base is not None else None
        rows.append(
            [
                f"{n:,}",
                r["mode"],
                f"{r['wall_s']:,.1f}" if ok else f"{r['status']} ({r['wall_s']:,.0f} s)",
                f"{n / r['wall_s']:,.0f}" if ok else "",
                f"{rss:,.0f}" if rss is not None else "",
                f"{above:,.0f}" if above is not None else "",
                f"{r['work_peak_bytes'] / MB:,.0f}",
                f"{r['work_peak_bytes'] / n:,.0f}",
                f"{r['removed']:,}" if ok else "",
                f"{r['load_average'][0]:.2f}",
            ]
        )
    headers = [
        "N",
        "mode",
        "wall s",
        "docs/s",
        "peak RSS MB",
        "B/doc above base",
        "work-dir peak MB",
        "work-dir B/doc",
        "removed",
        "load",
    ]
    bases = ", ".join(f"{mode} {b['peak_rss_mb']:.0f} MB" for mode, b in data["baselines"].items())
    return f"{head}\n\n{table(headers, rows)}\n\nBaseline (one-document run) peak RSS: {bases}."


def main() -> None:
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("corpus", type=Path, help="a directory written by bench/scale_corpus.py")
    p.add_argument(
        "--sizes",
        default="1M,5M,10M,20M",
        help="comma-separated document counts, e.g. 100k,1M (default 1M,5M,10M,20M)",
    )
    p.add_argument(
        "--mode",
        choices=MODES,
        default="auto",
        help="value of --local-index; none leaves the flag out (default auto)",
    )
    p.add_argument(
        "--args",
        default=DEFAULT_ARGS,
        help=f"other velmora-dedup arguments (default {DEFAULT_ARGS!r}); "
        "--output-dir and --work-dir are always added",
    )
    p.add_argument(
        "--timeout", type=float, default=None, help="seconds before a run is killed (default none)"
    )
    p.add_argument(
        "--work-root",
        type=Path,
        default=None,
        help="directory for the work and output directories of the runs "
        "(default: a new one in the temporary directory, removed afterwards)",
    )
    add_velmora_argument(p)
    p.add_argument(
        "--results",
        type=Path,
        default=RESULTS / "scale.json",
        help="JSON file the runs merge into (default bench/results/scale.json)",
    )
    a = p.parse_args()
    try:
        sizes = [parse_size(s) for s in a.sizes.split(",") if s.strip()]
    except argparse.ArgumentTypeError as e:
        p.error(str(e))
    meta_path = a.corpus / "corpus.json"
    if not meta_path.exists():
        p.error(f"{a.corpus} holds no corpus.json: generate it with bench/scale_corpus.py")
    meta = json.loads(meta_path.read_text())
    too_big = [n for n in sizes if n > meta["documents"]]
    if too_big:
        p.error(f"the corpus has {meta['documents']:,} documents, fewer than {too_big[0]:,}")

    extra = shlex.split(a.args)
    if a.mode != "none":
        extra += ["--local-index", a.mode]
    command = [a.velmora, *extra]
    root = a.work_root or Path(tempfile.mkdtemp(prefix="bench-scale-"))
    root.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="scratch-", dir=root))
    print(f"runs under {root}", file=sys.stderr)

    def record(runs: dict, base: dict) -> dict:
        # Merged after every run, so that an interrupted series keeps what it measured.
        return merge(
            a.results,
            {
                "runs": runs,
                "baselines": {a.mode: base},
                "machine": machine(),
                "corpus": {k: v for k, v in meta.items() if k != "files"},
                "corpus_dir": str(a.corpus),
                "velmora_args": a.args,
                "command": " ".join(["python", "bench/bench_scale.py", *sys.argv[1:]]),
            },
        )

    try:
        one = scratch / "one.jsonl"
        one.write_text(json.dumps({"id": "d0", "text": "one short document of a few words"}) + "\n")
        base = run_one([*command, str(one)], root / "work", root / "out", a.timeout, scratch)
        if base["status"] != "ok":
            sys.exit(f"bench_scale: the one-document run failed: {base}")
        base["load_average"] = os.getloadavg()
        print(f"baseline: {base['peak_rss_mb']:.0f} MB", file=sys.stderr)
        data = record({}, base)

        for n in sizes:
            inputs = prefix_inputs(a.corpus, meta, n, scratch)
            load = os.getloadavg()
            r = run_one([*command, *inputs], root / "work", root / "out", a.timeout, scratch)
            r = {"mode": a.mode, "documents_asked": n, "load_average": load, **r}
            if r["status"] == "ok" and r["documents"] != n:
                sys.exit(f"bench_scale: asked for {n:,} documents, the run read {r['documents']:,}")
            data = record({f"{a.mode}/{n}": r}, base)
            print(
                f"N={n:,} {a.mode}: {r['status']}, {r['wall_s']:.1f} s, "
                f"{r.get('peak_rss_mb', 0):.0f} MB, work dir {r['work_peak_bytes'] / MB:.0f} MB",
                file=sys.stderr,
            )
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        if a.work_root is None:
            shutil.rmtree(root, ignore_errors=True)

    print(markdown(data))


if __name__ == "__main__":
    main()

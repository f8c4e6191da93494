"""What velmora-dedup's options cost and what they find: time, memory, missed and false removals.

    python bench/bench_quality.py [CORPUS ...] [--options "--bands 8 --cluster connected" ...]

For each corpus (default: the CPython standard library corpus, written by
bench/cpython_corpus.py into build/bench/cpython-corpus on first use; a
generated one such as /tmp/bcorp/1000000 by path), runs the installed
``velmora-dedup`` once per option set, each in its own process one after the
other (wall time, and the process's peak resident set measured as
bench/bench_dedup.py does), then measures each output with
bench/dedup_quality.py (the true pairs are found once per corpus and shared
by the runs). Prints a Markdown table per corpus and writes
bench/results/quality.json (the CPU model from /proc/cpuinfo and the date;
corpora measured earlier stay in the file unless measured again).

A CORPUS is a JSON Lines file (``text`` field, ``id`` passed as --id-field
when present), a directory holding ``corpus.jsonl`` (as bench/dedup_corpus.py
and bench/cpython_corpus.py write them), or a directory of text files.
``--options`` takes one option set as a single string and may be repeated;
without it the sets are today's answer (``--bands 8 --cluster connected``),
the default banding with connected clusters, and the default (no options).
An option set the installed command refuses (exit code 2) is reported as
refused, and the others still run.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent
RESULTS = ROOT / "bench" / "results" / "quality.json"
sys.path.insert(0, str(ROOT / "bench"))

import cpython_corpus  # noqa: E402
import dedup_quality  # noqa: E402

DEFAULT_OPTIONS = ["--bands 8 --cluster connected", "--cluster connected", ""]

# Linux carries a process's peak RSS across exec, so a small wrapper process starts
# the command and reports the command's own peak (as bench_dedup.py does); the
# command's stderr goes to a file, to tell a refusal from a failure.
_WRAP = """
import resource, subprocess, sys
with open(sys.argv[1], "w") as err:
    code = subprocess.call(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=err)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)
sys.exit(code)
"""


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.split(":", 1)[0].strip() == "model name":
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def resolve(corpus: Path) -> Path:
    """The file or directory velmora-dedup reads for a corpus argument."""
    if corpus.is_dir() and (corpus / "corpus.jsonl").exists():
        return corpus / "corpus.jsonl"
    return corpus


def input_options(path: Path) -> list[str]:
    """``--id-field id`` for JSON Lines whose first document has an id."""
    if path.is_dir():
        return []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                try:
                    return ["--id-field", "id"] if "id" in json.loads(line) else []
                except ValueError:
                    return []
    return []


def run_velmora(path: Path, options: str, out: Path) -> dict:
    """One velmora-dedup run: its status, wall seconds and peak RSS, and its banding."""
    shutil.rmtree(out, ignore_errors=True)
    out.parent.mkdir(parents=True, exist_ok=True)
    err = out.parent / f"{out.name}.stderr"
    cmd = [
        str(BIN / "velmora-dedup"),
        str(path),
        "--output-dir",
        str(out),
        "--quiet",
        *input_options(path),
        *shlex.split(options),
    ]
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", _WRAP, str(err), *cmd], capture_output=True, text=True
    )
    wall = time.perf_counter() - start
    message = err.read_text(errors="replace").strip().splitlines()
    run = {"options": options, "command": shlex.join(cmd)}
    if done.returncode:
        # Exit code 2 is the command's refusal of its arguments; the last line says why.
        run["status"] = "refused" if done.returncode == 2 else "failed"
        run["exit_code"] = done.returncode
        run["message"] = message[-1] if message else ""
        return run
    summary = json.loads((out / "summary.json").read_text())
    run.update(
        status="ok",
        wall_s=wall,
        peak_rss_mb=int(done.stderr.strip().splitlines()[-1]) / 1024,
        bands=summary.get("bands"),
        rows=summary.get("rows"),
        warnings=len(message),
    )
    return run


def measure(corpus: Path, option_sets: list[str], work: Path, workers: int) -> dict:
    """All runs on one corpus, then their quality against the true pairs."""
    path = resolve(corpus)
    load_start = os.getloadavg()
    runs = []
    for i, options in enumerate(option_sets):
        print(f"velmora-dedup {options or '(defaults)'} on {path} ...", file=sys.stderr)
        runs.append(run_velmora(path, options, work / f"run{i}"))
    truths: dict[tuple, dedup_quality.Truth] = {}
    for i, run in enumerate(runs):
        if run["status"] != "ok":
            continue
        out = work / f"run{i}"
        s = dedup_quality.run_settings(out)
        key = (s["threshold"], s["ngram"], s["mode"])
        if key not in truths:
            # The corpus's shingle sets do not depend on the threshold; reuse them.
            print(f"true pairs of {path} at J >= {s['threshold'] + 0.05:g} ...", file=sys.stderr)
            loaded = next((t.corpus for k, t in truths.items() if k[1:] == key[1:]), None)
            if loaded is None:
                loaded = dedup_quality.load_corpus(path, s["ngram"], s["mode"], workers)
            truth = dedup_quality.true_pairs(loaded, round(s["threshold"] + 0.05, 10))
            truth.ngram, truth.mode = s["ngram"], s["mode"]
            truth.seconds = {**loaded.seconds, **truth.seconds}
            truths[key] = truth
        run["quality"] = dedup_quality.evaluate(truths[key], out, s["threshold"], s["num_perm"])
        print(
            f"  {run['options'] or '(defaults)'}: {dedup_quality.summary_line(run['quality'])}",
            file=sys.stderr,
        )
    return {
        "corpus": str(path),
        "date": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "load_average_start": load_start,
        "load_average": os.getloadavg(),
        "truth": {f"{k[0]:g}/{k[1]}/{k[2]}": dedup_quality.describe(t) for k, t in truths.items()},
        "runs": runs,
    }


def table(entry: dict) -> str:
    """The Markdown table of one corpus's runs."""
    lines = [
        "| options | bands x rows | wall s | peak MB | removed | missed share | noise floor "
        "| false-removal share | largest cluster |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for run in entry["runs"]:
        name = f"`{run['options']}`" if run["options"] else "(defaults)"
        if run["status"] != "ok":
            lines.append(f"| {name} | {run['status']}: {run['message']} |  |  |  |  |  |  |  |")
            continue
        q = run["quality"]
        lines.append(
            f"| {name} | {run['bands']} x {run['rows']} | {run['wall_s']:.1f} "
            f"| {run['peak_rss_mb']:,.0f} | {q['documents_removed']:,} | {q['missed_share']:.4f} "
            f"| {q['noise_floor']:.4f} | {q['false_removal_share']:.4f} "
            f"| {q['largest_cluster']:,} |"
        )
    first = next((r["quality"] for r in entry["runs"] if "quality" in r), None)
    head = f"{entry['corpus']}"
    if first is not None:
        head += (
            f": {first['documents']:,} documents, {first['true_pairs']:,} true pairs "
            f"(exact Jaccard >= {first['true_pair_jaccard']:g}); a false removal is below "
            f"{first['false_removal_jaccard']:g} with its kept document"
        )
    start = entry.get("load_average_start", entry["load_average"])
    head += (
        f". {entry['cpu']}, {entry['date']}, load average {start[0]:.1f} at the start, "
        f"{entry['load_average'][0]:.1f} at the end."
    )
    return head + "\n\n" + "\n".join(lines) + "\n"


def main() -> int:
    p = argparse.ArgumentParser(
        description="velmora-dedup option sets side by side: time, memory and quality"
    )
    p.add_argument(
        "corpora",
        nargs="*",
        type=Path,
        help="JSON Lines files, corpus directories or text directories "
        "(default: the CPython standard library corpus)",
    )
    p.add_argument(
        "--options",
        action="append",
        default=None,
        help="one option set for velmora-dedup, as one string; repeat for more "
        f"(default: {', '.join(repr(o) for o in DEFAULT_OPTIONS)})",
    )
    p.add_argument(
        "--work-dir",
        type=Path,
        default=ROOT / "build" / "bench" / "quality",
        help="where the runs write their output (default build/bench/quality)",
    )
    p.add_argument(
        "--workers",
        type=int,
        default=2,
        help="processes that shingle a corpus for the true pairs (default 2)",
    )
    a = p.parse_args()
    option_sets = a.options if a.options is not None else DEFAULT_OPTIONS
    corpora = a.corpora
    if not corpora:
        cpython = ROOT / "build" / "bench" / "cpython-corpus"
        if not (cpython / "corpus.jsonl").exists():
            cpython_corpus.write_corpus(cpython_corpus.default_lib(), cpython)
        corpora = [cpython]
    for corpus in corpora:
        if not corpus.exists():
            print(f"bench_quality.py: error: no such corpus: {corpus}", file=sys.stderr)
            return 2

    results = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    results.setdefault("corpora", {})
    for n, corpus in enumerate(corpora):
        entry = measure(corpus, option_sets, a.work_dir / f"corpus{n}", max(1, a.workers))
        entry["command"] = shlex.join(["python", "bench/bench_quality.py", *sys.argv[1:]])
        results["corpora"][entry["corpus"]] = entry
        print(table(entry))
    results["cpu"] = cpu_model()
    results["date"] = datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(results, indent=2, default=float) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

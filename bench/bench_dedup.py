"""End to end: files to cluster table, velmora-dedup against the pipelines users write today.

    python bench/bench_dedup.py [--docs 1000000] [--sample 50000] [--corpus-dir DIR] [--skip-peers]
                                [--peer-bands 8]

One command, re-runnable after any change to the package (it runs the
installed ``velmora-dedup``):

1. the demo corpus (Debian license texts): documents/s, MB/s, peak memory;
2. a generated corpus of ``--docs`` documents of real text with planted
   near-duplicates (bench/dedup_corpus.py; generated once and reused), as
   JSON Lines: the same figures plus pairwise precision and recall against
   the planted clusters (and against the planted pairs whose exact Jaccard
   reaches the threshold), at the default threshold 0.8; and the same corpus
   through Python shingling + rensa's MinHash and LSH (bench/dedup_peer.py);
3. its first ``--sample`` documents through velmora-dedup from JSON Lines,
   from Parquet and with 16 bands, through rensa, and through datasketch
   (too slow for the whole corpus).

velmora-dedup runs at its default banding (chosen for the threshold), the
rensa and datasketch pipelines at ``--peer-bands`` bands (default 8: 8 x 16):
``--peer-bands 16`` gives them the 16 x 8 banding of the ``--bands 16`` run,
the default their usual banding for 0.8. Each run records the bands and rows
it used, and the table shows them.

Every pipeline runs in its own process; peak memory is that process's
maximum resident set size. Results go to bench/results/dedup.json and a
Markdown table to stdout.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent
sys.path.insert(0, str(ROOT / "bench"))

import dedup_corpus  # noqa: E402

# Linux carries a process's peak RSS across exec, and a child spawned from this
# (large) process would start from this process's peak. A small wrapper process
# starts the command instead and reports the command's own peak.
_WRAP = """
import resource, subprocess, sys
code = subprocess.call(sys.argv[1:], stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)
sys.exit(code)
"""


def run_peak(cmd: list[str]) -> tuple[float, float, str]:
    """(wall seconds, the command's peak RSS in MB, its stdout)."""
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", _WRAP, *cmd], capture_output=True, text=True)
    wall = time.perf_counter() - start
    if done.returncode:
        raise RuntimeError(f"{' '.join(cmd)} failed with exit code {done.returncode}")
    return wall, int(done.stderr.strip().splitlines()[-1]) / 1024, done.stdout


def pair_scores(pred: np.ndarray, truth: np.ndarray) -> dict:
    """Pairwise precision and recall: pairs put in one cluster vs pairs planted in one."""

    def pairs(counts):
        counts = counts.astype(np.int64)
        return int((counts * (counts - 1) // 2).sum())

    pred_pairs = pairs(np.unique(pred, return_counts=True)[1])
    true_pairs = pairs(np.unique(truth, return_counts=True)[1])
    joint = pred.astype(np.int64) * (int(truth.max()) + 1) + truth
    both = pairs(np.unique(joint, return_counts=True)[1])
    return {
        "predicted_pairs": pred_pairs,
        "planted_pairs": true_pairs,
        "true_pairs": both,
        "precision": both / pred_pairs if pred_pairs else 1.0,
        "recall": both / true_pairs if true_pairs else 1.0,
    }


def reachable_truth(corpus_dir: Path, truth: np.ndarray, threshold: float = 0.8) -> np.ndarray:
    """The planted clusters as a perfect tool would find them at ``threshold``.

    Edits can push a copy below the threshold; here planted pairs count only
    when the exact Jaccard of their 5-word shingle sets reaches it, joined
    into components. Cached beside the corpus.
    """
    cache = corpus_dir / f"reachable-{threshold:g}.npy"
    if cache.exists():
        return np.load(cache)
    from velmora_dedup.decide.pipeline import cluster_labels
    from velmora_dedup.store.work import exact_jaccard
    from velmora_dedup.text import shingles

    planted = np.zeros(len(truth), dtype=bool)
    planted[truth != np.arange(len(truth))] = True
    planted[truth[planted]] = True
    sets = {}
    with open(corpus_dir / "corpus.jsonl", encoding="utf-8") as f:
        for i, line in enumerate(f):
            if planted[i]:
                sets[i] = set(shingles(json.loads(line)["text"], 5, "word"))
    groups: dict[int, list[int]] = {}
    for i in np.flatnonzero(planted).tolist():
        groups.setdefault(int(truth[i]), []).append(i)
    a, b = [], []
    for members in groups.values():
        for x in range(len(members)):
            for y in range(x + 1, len(members)):
                i, j = members[x], members[y]
                if exact_jaccard(sets[i], sets[j]) >= threshold:
                    a.append(i)
                    b.append(j)
    labels = cluster_labels(len(truth), np.array(a, dtype=np.int64), np.array(b, dtype=np.int64))
    np.save(cache, labels)
    return labels


def velmora(inputs: list[str], out: Path, extra: list[str] = ()) -> dict:
    shutil.rmtree(out, ignore_errors=True)
    cmd = [str(BIN / "velmora-dedup"), *inputs, "--output-dir", str(out), "--quiet", *extra]
    wall, peak, _ = run_peak(cmd)
    summary = json.loads((out / "summary.json").read_text())
    labels = pq.read_table(out / "clusters.parquet", columns=["cluster"]).column(0).to_numpy()
    return {
        "wall_s": wall,
        "peak_rss_mb": peak,
        "documents": summary["documents"],
        "text_bytes": summary["text_bytes"],
        "candidates": summary["candidates"],
        "confirmed_pairs": summary["confirmed_pairs"],
        "bands": summary["bands"],
        "rows": summary["rows"],
        "stages": summary["stages"],
        "labels": labels,
    }


def peer(library: str, corpus: Path, out: Path, bands: int, limit: int | None = None) -> dict:
    labels_path = out / f"{library}-labels.npy"
    cmd = [
        sys.executable,
        str(ROOT / "bench" / "dedup_peer.py"),
        library,
        str(corpus),
        str(labels_path),
        "--bands",
        str(bands),
    ] + (["--limit", str(limit)] if limit else [])
    wall, peak, stdout = run_peak(cmd)
    info = json.loads(stdout.strip().splitlines()[-1])
    return {"wall_s": wall, "peak_rss_mb": peak, **info, "labels": np.load(labels_path)}


def tool(python: str, script: str, corpus: Path, work: Path) -> dict:
    """A dedup tool installed in another interpreter (bench/dedup_datatrove.py and the like)."""
    labels_path = work / f"{script}-labels.npy"
    cmd = [
        python,
        str(ROOT / "bench" / f"{script}.py"),
        str(corpus),
        str(labels_path),
        str(work / script),
    ]
    wall, peak, stdout = run_peak(cmd)
    info = json.loads(stdout.strip().splitlines()[-1])
    return {"wall_s": wall, "peak_rss_mb": peak, **info, "labels": np.load(labels_path)}


def tool_runs(a, sample: Path, work: Path) -> dict:
    found = {}
    if a.datatrove_python:
        found["datatrove 0.10 MinHash (stages 1-3)"] = tool(
            a.datatrove_python, "dedup_datatrove", sample, work
        )
    if a.text_dedup_python:
        found["text-dedup 0.4 MinHash"] = tool(a.text_dedup_python, "dedup_textdedup", sample, work)
    return found


# Results saved before runs recorded their banding: every pipeline then ran at 8 x 16
# (velmora-dedup's default for 0.8 at the time, and the peers' fixed banding) except
# the one run named for its --bands.
_LEGACY_BANDING = {"velmora-dedup --bands 16": (16, 8)}


def banding(name: str, r: dict, num_perm: int = 128) -> str:
    """A run's banding as "bands x rows", with the slots it covers when not all of them."""
    bands, rows = (r["bands"], r["rows"]) if "bands" in r else _LEGACY_BANDING.get(name, (8, 16))
    used = bands * rows
    return f"{bands} x {rows}" + (f" ({used} of {num_perm})" if used < num_perm else "")


def row(name: str, r: dict, nbytes: int, base: dict | None = None) -> str:
    docs = r["documents"]
    cells = [
        name,
        banding(name, r),
        f"{docs:,}",
        f"{r['wall_s']:.1f}",
        f"{docs / r['wall_s']:,.0f}",
        f"{nbytes / r['wall_s'] / 1e6:.2f}",
        f"{r['peak_rss_mb']:,.0f}",
    ]
    for key in ("precision", "recall"):
        cell = f"{r[key]:.4f}" if key in r else ""
        if "against_reachable" in r:
            cell += f" ({r['against_reachable'][key]:.4f})"
        cells.append(cell)
    cells.append(f"{base['wall_s'] / r['wall_s']:.2f}x" if base else "")
    return "| " + " | ".join(cells) + " |"


def main() -> None:
    p = argparse.ArgumentParser(description="velmora-dedup end to end against peers")
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument(
        "--sample",
        type=int,
        default=50_000,
        help="documents for the Parquet, --bands 16 and datasketch runs (default 50000)",
    )
    p.add_argument(
        "--peer-bands",
        type=int,
        default=8,
        help="LSH bands of the rensa and datasketch pipelines over their 128 values "
        "(default 8: 8 x 16, their usual banding for 0.8; 16 matches the --bands 16 run)",
    )
    p.add_argument("--corpus-dir", type=Path, default=ROOT / "build" / "bench" / "dedup-corpus")
    p.add_argument("--skip-peers", action="store_true")
    p.add_argument(
        "--datatrove-python",
        default=None,
        help="an interpreter with datatrove installed, to run it on the sample",
    )
    p.add_argument(
        "--text-dedup-python",
        default=None,
        help="an interpreter with text-dedup installed, to run it on the sample",
    )
    p.add_argument(
        "--extend",
        action="store_true",
        help="only run the datatrove / text-dedup interpreters given on the saved "
        "sample and add them to bench/results/dedup.json",
    )
    p.add_argument(
        "--write-docs",
        action="store_true",
        help="put the results in docs/benchmarks.md (replacing this section)",
    )
    p.add_argument(
        "--from-results",
        action="store_true",
        help="only render bench/results/dedup.json again (with --write-docs: into the page)",
    )
    a = p.parse_args()
    if a.peer_bands < 1 or 128 % a.peer_bands:
        p.error(f"--peer-bands must divide 128, not {a.peer_bands}")
    if a.extend:
        # Add the runs of datatrove / text-dedup to saved results, on the same sample.
        results = json.loads((ROOT / "bench" / "results" / "dedup.json").read_text())
        corpus_dir = a.corpus_dir / str(results["corpus"]["documents"])
        work = ROOT / "build" / "bench" / "dedup-runs"
        n = results["sample"]
        truth = np.load(corpus_dir / "truth.npy")[:n]
        reachable = reachable_truth(corpus_dir, np.load(corpus_dir / "truth.npy"))[:n]
        found = tool_runs(a, work / "sample.jsonl", work)
        for r in found.values():
            labels = r.pop("labels")
            r.update(pair_scores(labels, truth))
            r["against_reachable"] = pair_scores(labels, reachable)
        results["sample_runs"].update(found)
        results["extended_later"] = True
        (ROOT / "bench" / "results" / "dedup.json").write_text(
            json.dumps(results, indent=2, default=float)
        )
        a.from_results = True
    if a.from_results:
        results = json.loads((ROOT / "bench" / "results" / "dedup.json").read_text())
        if "reachable" not in results:  # results of an older version of this script
            corpus_dir = a.corpus_dir / str(results["corpus"]["documents"])
            truth = np.load(corpus_dir / "truth.npy")
            results["reachable"] = pair_scores(reachable_truth(corpus_dir, truth), truth)
        results.setdefault(
            "command", f"python bench/bench_dedup.py --docs {results['corpus']['documents']}"
        )
        results.setdefault("load_average_end", results["load_average"])
        text = markdown(results, results.get("sample", a.sample))
        print(text)
        if a.write_docs:
            write_section(ROOT / "docs" / "benchmarks.md", text)
        return

    work = ROOT / "build" / "bench" / "dedup-runs"
    work.mkdir(parents=True, exist_ok=True)
    corpus_dir = a.corpus_dir / str(a.docs)
    meta_path = corpus_dir / "corpus.json"
    if not meta_path.exists():
        dedup_corpus.generate(corpus_dir, a.docs, 1, 0.2, 0.005, 0.0025, 0.0025)
    meta = json.loads(meta_path.read_text())
    truth = np.load(corpus_dir / "truth.npy")
    jsonl, parquet = str(corpus_dir / "corpus.jsonl"), str(corpus_dir / "corpus.parquet")
    results: dict = {
        "machine": platform.processor() or platform.machine(),
        "cpus": os.cpu_count(),
        "load_average": os.getloadavg(),
        "corpus": meta,
    }

    # Baseline resident memory of the command on a single document, to get bytes per document.
    tiny = work / "tiny.jsonl"
    tiny.write_text(json.dumps({"id": "x", "text": "one small document"}) + "\n")
    results["baseline"] = {
        k: v for k, v in velmora([str(tiny)], work / "tiny").items() if k != "labels"
    }

    demo_inputs = ["/usr/share/common-licenses", "/usr/share/doc/*/copyright"]
    demo = velmora(demo_inputs, work / "demo")
    results["demo"] = {k: v for k, v in demo.items() if k != "labels"}

    reachable = reachable_truth(corpus_dir, truth)

    def score(found: dict, truth_part: np.ndarray, reachable_part: np.ndarray) -> None:
        for r in found.values():
            labels = r.pop("labels")
            r.update(pair_scores(labels, truth_part))
            r["against_reachable"] = pair_scores(labels, reachable_part)

    runs = {"velmora-dedup (JSON Lines)": velmora([jsonl], work / "jsonl", ["--id-field", "id"])}
    if not a.skip_peers:
        runs["Python shingling + rensa 0.5"] = peer("rensa", Path(jsonl), work, a.peer_bands)
    score(runs, truth, reachable)

    # On a sample: the Parquet path, more bands, and datasketch, which is too slow for all.
    sample_runs = {}
    if a.sample:
        sample = work / "sample.jsonl"
        with open(jsonl, encoding="utf-8") as src, open(sample, "w", encoding="utf-8") as dst:
            for _, line in zip(range(a.sample), src, strict=False):
                dst.write(line)
        sample_parquet = work / "sample.parquet"
        pq.write_table(pq.read_table(parquet).slice(0, a.sample), sample_parquet)
        sample_runs["velmora-dedup (JSON Lines)"] = velmora(
            [str(sample)], work / "sample", ["--id-field", "id"]
        )
        sample_runs["velmora-dedup (Parquet)"] = velmora(
            [str(sample_parquet)], work / "sample-pq", ["--id-column", "id"]
        )
        sample_runs["velmora-dedup --bands 16"] = velmora(
            [str(sample)], work / "sample-b16", ["--id-field", "id", "--bands", "16"]
        )
        if not a.skip_peers:
            sample_runs["Python shingling + rensa 0.5"] = peer("rensa", sample, work, a.peer_bands)
            sample_runs["Python shingling + datasketch"] = peer(
                "datasketch", sample, work, a.peer_bands
            )
        sample_runs.update(tool_runs(a, sample, work))
        score(sample_runs, truth[: a.sample], reachable[: a.sample])

    results["runs"] = runs
    results["sample_runs"] = sample_runs
    results["sample"] = a.sample
    results["peer_bands"] = a.peer_bands

    results["reachable"] = pair_scores(reachable, truth)
    results["sketch_path"] = sketch_path()
    results["command"] = " ".join(["python", "bench/bench_dedup.py", *sys.argv[1:]])
    results["load_average_end"] = os.getloadavg()
    out = ROOT / "bench" / "results"
    out.mkdir(parents=True, exist_ok=True)
    (out / "dedup.json").write_text(json.dumps(results, indent=2, default=float))
    text = markdown(results, a.sample)
    print(text)
    if a.write_docs:
        write_section(ROOT / "docs" / "benchmarks.md", text)


def sketch_path() -> str:
    """Which text-to-sketch path the installed package has: a compiled part, or none."""
    import velmora_dedup

    package = Path(velmora_dedup.__file__).parent
    native = [p.name for p in package.iterdir() if p.suffix in (".so", ".pyd")]
    return f"native ({', '.join(native)})" if native else "pure-Python reference"


BEGIN, END = "<!-- bench_dedup.py: begin -->", "<!-- bench_dedup.py: end -->"


def write_section(path: Path, text: str) -> None:
    """Put the section between its markers in the page, or append it."""
    page = path.read_text(encoding="utf-8") if path.exists() else ""
    block = f"{BEGIN}\n{text.rstrip()}\n{END}\n"
    if BEGIN in page and END in page:
        page = page[: page.index(BEGIN)] + block + page[page.index(END) + len(END) + 1 :]
    else:
        page = page.rstrip() + "\n\n" + block
    path.write_text(page, encoding="utf-8")


def peer_banding_text(results: dict) -> str:
    """What banding the rensa and datasketch pipelines ran at, from the saved runs."""
    found = sorted(
        {
            banding(name, r)
            for runs in (results["runs"], results["sample_runs"])
            for name, r in runs.items()
            if name.startswith("Python shingling")
        }
    )
    if not found:
        return "no rensa or datasketch pipeline ran"
    return f"the rensa and datasketch pipelines {' and '.join(found)}" + (
        " (`--peer-bands`)" if "peer_bands" in results else ""
    )


def markdown(results: dict, sample: int) -> str:
    head = (
        "| pipeline | bands x rows | documents | seconds | docs/s | MB/s | peak RSS MB | precision "
        "| recall | speed vs rensa |\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    )
    runs, sample_runs, meta = results["runs"], results["sample_runs"], results["corpus"]
    demo, reach = results["demo"], results["reachable"]
    lines = [
        "## End to end: velmora-dedup from files to cluster table",
        "",
        f"Command: `{results['command']}` (`--write-docs` updates this section). "
        f"Load average at start {tuple(round(x, 1) for x in results['load_average'])}, at end "
        f"{tuple(round(x, 1) for x in results['load_average_end'])}"
        + (
            ": the machine was shared with other work, so absolute figures are noisy; ratios "
            "come from the same run."
            if max(results["load_average"] + results["load_average_end"]) >= 1.5
            else ": nothing else ran on the machine."
        ),
        "",
        "Each pipeline runs in its own process; seconds are wall time from start to the written "
        "cluster table, MB/s counts the UTF-8 text, peak RSS is the process's maximum resident "
        "set. Threshold 0.8, 5-word shingles, 128 values per sketch. The banding each "
        "pipeline ran is in its row: velmora-dedup's own choice for 0.8 unless named, "
        + peer_banding_text(results)
        + ", datatrove and text-dedup 8 x 16 (bench/dedup_datatrove.py, "
        "bench/dedup_textdedup.py).",
        "",
        f"Text-to-sketch path of the installed package at the time: "
        f"{results.get('sketch_path', 'pure-Python reference')}.",
        "",
        "State per document at t = 128 (local engine): in memory, the band keys (8 bytes per "
        "band, 8 bands: 64 bytes) and about 40 bytes while one band is sorted into buckets, "
        "source, position, too-short flag and sketch row (21 bytes), the id (its UTF-8 bytes "
        "+ 4), and at the end its cluster number and keep flag (17 bytes): about 150 bytes + "
        "the id. The 1,024-byte sketch lives in the work file, read back in chunks of 16,384 "
        "rows and, for confirmation, row by row.",
        "",
        f"Demo corpus (Debian license texts): {demo['documents']} documents, "
        f"{demo['text_bytes'] / 1e6:.1f} MB.",
        "",
        head,
        row("velmora-dedup", demo, demo["text_bytes"]),
        "",
        f"Generated corpus (`bench/dedup_corpus.py`): {meta['documents']:,} documents of 50 to "
        f"150 words, {meta['text_bytes'] / 1e6:.0f} MB of text, each a random run of real lines "
        f"from this machine (Python sources, /usr/share/doc); {meta['duplicate_fraction']:.0%} of "
        f"the documents are near copies in {meta['planted_clusters']:,} planted clusters, each "
        f"word substituted at {meta['substitution_rate']:.2%}, deleted at "
        f"{meta['deletion_rate']:.2%} and followed by an inserted word at "
        f"{meta['insertion_rate']:.2%}. Precision and recall count pairs of documents put in one "
        "cluster against pairs planted in one; in brackets, against the planted pairs whose exact "
        f"Jaccard reaches 0.8 ({reach['true_pairs']:,} of {reach['planted_pairs']:,}; edits push "
        "the others below the threshold).",
        "",
        head,
    ]
    base = runs.get("Python shingling + rensa 0.5")
    lines += [row(name, r, meta["text_bytes"], base) for name, r in runs.items()]
    if sample_runs:
        sample_bytes = sample_runs["velmora-dedup (JSON Lines)"]["text_bytes"]
        sbase = sample_runs.get("Python shingling + rensa 0.5")
        lines += [
            "",
            f"The first {sample:,} documents of the same corpus"
            + (
                " (tools added with `--extend` ran later, under another load):"
                if results.get("extended_later")
                else ":"
            ),
            "",
            head,
        ]
        lines += [row(name, r, sample_bytes, sbase) for name, r in sample_runs.items()]
        if any(name.startswith(("datatrove", "text-dedup")) for name in sample_runs):
            lines += [
                "",
                "datatrove and text-dedup were installed from PyPI and ran offline, each in its "
                "own virtual environment (`--datatrove-python`, `--text-dedup-python`).",
            ]
    if base is not None:
        ratio = base["wall_s"] / runs["velmora-dedup (JSON Lines)"]["wall_s"]
        lines += [
            "",
            f"Target, at least 10x the rensa pipeline end to end with equal or better "
            f"precision and recall: {ratio:.2f}x, "
            f"{'met' if ratio >= 10 else 'not met'}. JSON Lines are parsed a block at a time "
            "by Arrow's threaded JSON reader (blocks with lines it would read otherwise than "
            "Python's json module go line by line), and the text is shingled and sketched "
            "natively on every core; the stages are below.",
        ]
    rerun = results.get("memory_rerun")
    if rerun is not None:
        lines += [
            "",
            f"{rerun['note']}: velmora-dedup {rerun['wall_s']:.0f} s, peak RSS "
            f"{rerun['peak_rss_mb']:,.0f} MB, the same clusters "
            f"(precision {rerun['precision']:.4f}, recall {rerun['recall']:.4f}); the "
            "bytes per document below are from this run.",
        ]
        if "rensa_wall_s" in rerun:
            lines[-1] += (
                f" The rensa pipeline: {rerun['rensa_wall_s']:.0f} s, peak RSS "
                f"{rerun['rensa_peak_rss_mb']:,.0f} MB; velmora-dedup "
                f"{rerun['rensa_wall_s'] / rerun['wall_s']:.2f}x its speed. The two "
                "ratios differ because the load on the machine changed within the "
                "first run."
            )
        runs = {
            **runs,
            "velmora-dedup (JSON Lines)": {
                **runs["velmora-dedup (JSON Lines)"],
                "peak_rss_mb": rerun["peak_rss_mb"],
            },
        }
    main_run = runs["velmora-dedup (JSON Lines)"]
    per_doc = (
        (main_run["peak_rss_mb"] - results["baseline"]["peak_rss_mb"]) * 2**20 / meta["documents"]
    )
    lines += [
        "",
        "velmora-dedup stages on the generated corpus (JSON Lines), seconds: "
        + ", ".join(f"{name} {s['seconds']:.2f}" for name, s in main_run["stages"].items())
        + ".",
        "",
        f"Peak RSS above that of a one-document run "
        f"({results['baseline']['peak_rss_mb']:.0f} MB): {per_doc:.0f} bytes per document.",
    ]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()

"""A run against a saved index: how its time and memory grow with the saved corpus.

    python bench/bench_against.py CORPUS_DIR [--saved 100k,10M] [--new 100k]
                                  [--modes disk,memory] [--work-root DIR]

CORPUS_DIR is a corpus of bench/scale_corpus.py. For each saved size S an
index of the corpus's first S documents is saved (``--save-index``, timed
too), then the ``--new`` documents that follow the largest saved size run
against it, once per ``--local-index`` mode. Sorted band rows let the disk
mode find the saved items of its keys by binary search, so its memory should
not grow with S; the memory mode builds the saved corpus's band keys in
memory. Results go to bench/results/against.json and a Markdown table to stdout.
"""

from __future__ import annotations

import argparse
import json
import shlex
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_scale import machine, parse_size, prefix_inputs, run_one  # noqa: E402
from common import table  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
ARGS = "--threshold 0.8 --bands 16 --quiet"


def new_documents(corpus: Path, meta: dict, start: int, n: int, scratch: Path) -> str:
    """A file of the ``n`` documents after the first ``start``."""
    path = scratch / f"new-{start}-{n}.jsonl"
    per = meta["shard_docs"]
    shard, skip = divmod(start, per)
    with open(path, "wb") as dst:
        taken = 0
        while taken < n:
            with open(corpus / meta["files"][shard], "rb") as src:
                for i, line in enumerate(src):
                    if i < skip:
                        continue
                    dst.write(line)
                    taken += 1
                    if taken == n:
                        break
            shard, skip = shard + 1, 0
    return str(path)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("corpus", type=Path)
    p.add_argument("--saved", default="100k,10M", help="saved index sizes (default 100k,10M)")
    p.add_argument("--new", default="100k", help="documents run against them (default 100k)")
    p.add_argument("--modes", default="disk,memory")
    p.add_argument("--work-root", type=Path, default=None)
    p.add_argument("--results", type=Path, default=ROOT / "bench" / "results" / "against.json")
    a = p.parse_args()
    meta = json.loads((a.corpus / "corpus.json").read_text())
    sizes = [parse_size(s) for s in a.saved.split(",")]
    n_new = parse_size(a.new)
    velmora = str(Path(sys.executable).with_name("velmora-dedup"))
    root = Path(tempfile.mkdtemp(prefix="bench-against-", dir=a.work_root))
    results = {"machine": machine(), "args": ARGS, "new": n_new, "runs": []}
    try:
        scratch = root / "scratch"
        scratch.mkdir()
        new = new_documents(a.corpus, meta, max(sizes), n_new, scratch)
        for size in sizes:
            index = root / f"index-{size}"
            inputs = prefix_inputs(a.corpus, meta, size, scratch)
            save = [velmora, *inputs, *shlex.split(ARGS), "--save-index", str(index)]
            r = run_one(save, root / "work", root / "out", None, scratch)
            r.update(step="save", saved=size, mode="auto")
            r["index_bytes"] = sum(f.stat().st_size for f in index.rglob("*") if f.is_file())
            results["runs"].append(r)
            print(json.dumps(r), flush=True)
            for mode in a.modes.split(","):
                run = [velmora, new, *shlex.split(ARGS), "--against", str(index)]
                r = run_one(
                    [*run, "--local-index", mode], root / "work", root / "out", None, scratch
                )
                r.update(step="against", saved=size, mode=mode)
                results["runs"].append(r)
                print(json.dumps(r), flush=True)
            shutil.rmtree(index, ignore_errors=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    a.results.parent.mkdir(parents=True, exist_ok=True)
    a.results.write_text(json.dumps(results, indent=2) + "\n")
    rows = [
        [
            r["step"],
            f"{r['saved']:,}",
            r["mode"],
            r["status"],
            f"{r['wall_s']:.1f}",
            f"{r.get('peak_rss_mb', 0):,.0f}",
            f"{r.get('matched_saved', '')}",
        ]
        for r in results["runs"]
    ]
    m = results["machine"]
    print(f"\n{m['cpu']}, {m['cores']} cores, load {m['load_average']}\n")
    print(
        table(
            ["step", "saved documents", "mode", "status", "wall s", "peak RSS MB", "matched"], rows
        )
    )


if __name__ == "__main__":
    main()

"""Velmora against its peers: the reporting half. Reads the figures that
bench/compare_peers.py wrote and renders them; measures nothing.

    python bench/report_peers.py [--quick] [--results FILE] [--out DIR]

Writes benchmarks.md (tables, ratios and the targets, each judged met or
missed) and sketch_throughput.png into docs/, or into bench/results/quick/ with
--quick, so that a smoke run never replaces the published figures.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from common import ROOT, read_results, results_path

# Everything after this marker in benchmarks.md comes from other benchmark
# scripts (copied in by hand) and survives a re-render.
KEPT_MARKER = "<!-- Sections below are not rendered by report_peers.py; a re-render keeps them. -->"


def with_int_sizes(per_library: dict | None) -> dict | None:
    """JSON turns the set-size keys into strings; the tables index them by int."""
    if per_library is None:
        return None
    return {name: {int(n): r for n, r in per.items()} for name, per in per_library.items()}


def fmt_rate(x: float) -> str:
    return f"{x:,.0f}"


def ratio(a: float, b: float) -> str:
    return f"{a / b:.1f}x" if b else "-"


def best_full_rensa(sketch: dict, n: int, input_kind: str) -> tuple[str, float]:
    """The fastest full-set rensa variant for one input kind at set size n."""
    options = [
        (name, r[n]["rate"])
        for name, r in sketch.items()
        if name.startswith("rensa") and r[n]["full_set"] and (r[n]["input"] == input_kind)
    ]
    return max(options, key=lambda o: o[1])


def targets(res: dict) -> list[tuple[str, str, str]]:
    sk, rows = res["sketch"], []
    for n in (1_000, 10_000):
        ds = sk["datasketch MinHash.bulk"][n]["rate"]
        # Like against like: the default text call, and 64-bit hashes on both sides.
        v_str_name, v_str = "Velmora batch", sk["Velmora batch"][n]["rate"]
        v_num_name = "Velmora batch_csr prehashed"
        v_num = sk[v_num_name][n]["rate"]
        r_str_name, r_str = best_full_rensa(sk, n, "list of str")
        r_num_name, r_num = best_full_rensa(sk, n, "uint64 hashes")
        rows.append(
            (
                f"sketching, {n:,} tokens, text: {v_str_name} >= 20x datasketch",
                f"{v_str / ds:.1f}x",
                "met" if v_str >= 20 * ds else "missed",
            )
        )
        rows.append(
            (
                f"sketching, {n:,} tokens, text: {v_str_name} >= 3x {r_str_name}",
                f"{v_str / r_str:.2f}x",
                "met" if v_str >= 3 * r_str else "missed",
            )
        )
        rows.append(
            (
                f"sketching, {n:,} tokens, numeric: {v_num_name} >= 3x {r_num_name}",
                f"{v_num / r_num:.2f}x",
                "met" if v_num >= 3 * r_num else "missed",
            )
        )
    acc = res["accuracy"]
    v, d = acc["Velmora"]["mae"], acc["datasketch MinHash"]["mae"]
    rows.append(
        (
            "accuracy: MAE within 10% of datasketch's",
            f"{v:.4f} vs {d:.4f} ({v / d:.3f}x)",
            "met" if v <= 1.10 * d else "missed",
        )
    )
    return rows


def write_markdown(res: dict, path: Path) -> None:
    m, cfg = res["machine"], res["config"]
    sizes, thread_env = res["params"]["sizes"], res["params"]["thread_env"]
    L = []
    add = L.append
    add("# Benchmarks against peer libraries\n")
    add(
        f"Measured by `bench/compare_peers.py` (figures in `{res['source']}`) "
        "and rendered by `bench/report_peers.py`; rerun both to refresh this page.\n"
    )
    add(f"Command: `{res['command']}`  ")
    add(f"Date: {res['date']}, run time {res['run_seconds'] / 60:.1f} min\n")
    add("## Machine\n")
    add(f"- CPU: {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB RAM, {m['os']}")
    add(f"- Sketch kernel: {m['kernel']} (chosen at run time from the CPU's features)")
    add(
        f"- Python {m['python']}, NumPy {m['numpy']}; Velmora {m['velmora']}, "
        f"datasketch {m['datasketch']}, rensa {m['rensa']}"
    )
    add(
        f"- Load average at start {tuple(round(x, 2) for x in m['load_average'])}, "
        f"at end {tuple(round(x, 2) for x in res['load_average_end'])}"
    )
    add(
        "- Threads: Velmora runs on the calling thread; rensa was held to one thread "
        f"({thread_env}=1) except in the all-cores table; datasketch is single-threaded.\n"
    )

    add("## Targets\n")
    add("| target | measured | result |")
    add("|---|---|---|")
    for name, value, verdict in res["targets"]:
        add(f"| {name} | {value} | **{verdict}** |")
    add("")

    sk = res["sketch"]
    add("## Sketching throughput, t = 128 (sets per second)\n")
    add(
        'Random sets of distinct 32-bit tokens. "list of str" holds each token\'s decimal text '
        '(up to 10 characters), "list of bytes" the same text encoded, "uint32 array" the '
        'tokens themselves in CSR form (one flat array and row offsets), "uint64 hashes" '
        "64-bit hashes of the tokens in CSR form (rensa and Velmora then hash nothing). "
        "Best of up to "
        f"{cfg['repeats']} runs over as many sets as fit in about {cfg['budget']} s; the "
        "count is under each figure. Inputs are built before the clock starts. "
        "`batch(..., num_threads=1)` takes a chunked loop for text that gives the same "
        "sketches as the default call; both run on one thread.\n"
    )
    add("| library, call | input | " + " | ".join(f"{n:,} tokens" for n in sizes) + " |")
    add("|---|---|" + "---:|" * len(sizes))
    for name, per in sk.items():
        label = per[sizes[0]]["input"]
        cells = [f"{fmt_rate(per[n]['rate'])}<br><sub>{per[n]['sets']:,} sets</sub>" for n in sizes]
        add(f"| {name} | {label} | " + " | ".join(cells) + " |")
    add("")
    add("Ratios (Velmora over peer, same kind of input):\n")
    add("| ratio | " + " | ".join(f"{n:,}" for n in sizes) + " |")
    add("|---|" + "---:|" * len(sizes))
    comparisons = [
        ("Velmora batch / datasketch (text)", "Velmora batch", "datasketch MinHash.bulk"),
        ("Velmora batch_csr / datasketch", "Velmora batch_csr", "datasketch MinHash.bulk"),
        ("Velmora batch / rensa R-MinHash (text)", "Velmora batch", "rensa R-MinHash"),
        (
            "Velmora batch num_threads=1 / rensa R-MinHash (text)",
            "Velmora batch num_threads=1",
            "rensa R-MinHash",
        ),
        ("Velmora batch / rensa C-MinHash (text)", "Velmora batch", "rensa C-MinHash"),
        (
            "Velmora batch_csr prehashed / rensa R-MinHash flat hashes",
            "Velmora batch_csr prehashed",
            "rensa R-MinHash flat hashes",
        ),
        (
            "Velmora batch_csr (uint32) / rensa R-MinHash flat hashes",
            "Velmora batch_csr",
            "rensa R-MinHash flat hashes",
        ),
    ]
    for label, a, b in comparisons:
        add(
            f"| {label} | "
            + " | ".join(ratio(sk[a][n]["rate"], sk[b][n]["rate"]) for n in sizes)
            + " |"
        )
    add("")
    add("![sketching throughput](sketch_throughput.png)\n")

    if res.get("sketch_all_cores"):
        add(f"### rensa on all {m['cores']} cores\n")
        add(
            "The same measurement in a separate process with rensa's default thread pool, "
            "for its fastest full-set variants (Velmora has no threads; its one-thread "
            "figures above are the comparison).\n"
        )
        add("| library, call | input | 1,000 tokens | 10,000 tokens |")
        add("|---|---|---:|---:|")
        for name, per in res["sketch_all_cores"].items():
            per = {int(k): v for k, v in per.items()}
            add(
                f"| {name} | {per[1000]['input']} | {fmt_rate(per[1000]['rate'])} | "
                f"{fmt_rate(per[10000]['rate'])} |"
            )
        add("")

    corpus = res["corpus_sketch"]
    any_c = next(iter(corpus.values()))
    add("## Sketching the demo corpus\n")
    add(
        f"{any_c['sets']} license texts (the demo's default corpus), "
        f"{any_c['tokens']:,} 5-word shingles in all (distinct within each document), each "
        "document's shingles as one set of str (bytes for datasketch).\n"
    )
    add("| library, call | documents/s | shingles/s |")
    add("|---|---:|---:|")
    for name, r in corpus.items():
        add(f"| {name} | {fmt_rate(r['rate'])} | {fmt_rate(r['tokens'] / r['seconds'])} |")
    add("")

    idx = res["index"]
    add("## Index: insert, query, memory\n")
    add(
        f"Token sets of {cfg['index_set_size']} tokens, every tenth a near copy (one token "
        "replaced, Jaccard 0.88) of another. Each library sketches them with its own "
        "sketcher (not timed), then inserts all rows in one call or session and queries "
        "every row back. Velmora and rensa use the demo's banding for threshold 0.8; "
        "datasketch's MinHashLSH picks its own at threshold 0.8. Memory: resident memory "
        "the index holds after insertion, and the peak above the level before insertion "
        "(or before the query, whose result it includes); the sketches themselves are "
        "excluded. Each library runs in its own process.\n"
    )
    add(
        "| library | rows | bands x rows | insert rows/s | query rows/s, lists of ids | "
        "query rows/s, CSR arrays | duplicate flags rows/s | index memory | "
        "peak during insert | peak during query |"
    )
    add("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for lib, r in idx.items():
        flags = (
            f"{fmt_rate(r['rows'] / r['flags_s'])}<br><sub>`{r['flags_api']}`</sub>"
            if r.get("flags_api")
            else "no such call"
        )
        csr = (
            f"{fmt_rate(r['query_rows'] / r['query_csr_s'])}<br>"
            "<sub>`query(matrix, format='csr')`</sub>"
            if "query_csr_s" in r
            else "no such call"
        )
        add(
            f"| {lib} | {r['rows']:,} | {r['bands']} x {r['rows_per_band']} | "
            f"{fmt_rate(r['rows'] / r['insert_s'])} | "
            f"{fmt_rate(r['query_rows'] / r['query_s'])}<br><sub>`{r['query_api']}`</sub> | "
            f"{csr} | {flags} | {r['index_bytes'] / 2**20:,.0f} MiB | "
            f"{r['insert_peak_bytes'] / 2**20:,.0f} MiB | {r['query_peak_bytes'] / 2**20:,.0f} MiB |"
        )
    if idx.get("datasketch") and idx["datasketch"]["rows"] != cfg["index_rows"]:
        add(
            f"\ndatasketch was measured at {idx['datasketch']['rows']:,} rows, not "
            f"{cfg['index_rows']:,}; its figures are for that size and are not extrapolated."
        )
    add("")

    acc = res["accuracy"]
    add("## Accuracy of the Jaccard estimate, t = 128\n")
    add(
        f"{next(iter(acc.values()))['pairs']:,} pairs of sets of 64, 256 or 1,024 tokens whose "
        "exact Jaccard similarity is drawn uniformly from 0 to 1; error = |estimate - exact|.\n"
    )
    add("| library | mean abs. error | RMSE | max error |")
    add("|---|---:|---:|---:|")
    for name, r in acc.items():
        add(f"| {name} | {r['mae']:.4f} | {r['rmse']:.4f} | {r['max']:.4f} |")
    add("")

    pr = res["precision_recall"]
    add("## Near duplicates in the demo corpus, threshold 0.8\n")
    add(
        f"{pr['documents']} documents; exact Jaccard over 5-word shingle sets finds "
        f"{pr['true_pairs']:,} pairs at or above 0.8 ({pr['true_pairs_below_1']:,} of them "
        "below 1.0, the rest identical shingle sets). Each library: LSH candidates, kept when "
        "the estimated Jaccard is at least 0.8.\n"
    )
    add("| library | candidate pairs | reported pairs | precision | recall |")
    add("|---|---:|---:|---:|---:|")
    for name, r in pr.items():
        if isinstance(r, dict):
            add(
                f"| {name} | {r['candidates']:,} | {r['reported']:,} | {r['precision']:.4f} | "
                f"{r['recall']:.4f} |"
            )
    add("")
    # Sections measured by other scripts (the kernel forms, short sets) follow
    # the marker and are carried over from the page being replaced.
    if path.exists():
        old = path.read_text()
        if KEPT_MARKER in old:
            add(old[old.index(KEPT_MARKER) :].rstrip("\n") + "\n")
    path.write_text("\n".join(L))


def plot(sketch: dict, sizes: list[int], kernel: str, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=120)
    for name, per in sketch.items():
        rates = [per[n]["rate"] for n in sizes]
        style = "-" if per[sizes[0]]["full_set"] else ":"
        width = 2.4 if name.startswith("Velmora") else 1.4
        ax.plot(
            sizes,
            rates,
            style,
            marker="o",
            linewidth=width,
            label=f"{name} ({per[sizes[0]]['input']})",
        )
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("tokens per set")
    ax.set_ylabel("sets per second (one thread)")
    ax.set_title(f"Sketching throughput, t = 128 ({kernel} kernel)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7.5)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def headline(res: dict) -> None:
    sk = res["sketch"]
    print("\nHeadline (one thread, t = 128):")
    for n in (1_000, 10_000):
        print(
            f"  {n:>6,} tokens: Velmora batch {fmt_rate(sk['Velmora batch'][n]['rate'])} sets/s "
            f"({fmt_rate(sk['Velmora batch num_threads=1'][n]['rate'])} with num_threads=1), "
            f"batch_csr {fmt_rate(sk['Velmora batch_csr'][n]['rate'])}; datasketch "
            f"{fmt_rate(sk['datasketch MinHash.bulk'][n]['rate'])}; rensa R-MinHash "
            f"{fmt_rate(sk['rensa R-MinHash'][n]['rate'])} (str), "
            f"{fmt_rate(sk['rensa R-MinHash flat hashes'][n]['rate'])} (hashes)"
        )
    for lib, r in res["index"].items():
        print(
            f"  index {lib:<10} {r['rows']:>9,} rows: insert {fmt_rate(r['rows'] / r['insert_s'])}"
            f" rows/s, query {fmt_rate(r['query_rows'] / r['query_s'])} rows/s, "
            f"{r['index_bytes'] / 2**20:,.0f} MiB"
        )
    for name, r in res["accuracy"].items():
        print(f"  MAE {name:<28} {r['mae']:.4f}")
    for name, r in res["precision_recall"].items():
        if isinstance(r, dict):
            print(f"  corpus {name:<18} precision {r['precision']:.4f} recall {r['recall']:.4f}")
    print("Targets:")
    for name, value, verdict in res["targets"]:
        print(f"  {verdict:<6} {name}: {value}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="render compare_peers_quick.json into bench/results/quick/",
    )
    parser.add_argument("--results", type=Path, help="the JSON to render (default: by --quick)")
    parser.add_argument("--out", type=Path, help="where benchmarks.md and the plot go")
    args = parser.parse_args(argv)
    source = args.results or results_path("compare_peers", args.quick)
    if not source.exists():
        print(
            f"{source} not found: run bench/compare_peers.py{' --quick' if args.quick else ''} "
            "first",
            file=sys.stderr,
        )
        return 1
    res = read_results(source)
    res["sketch"] = with_int_sizes(res["sketch"])
    res["sketch_all_cores"] = with_int_sizes(res.get("sketch_all_cores"))
    res["targets"] = targets(res)
    res["source"] = (
        source.resolve().relative_to(ROOT) if source.resolve().is_relative_to(ROOT) else source
    )
    out = args.out or (ROOT / "bench" / "results" / "quick" if args.quick else ROOT / "docs")
    out.mkdir(parents=True, exist_ok=True)
    write_markdown(res, out / "benchmarks.md")
    plot(
        res["sketch"],
        res["params"]["sizes"],
        res["machine"]["kernel"],
        out / "sketch_throughput.png",
    )
    headline(res)
    print(f"\nwrote {out / 'benchmarks.md'} and {out / 'sketch_throughput.png'} from {source}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The page itself: one self-contained HTML string of a run, and writing it.

Numbers the page shows carry ``data-`` attributes (``data-count``,
``data-source``, ``data-bin-lo`` ...) so that they can be read back and checked
against the tables they come from.
"""

from __future__ import annotations

import html
import os
import shlex
from datetime import UTC, datetime

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.config.report import ReportLimits
from velmora_dedup.errors import ReportError
from velmora_dedup.io.remote import filesystem, is_url, local_path
from velmora_dedup.report.diff import word_diff
from velmora_dedup.report.load import RunTables, load_tables
from velmora_dedup.report.measures import (
    Sample,
    cluster_sizes,
    curve_thresholds,
    exact_removed,
    pick_samples,
    removal_by_directory,
    removal_by_source,
    removed_curve_of,
    similarity_bins,
    size_histogram,
)
from velmora_dedup.report.plots import plot_banding, plot_removed, plot_sizes
from velmora_dedup.report.texts import read_documents, text_options, unchanged_inputs
from velmora_dedup.results.run_dir import RunDir, overwrites_output

__all__ = ["COUNT_KEYS", "REPORT_NAME", "render", "write_report"]

REPORT_NAME = "report.html"
# The summary's counts the page shows, each marked data-count="KEY".
COUNT_KEYS = (
    "documents",
    "too_short",
    "bad_input",
    "candidates",
    "confirmed_pairs",
    "clusters",
    "documents_removed",
    "matched_saved",
)
# Histogram bins of candidate similarity: fixed edges, so pages of two runs compare.
SIMILARITY_BINS = np.linspace(0.0, 1.0, 51)


STYLE = """
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;margin:2em auto;max-width:1200px;
 color:#222;padding:0 1em}
h1{font-size:1.6em}h2{font-size:1.25em;margin-top:2em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:.5em 0}td,th{padding:.2em .6em;border-bottom:1px solid #eee;
 text-align:left;vertical-align:top}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
code,.id{font-family:ui-monospace,monospace;font-size:.9em}
code{word-break:break-all}
.id{overflow-wrap:normal;word-break:keep-all}
.note{background:#fff6dd;border-left:4px solid #e0b000;padding:.4em .8em}
.pair{display:grid;grid-template-columns:1fr 1fr;gap:1em;margin:.6em 0 1.6em}
.doc{white-space:pre-wrap;font-family:ui-monospace,monospace;font-size:.8em;background:#f7f7f7;
 padding:.6em;max-height:24em;overflow:auto;border:1px solid #ddd}
del{background:#f8c9c9;text-decoration:line-through}ins{background:#c9f0cf;text-decoration:none}
.bar{background:#c0392b;height:.7em;display:inline-block}
img.plot{max-width:100%;height:auto}
.cols{display:flex;flex-wrap:wrap;gap:0 2em}.cols h3{margin-bottom:.2em}
pre{white-space:pre-wrap;word-break:break-all;background:#f7f7f7;padding:.5em}
"""


def _e(value: object) -> str:
    return html.escape(str(value), quote=True)


def _path(value: object) -> str:
    """An id or path, escaped, that a line may break only after a separator: a
    path broken mid-word reads as two names."""
    return _e(value).replace("/", "/<wbr>").replace("\\", "\\<wbr>")


# The run's tables the page links to, relative to the page, when they are there.
TABLE_LINKS = ("clusters.parquet", "pairs.parquet", "candidates.parquet", "summary.json")


def _count_rows(summary: dict, exact: int | None) -> str:
    labels = {
        "documents": "documents",
        "too_short": "too short (kept, never compared)",
        "bad_input": "bad inputs skipped",
        "candidates": "candidate pairs",
        "confirmed_pairs": "confirmed pairs",
        "clusters": "clusters",
        "documents_removed": "documents removed",
        "matched_saved": "matching a saved index",
    }
    out = []
    for key in COUNT_KEYS:
        if key in summary:
            out.append(
                f'<tr><th>{labels[key]}</th><td class="n" data-count="{key}">'
                f"{_e(summary[key])}</td></tr>"
            )
        if key == "documents_removed" and exact is not None:
            # most removals of a corpus are often plain copies; the count says how many
            out.append(
                f'<tr><th>of which exact copies</th><td class="n" data-exact-removed="{exact}">'
                f"{exact}</td></tr>"
            )
    return "".join(out)


def _options_rows(summary: dict, tables: RunTables) -> str:
    keys = (
        "engine",
        "threshold",
        "num_perm",
        "bands",
        "rows",
        "seed",
        "shingle",
        "ngram",
        "min_words",
        "confirm",
        "cluster_mode",
        "keep_rule",
        "keep_field",
    )
    rows = [
        f'<tr><th>{k}</th><td data-option="{k}">{_e(summary[k])}</td></tr>'
        for k in keys
        if k in summary and summary[k] is not None
    ]
    banding = summary.get("banding") or {}
    if "slots" in banding:
        rows.append(f"<tr><th>sketch slots banded</th><td>{_e(banding['slots'])}</td></tr>")
    rows.append(
        f'<tr><th>candidates floor</th><td data-option="candidates_floor">{tables.floor:g}</td></tr>'
    )
    return "".join(rows)


def _stage_rows(summary: dict) -> str:
    rows = []
    for name, row in (summary.get("stages") or {}).items():
        if not isinstance(row, dict):
            continue
        docs = row.get("documents_per_s")
        rows.append(
            f'<tr><td>{_e(name)}</td><td class="n" data-stage="{_e(name)}">'
            f"{float(row.get('seconds', 0)):.3f}</td>"
            f'<td class="n">{"" if docs is None else f"{docs:,.0f}"}</td></tr>'
        )
    return "".join(rows)


def _inputs_html(summary: dict, tables: RunTables, limits: ReportLimits) -> str:
    inputs = summary.get("inputs")
    if isinstance(inputs, list) and inputs:
        items, what = [str(i) for i in inputs], "as given"
    else:
        # A summary that does not name the inputs: the files read instead.
        items, what = pc.unique(tables.clusters["source"]).to_pylist(), "files read"
    shown = "".join(f'<li class="id">{_path(i)}</li>' for i in items[: limits.sources])
    more = (
        f"<li>… and {len(items) - limits.sources} more</li>" if len(items) > limits.sources else ""
    )
    return f'<h3>Inputs ({what})</h3><ul id="inputs">{shown}{more}</ul>'


def _sample_html(
    samples: list[Sample],
    texts: dict[int, str],
    ids: dict[int, str],
    labels: tuple[str, str],
    limits: ReportLimits,
    kind: str,
) -> str:
    if not samples:
        return "<p>None in this run.</p>"
    out = []
    for s in samples:
        head = (
            f'<p data-sample="{kind}" data-similarity="{s.similarity:.6f}"'
            + (f' data-bin="{s.bin}"' if s.bin >= 0 else "")
            + f">similarity "
            f'<b>{s.similarity:.3f}</b>: <span class="id">{_path(ids[s.removed])}</span> '
            f'{labels[0]} <span class="id">{_path(ids[s.kept])}</span></p>'
        )
        if s.kept in texts and s.removed in texts:
            left, right, changed = word_diff(texts[s.kept], texts[s.removed], limits)
            body = (
                f'<div class="pair"><div><b>{labels[1]}</b> <span class="id">{_path(ids[s.kept])}'
                f'</span><div class="doc">{left}</div></div><div><b>{labels[2]}</b> '
                f'<span class="id">{_path(ids[s.removed])}</span> ({changed} words differ)'
                f'<div class="doc">{right}</div></div></div>'
            )
        else:
            body = '<p class="note">The text could not be read again from the inputs.</p>'
        out.append(head + body)
    return "".join(out)


def _largest_html(
    tables: RunTables, numbers: np.ndarray, sizes: np.ndarray, limits: ReportLimits
) -> str:
    c = tables.clusters
    order = np.lexsort((numbers, -sizes))[: limits.largest_clusters]
    order = [i for i in order if sizes[i] > 1]
    if not order:
        return "<p>No cluster has more than one document.</p>"
    wanted = numbers[order]
    short = c["too_short"].to_numpy(zero_copy_only=False).astype(bool)
    number = c["cluster"].to_numpy(zero_copy_only=False).astype(np.int64)
    ids = c["id"]
    rows = []
    for rank, (cluster, size) in enumerate(zip(wanted, sizes[order], strict=True), 1):
        members = np.flatnonzero((number == cluster) & ~short)
        kept = members[c["keep"].take(pa.array(members)).to_numpy(zero_copy_only=False)]
        kept_id = ids[int(kept[0])].as_py() if len(kept) else ids[int(cluster)].as_py()
        others = [m for m in members if not len(kept) or m != kept[0]][: limits.members_shown]
        shown = ", ".join(f'<span class="id">{_path(ids[int(m)].as_py())}</span>' for m in others)
        more = int(size) - 1 - len(others)
        if more > 0:
            shown += f" … and {more} more"
        rows.append(
            f'<tr data-cluster="{int(cluster)}" data-size="{int(size)}"><td class="n">{rank}</td>'
            f'<td class="n">{int(size)}</td>'
            f'<td class="id" data-kept>{_path(kept_id)}</td><td>{shown}</td></tr>'
        )
    return (
        '<table id="largest"><tr><th class="n">#</th><th class="n">documents</th>'
        "<th>kept</th><th>removed (a few)</th></tr>" + "".join(rows) + "</table>"
    )


def _sources_html(
    rows: list[tuple[str, int, int]], limits: ReportLimits, what: str = "input file"
) -> str:
    shown = rows[: limits.sources]
    out = []
    for source, docs, removed in shown:
        rate = removed / docs if docs else 0.0
        out.append(
            f'<tr data-source="{_e(source)}" data-documents="{docs}" data-removed="{removed}">'
            f'<td class="id">{_path(source)}</td><td class="n">{docs}</td>'
            f'<td class="n">{removed}</td>'
            f'<td class="n">{rate:.1%}</td><td><span class="bar" style="width:{rate * 8:.2f}em">'
            "</span></td></tr>"
        )
    more = f"<p>… and {len(rows) - len(shown)} more {what}s.</p>" if len(rows) > len(shown) else ""
    return (
        f'<table id="sources" data-total-sources="{len(rows)}"><tr><th>{what}</th>'
        '<th class="n">documents</th><th class="n">removed</th><th class="n">rate</th><th></th></tr>'
        + "".join(out)
        + "</table>"
        + more
    )


def _strata_html(
    tables: RunTables,
    over: list[Sample],
    texts: dict[int, str],
    ids: dict[int, str],
    limits: ReportLimits,
) -> str:
    """The removed pairs, bin by bin from the threshold to 1, each bin with how many
    removed documents fall in it: a reviewer judges the answer's quality by bin."""
    t = float(tables.summary["threshold"])
    edges = similarity_bins(min(t, 1.0), limits.sample_bins)
    c = tables.clusters
    sim = c["similarity"].to_numpy(zero_copy_only=False).astype(np.float64)
    keep = c["keep"].to_numpy(zero_copy_only=False).astype(bool)
    removed = sim[~keep & np.isfinite(sim)]
    counts, _ = np.histogram(removed[(removed >= edges[0]) & (removed <= 1.0)], bins=edges)
    out = []
    for b, count in enumerate(counts.tolist()):
        lo, hi = edges[b], edges[b + 1]
        close = "]" if b == len(counts) - 1 else ")"
        mine = [x for x in over if x.bin == b]
        out.append(
            f'<section data-stratum="{b}" data-stratum-lo="{lo:.6f}" data-stratum-hi="{hi:.6f}" '
            f'data-stratum-removed="{count}"><h4>similarity [{lo:.3f}, {hi:.3f}{close}: '
            f"{count} removed, {len(mine)} shown</h4>"
            + (
                _sample_html(mine, texts, ids, ("duplicates", "kept", "removed"), limits, "above")
                if mine
                else ""
            )
            + "</section>"
        )
    return "".join(out)


def _links_html(tables: RunTables, href: str | None) -> str:
    """Links to the run's full tables, relative to the page (``href`` the run
    directory as the page reaches it; None: the page is not beside the run)."""
    if href is None:
        return ""
    files = RunDir(tables.run_dir, ReportError)
    present = [name for name in TABLE_LINKS if files.is_file(name)]
    items = "".join(
        f'<li><a href="{_e(href + name)}" data-table="{_e(name)}">{_e(name)}</a></li>'
        for name in present
    )
    return (
        '<h2 id="tables">The full tables</h2><p>Every row of the run, beside this page '
        "(Parquet: open them with pyarrow, pandas, polars or DuckDB).</p>"
        f'<ul id="table-links">{items}</ul>'
    )


def _removal_html(tables: RunTables, limits: ReportLimits) -> str:
    rows = removal_by_source(tables.clusters)
    by_dir = removal_by_directory(rows)
    if by_dir is None:
        return '<h2 id="sources-removal">Removal by input file</h2>' + _sources_html(rows, limits)
    return (
        '<h2 id="sources-removal">Removal by directory</h2><p>Every input file holds one '
        f"document, so the {len(rows)} files are counted by the directory they are in.</p>"
        + _sources_html(by_dir, limits, "directory")
    )


def _similarity_rows(tables: RunTables) -> tuple[np.ndarray, np.ndarray, str]:
    """The histogram of the pairs' similarities: its counts, edges and table rows."""
    counts, edges = np.histogram(tables.cand_sim, bins=SIMILARITY_BINS)
    # The bins the pairs can fall in: from the one holding the floor to 1.
    first = max(int(np.searchsorted(edges, tables.floor, side="right")) - 1, 0)
    rows = "".join(
        f'<tr><td data-bin-lo="{edges[i]:.2f}" data-bin-hi="{edges[i + 1]:.2f}">'
        f'{edges[i]:.2f} – {edges[i + 1]:.2f}</td><td class="n" data-bin-count="{counts[i]}">'
        f"{counts[i]}</td></tr>"
        for i in range(first, len(counts))
    )
    return counts, edges, rows


def _curve_rows(thresholds: np.ndarray, removed: np.ndarray) -> str:
    return "".join(
        f'<tr><td class="n" data-threshold="{x:.4f}">{x:.3f}</td>'
        f'<td class="n" data-removed="{int(y)}">{int(y)}</td></tr>'
        for x, y in zip(thresholds, removed, strict=True)
    )


def _size_rows(size_counts: np.ndarray, size_edges: np.ndarray) -> str:
    return "".join(
        f'<tr><td data-size-lo="{size_edges[i]}" data-size-hi="{size_edges[i + 1] - 1}">'
        f"{size_edges[i]}"
        + (f" – {size_edges[i + 1] - 1}" if size_edges[i + 1] - 1 > size_edges[i] else "")
        + f'</td><td class="n" data-clusters="{size_counts[i]}">{size_counts[i]}</td></tr>'
        for i in range(len(size_counts))
    )


def _sample_texts(
    tables: RunTables, samples: list[Sample], limits: ReportLimits
) -> tuple[dict[int, str], dict[int, str]]:
    """``(texts, ids)`` of the sampled documents by number: the texts read again from
    the inputs that are unchanged, the ids from the cluster table."""
    wanted = [x for smp in samples for x in (smp.kept, smp.removed)]
    texts = read_documents(
        tables, unchanged_inputs(tables, wanted), text_options(tables.summary), limits.record_bytes
    )
    sampled = sorted(set(wanted))
    taken = tables.clusters["id"].take(pa.array(sampled, pa.int64())).to_pylist()
    return texts, dict(zip(sampled, map(str, taken), strict=True))


def render(
    tables: RunTables, limits: ReportLimits | None = None, tables_href: str | None = ""
) -> str:
    """The page of a run, as one HTML string; ``tables_href`` is the run directory as
    the page links to its tables (``""``: the page is in it; None: no links)."""
    limits = limits or ReportLimits()
    s = tables.summary
    t = float(s["threshold"])
    bands, rows_per_band = int(s["bands"]), int(s["rows"])
    # In this order: the curve and the sample texts each add their notes.
    counts, edges, hist_rows = _similarity_rows(tables)
    thresholds = curve_thresholds(tables.floor, t, limits.curve_points)
    removed, how = removed_curve_of(tables, thresholds)
    at = int(removed[int(np.flatnonzero(thresholds == t)[0])])
    curve_rows = _curve_rows(thresholds, removed)
    numbers, sizes = cluster_sizes(tables.clusters)
    size_counts, size_edges = size_histogram(sizes)
    size_rows = _size_rows(size_counts, size_edges)
    over, under = pick_samples(tables, limits)
    texts, ids = _sample_texts(tables, over + under, limits)
    command = s.get("command")
    command_html = (
        f'<pre id="command"><code>{_e(shlex.join(command))}</code></pre>'
        if isinstance(command, list) and command
        else "<p>This run's summary does not record its command.</p>"
    )
    notes = "".join(f'<p class="note">{_e(n)}</p>' for n in tables.notes)
    stages = _stage_rows(s)
    peak = s.get("peak_rss_mb")
    made = datetime.now(UTC).strftime("%Y-%m-%d %H:%M UTC")
    pairs_word = "candidate pairs" if tables.from_candidates else "confirmed pairs"
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>velmora-dedup report: {_e(os.path.basename(os.path.abspath(tables.run_dir)))}</title>
<style>{STYLE}</style></head>
<body>
<h1>velmora-dedup report</h1>
<p>Run directory <code>{_e(tables.run_dir)}</code>, page made {made}.</p>
{notes}
<h2 id="run">The run</h2>
<div class="cols">
<div><h3>Counts</h3><table id="counts">{_count_rows(s, exact_removed(tables))}</table></div>
<div><h3>Options</h3><table id="options">{_options_rows(s, tables)}</table></div>
<div><h3>Stage times</h3>
<table id="stages"><tr><th>stage</th><th class="n">seconds</th><th class="n">documents/s</th></tr>
{stages}</table>
{"" if peak is None else f"<p>Peak resident memory {float(peak):.0f} MB.</p>"}</div>
</div>
<h3>Command</h3>{command_html}
{_inputs_html(s, tables, limits)}
<h2 id="banding">Banding and candidate similarities</h2>
<p>The red curve is the chance that a pair of a given similarity shares a band
(1 − (1 − s<sup>{rows_per_band}</sup>)<sup>{bands}</sup>), over the histogram of the
{pairs_word}' similarities (pairs from {tables.floor:g} up).</p>
{plot_banding(tables, counts, edges, bands, rows_per_band)}
<details><summary>Histogram counts</summary>
<table id="similarity-histogram" data-pairs="{len(tables.cand_sim)}">
<tr><th>similarity</th><th class="n">{pairs_word}</th></tr>{hist_rows}</table></details>
<h2 id="removed">Documents removed against the threshold</h2>
<p>At the run's threshold {t:g}: <b data-removed-at-threshold="{at}">{at}</b> documents
removed (computed from the {pairs_word}; {_e(how)}).</p>
{plot_removed(thresholds, removed, t)}
<details><summary>Values</summary><table id="removed-curve">
<tr><th class="n">threshold</th><th class="n">removed</th></tr>{curve_rows}</table></details>
<h2 id="clusters">Cluster sizes</h2>
<p><span data-multi-clusters="{int((sizes > 1).sum())}">{int((sizes > 1).sum())}</span> clusters
of two or more documents, the largest of {int(sizes.max(initial=0))}; {int((sizes == 1).sum())}
compared documents have no near-duplicate.</p>
{plot_sizes(size_counts, size_edges)}
<details><summary>Histogram counts</summary><table id="size-histogram">
<tr><th>size</th><th class="n">clusters</th></tr>{size_rows}</table></details>
<h3>Largest clusters</h3>
{_largest_html(tables, numbers, sizes, limits)}
{_removal_html(tables, limits)}
<h2 id="samples">Sample pairs across the similarity range</h2>
<p>Words only in the kept (or earlier) document are <del>struck out</del>, words only in the
removed (or later) one <ins>highlighted</ins>; long documents are shown from a little before
their first difference.</p>
<h3>Removed, a few from each similarity bin from {t:g} to 1</h3>
<div id="samples-above">{_strata_html(tables, over, texts, ids, limits)}</div>
<h3>Just below {t:g}: kept</h3>
<div id="samples-below">{
        _sample_html(under, texts, ids, ("is close to", "earlier", "later"), limits, "below")
    }</div>
{_links_html(tables, tables_href)}
</body></html>
"""


def _tables_href(run_dir: str, out_path: str | None) -> str | None:
    """The run directory as a page written to ``out_path`` links to it: relative
    when both are local, the run's URL when it is remote."""
    if out_path is None:
        return ""
    if is_url(run_dir):
        return run_dir.rstrip("/") + "/"
    if is_url(local_path(out_path)):
        return None  # a page put elsewhere than a local run cannot reach its files
    here = os.path.dirname(os.path.abspath(out_path))
    rel = os.path.relpath(os.path.abspath(run_dir), here).replace(os.sep, "/")
    return "" if rel == "." else rel + "/"


def write_report(run_dir: str, out_path: str | None = None) -> str:
    """Write the page of the run in ``run_dir`` (to ``run_dir/report.html`` unless
    ``out_path`` is given) and return its path. Either may be at a URL."""
    if out_path is not None and overwrites_output(out_path, run_dir):
        raise ReportError(f"--output {out_path} would overwrite the run in {run_dir}")
    tables = load_tables(run_dir)
    page = render(tables, tables_href=_tables_href(run_dir, out_path))
    if out_path is None:
        return RunDir(run_dir, ReportError).write_bytes(REPORT_NAME, page.encode("utf-8"))
    if is_url(local_path(out_path)):
        fs, inner = filesystem(out_path)
        fs.pipe_file(inner, page.encode("utf-8"))  # one put: whole or not at all
        return out_path
    temporary = out_path + ".tmp"
    # Written whole, then renamed: a browser open on the old page never sees half a new one.
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(temporary, out_path)
    return out_path

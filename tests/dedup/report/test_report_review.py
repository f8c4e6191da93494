"""What the report gives a reviewer, checked against the run's own tables.

The run is over a directory of text files, one document each, in two
subdirectories: families of near-copies at known word edits, exact copies among
them. The page's removed samples must be those a plain model of the stratified
pick chooses from clusters.parquet, its count of exact copies the one computed
from candidates.parquet with pyarrow, its removal table summed by directory, its
paths breakable only at separators, and its links must reach the run's tables.
"""

from __future__ import annotations

import base64
import html
import json
import math
import os
import random
import re
from collections import Counter
from pathlib import Path

import numpy as np
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

from union_find_model import UnionFind
from velmora_dedup import cli, report
from velmora_dedup.config.report import ReportLimits
from velmora_dedup.report.plots import plot_removed

THRESHOLD = 0.6
EDITS = [0, 0, 1, 3, 5, 7, 9, 12, 15, 0]  # 0: an exact copy of the family's text


@pytest.fixture(scope="module")
def run(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("review")
    rng = random.Random(11)
    vocab = [f"w{i}" for i in range(5000)]
    for family in range(12):
        base = [rng.choice(vocab) for _ in range(150)]
        for member, edits in enumerate(EDITS[: 3 + family % 8]):
            words = list(base)
            for at in rng.sample(range(len(words)), edits):
                words[at] = rng.choice(vocab)
            folder = root / "corpus" / ("news" if family % 3 else "forum") / f"f{family}"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"m{member}.txt").write_text(" ".join(words))
    out = root / "run"
    argv = [str(root / "corpus"), "--threshold", str(THRESHOLD), "--bands", "64"]
    assert cli.main([*argv, "--output-dir", str(out), "--quiet", "--report"]) == 0
    return out


@pytest.fixture(scope="module")
def page(run) -> str:
    return (run / "report.html").read_text()


def _attrs(page: str, tag_attr: str, *names: str) -> list[dict[str, str]]:
    """The named data- attributes of every tag carrying ``data-{tag_attr}``."""
    out = []
    for tag in re.findall(rf'<[a-z0-9]+ [^>]*data-{tag_attr}="[^>]*>', page):
        found = dict(re.findall(r'data-([a-z-]+)="([^"]*)"', tag))
        out.append({n: html.unescape(found[n]) for n in names if n in found})
    return out


def _picked_model(values: list[float], lo: float, bins: int, per_bin: int) -> list[list[int]]:
    """Per bin of [lo, 1] (the last closed): the positions a reviewer's sample takes,
    evenly spaced over the bin's values in (similarity, position) order."""
    edges = [lo + (1.0 - lo) * k / bins for k in range(bins + 1)]
    edges[-1] = 1.0
    out = []
    for b in range(bins):
        last = b == bins - 1
        inside = [
            i
            for i, v in enumerate(values)
            if edges[b] <= v and (v < edges[b + 1] or (last and v <= 1.0))
        ]
        inside.sort(key=lambda i: (values[i], i))
        if len(inside) > per_bin:
            steps = {round(k * (len(inside) - 1) / (per_bin - 1)) for k in range(per_bin)}
            inside = [inside[s] for s in sorted(steps)]
        out.append(inside)
    return out


def test_removed_samples_are_the_stratified_pick_of_the_cluster_table(run, page):
    limits = ReportLimits()
    rows = pq.read_table(run / "clusters.parquet").to_pylist()
    removed = [r for r in rows if not r["keep"] and r["similarity"] is not None]
    removed = [r for r in removed if not math.isnan(r["similarity"])]
    picks = _picked_model(
        [r["similarity"] for r in removed], THRESHOLD, limits.sample_bins, limits.samples
    )
    want = {(b, removed[i]["id"]) for b, p in enumerate(picks) for i in p}
    shown = re.findall(
        r'<p data-sample="above" data-similarity="([^"]+)" data-bin="(\d+)">similarity '
        r'<b>[^<]*</b>: <span class="id">(.*?)</span>',
        page,
    )
    got = {(int(b), html.unescape(i.replace("<wbr>", ""))) for _, b, i in shown}
    assert got == want
    # the samples reach across the range, not only the pairs at the threshold
    assert len({b for b, _ in got}) >= 3
    # each bin says how many removed documents fall in it
    strata = _attrs(page, "stratum", "stratum", "stratum-lo", "stratum-hi", "stratum-removed")
    assert len(strata) == limits.sample_bins
    assert float(strata[0]["stratum-lo"]) == pytest.approx(THRESHOLD)
    assert float(strata[-1]["stratum-hi"]) == 1.0
    counts = [int(s["stratum-removed"]) for s in strata]
    assert counts == [
        len([i for i in range(len(removed)) if _bin_of(removed[i], strata) == b])
        for b in range(len(strata))
    ]
    for similarity, b, _ in shown:
        s = strata[int(b)]
        assert float(s["stratum-lo"]) <= float(similarity) <= float(s["stratum-hi"])


def _bin_of(row, strata) -> int:
    for b, s in enumerate(strata):
        lo, hi = float(s["stratum-lo"]), float(s["stratum-hi"])
        if lo <= row["similarity"] and (row["similarity"] < hi or b == len(strata) - 1):
            return b
    return -1


def test_exact_copies_are_counted_apart(run, page):
    cand = pq.read_table(run / "candidates.parquet")
    exact = cand.filter(pc.field("exact"))
    keep = pq.read_table(run / "clusters.parquet", columns=["keep"])["keep"].to_pylist()
    forest = UnionFind(len(keep))
    for a, b in zip(exact["a"].to_pylist(), exact["b"].to_pylist(), strict=True):
        forest.union(a, b)
    members = Counter()
    gone = Counter()
    for doc in set(exact["a"].to_pylist()) | set(exact["b"].to_pylist()):
        members[forest.find(doc)] += 1
        gone[forest.find(doc)] += not keep[doc]
    want = sum(min(gone[g], members[g] - 1) for g in members)
    shown = re.search(r'data-exact-removed="(\d+)">(\d+)<', page)
    assert int(shown.group(1)) == int(shown.group(2)) == want > 0
    summary = json.loads((run / "summary.json").read_text())
    # a plain run removes every copy its exact pass found
    assert want == summary["exact_duplicates"] <= summary["documents_removed"]


def test_one_document_files_are_counted_by_directory(run, page):
    rows = pq.read_table(run / "clusters.parquet").to_pylist()
    docs, removed = Counter(), Counter()
    for r in rows:
        folder = r["source"][: r["source"].rindex("/") + 1]
        docs[folder] += 1
        removed[folder] += not r["keep"]
    shown = _attrs(page, "source", "source", "documents", "removed")
    assert {s["source"]: (int(s["documents"]), int(s["removed"])) for s in shown} == {
        d: (docs[d], removed[d]) for d in docs
    }
    assert "Removal by directory" in page and "<th>directory</th>" in page


def test_ids_and_paths_break_only_at_separators(page):
    assert "word-break:keep-all" in page and "overflow-wrap:normal" in page
    cells = re.findall(r'class="id"[^>]*>(.*?)</(?:span|td|li)>', page)
    assert any("/" in c for c in cells)
    for cell in cells:
        # every '/' is followed by a break opportunity, and there is no other
        assert cell.count("/") == cell.count("/<wbr>")
        assert cell.count("<wbr>") == cell.count("/")


@pytest.mark.parametrize("where", ["beside", "elsewhere"])
def test_links_reach_the_full_tables(run, tmp_path, where):
    if where == "beside":
        page_path = run / "report.html"
    else:
        (tmp_path / "pages").mkdir()
        page_path = Path(report.write_report(str(run), str(tmp_path / "pages" / "r.html")))
    text = page_path.read_text()
    links = dict(
        (name, html.unescape(href))
        for href, name in re.findall(r'<a href="([^"]+)" data-table="([^"]+)"', text)
    )
    assert set(links) == {n for n in report.TABLE_LINKS if (run / n).exists()}
    assert "clusters.parquet" in links and "candidates.parquet" in links
    for name, href in links.items():
        assert not os.path.isabs(href)
        target = (page_path.parent / href).resolve()
        assert target == (run / name).resolve()
        assert target.exists()


def test_removed_counts_are_drawn_on_whole_number_ticks():
    thresholds = np.linspace(0.5, 1.0, 11)
    removed = np.array([3, 3, 3, 2, 2, 2, 1, 1, 1, 0, 0])
    img = plot_removed(thresholds, removed, 0.7)
    svg = base64.b64decode(re.search(r"base64,([^\"]+)", img).group(1)).decode()
    labels = [
        html.unescape(t).replace("\u2212", "-").strip()
        for t in re.findall(r"<text[^>]*>([^<]*)</text>", svg)
    ]
    numbers = [float(t) for t in labels if re.fullmatch(r"-?\d+(\.\d+)?", t)]
    # the threshold axis runs from 0.5 to 1; every count tick beyond it is whole
    counts = [v for v in numbers if v > 1.0]
    assert counts and all(v == int(v) for v in counts)
    assert {"1", "2", "3"} <= set(labels)

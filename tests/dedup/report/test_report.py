"""The HTML report of a run, opened in headless Chromium and checked against its tables.

The run is a real one (the command on a small corpus in three formats with
families of near-duplicates at known word edits); every number the page shows
is read back from the browser's DOM and compared with a pure-Python count over
the run's own tables or over the corpus.
"""

from __future__ import annotations

import html
import itertools
import json
import random
import re
import shutil
from collections import Counter, defaultdict
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from headless_chromium import chromium
from velmora_dedup import cli, report
from velmora_dedup.report import measures

THRESHOLD = 0.7
WORDS = 200
# Words replaced in each member of a family: 0 is an exact copy; with 5-word
# shingles k scattered edits leave J of about (196 - 5k) / (196 + 5k), so the
# family members fall on both sides of the threshold and of the floor.
EDITS = [0, 0, 2, 4, 5, 6, 7, 9, 11, 14]
# Members per family: the cluster sizes vary, one family has a single document.
FAMILY_SIZES = [7, 5, 4, 3, 3, 2, 2, 1]
HOSTILE_ID = '<i>x</i>&"y'
HOSTILE_WORDS = "<script>alert(1)</script> & <b>bold</b>"


def _corpus() -> list[tuple[str, str, str]]:
    """``(id, text, where)`` of every document in input order; ``where`` is the input
    file kind it goes to (jsonl, parquet or text)."""
    rng = random.Random(20261214)
    docs = []
    for f, size in enumerate(FAMILY_SIZES):
        base = [f"w{rng.randrange(10**6)}" for _ in range(WORDS)]
        if f == 1:
            # ids and texts come from the input: this family's must reach the page escaped
            base[10:13] = HOSTILE_WORDS.split()
        for m in range(size):
            words = list(base)
            for pos in rng.sample(range(WORDS), EDITS[m]):
                words[pos] = f"edit{rng.randrange(10**6)}"
            doc_id = HOSTILE_ID if (f, m) == (1, 2) else f"f{f}m{m}"
            docs.append((doc_id, " ".join(words), ("jsonl", "parquet", "text")[(f + m) % 3]))
    # input order is jsonl, then parquet, then text files (sorted by name)
    rng.shuffle(docs)
    order = {"jsonl": 0, "parquet": 1, "text": 2}
    return sorted(docs, key=lambda d: order[d[2]])


def _write_inputs(root: Path, docs) -> tuple[list[str], dict[str, str]]:
    """The input paths, and each document's text by the id the run gives it (a text
    file's is its path)."""
    jsonl = root / "shard-a.jsonl"
    jsonl.write_text(
        "".join(json.dumps({"id": i, "body": t}) + "\n" for i, t, w in docs if w == "jsonl")
    )
    rows = [(i, t) for i, t, w in docs if w == "parquet"]
    pq.write_table(
        pa.table({"id": [r[0] for r in rows], "content": [r[1] for r in rows]}),
        root / "shard-b.parquet",
        row_group_size=3,
    )
    tree = root / "texts"
    tree.mkdir()
    texts = {i: t for i, t, w in docs if w != "text"}
    for n, (_, text, _) in enumerate(d for d in docs if d[2] == "text"):
        (tree / f"{n:02d}.txt").write_text(text)
        texts[str(tree / f"{n:02d}.txt")] = text
    return [str(jsonl), str(root / "shard-b.parquet"), str(tree)], texts


def greedy_removed(n: int, pairs: list[tuple[int, int, float]], t: float) -> int:
    """Removal by representative in input order: a document goes when an earlier kept
    one has a pair with it at ``t`` or above."""
    near = defaultdict(list)
    for a, b, s in pairs:
        if s >= t:
            near[max(a, b)].append(min(a, b))
    removed = set()
    for d in range(n):
        if any(k not in removed for k in near[d]):
            removed.add(d)
    return len(removed)


def with_copies(n: int, pairs: list[tuple[int, int, float]]) -> list[tuple[int, int, float]]:
    """Every pair of the saved candidates: a document with the sketch of an earlier one
    is listed only beside that first one (at 1.0), and is alike to everything else
    exactly as it is."""
    head = list(range(n))
    for a, b, s in sorted(pairs):
        if s == 1.0:
            head[b] = head[a]
    members = defaultdict(list)
    for d in range(n):
        members[head[d]].append(d)
    out = {}
    for a, b, s in pairs:
        for x in members[a] if s < 1.0 else [a]:
            for y in members[b] if s < 1.0 else [b]:
                out[min(x, y), max(x, y)] = s
    for group in members.values():
        for x, y in itertools.combinations(group, 2):
            out[x, y] = 1.0
    return [(x, y, s) for (x, y), s in out.items()]


@pytest.fixture(scope="module")
def run(tmp_path_factory) -> tuple[Path, dict[str, str]]:
    """A finished run with --report: the command on the corpus with one row per band,
    so that every pair of similarity above a tenth becomes a candidate."""
    root = tmp_path_factory.mktemp("report")
    docs = _corpus()
    inputs, text = _write_inputs(root, docs)
    out = root / "run"
    code = cli.main(
        [
            *inputs,
            "--id-field",
            "id",
            "--id-column",
            "id",
            # not the default names: the report reads the texts back where the run did
            "--text-field",
            "body",
            "--column",
            "content",
            "--threshold",
            str(THRESHOLD),
            "--bands",
            "128",
            # Members edited near the threshold land on either side of it by their sketch
            # estimates, so whether one falls between the floor and the threshold depends on
            # the seed (about one seed in nine puts none there): the seed is given.
            "--seed",
            "0",
            "--output-dir",
            str(out),
            "--quiet",
            "--report",
        ]
    )
    assert code == 0
    return out, text


@pytest.fixture(scope="module")
def run_dir(run) -> Path:
    return run[0]


@pytest.fixture(scope="module")
def corpus_text(run) -> dict[str, str]:
    return run[1]


@pytest.fixture(scope="module")
def browser():
    yield from chromium("--window-size=1200,900")


@pytest.fixture(scope="module")
def page(browser, run_dir):
    """The report as loaded by the browser (the console log read once, at load)."""
    browser.get((run_dir / "report.html").as_uri())
    browser.console = browser.get_log("browser")
    return browser


def js(page, script: str):
    return page.execute_script(script)


def attr_rows(page, selector: str, *names: str) -> list[tuple]:
    """The given data- attributes of every element matching ``selector``."""
    names_js = json.dumps(list(names))
    return [
        tuple(r)
        for r in js(
            page,
            f"return [...document.querySelectorAll({json.dumps(selector)})]"
            f".map(e => {names_js}.map(n => e.getAttribute('data-' + n)));",
        )
    ]


# ---- the page in the browser ------------------------------------------------------


def test_page_loads_without_console_errors_and_every_image_renders(page, run_dir):
    severe = [e for e in page.console if e["level"] == "SEVERE"]
    assert severe == []
    images = js(
        page,
        "return [...document.images].map(i => [i.complete, i.naturalWidth, "
        "i.getBoundingClientRect().width, i.getBoundingClientRect().height]);",
    )
    svgs = js(
        page,
        "return [...document.querySelectorAll('svg')].map(s => "
        "[s.getBoundingClientRect().width, s.getBoundingClientRect().height]);",
    )
    assert len(images) + len(svgs) >= 3  # banding, removed curve, cluster sizes
    for complete, natural, width, height in images:
        assert complete and natural > 0 and width > 0 and height > 0
    for width, height in svgs:
        assert width > 0 and height > 0
    # self-contained: nothing is fetched from elsewhere
    text = (run_dir / "report.html").read_text()
    assert not re.search(r"""src\s*=\s*["'](?!data:)""", text)
    # links lead only within the page or to the run's own tables beside it (not fetched)
    hrefs = re.findall(r"""href\s*=\s*["']([^"']*)""", text)
    assert {h for h in hrefs if not h.startswith("#")} <= set(report.TABLE_LINKS)
    assert "<script" not in text and "<link" not in text


def test_counts_shown_equal_the_summary(page, run_dir):
    summary = json.loads((run_dir / "summary.json").read_text())
    shown = {
        e.get_attribute("data-count"): e.text
        for e in page.find_elements("css selector", "[data-count]")
    }
    assert shown == {k: str(summary[k]) for k in report.COUNT_KEYS if k in summary}
    assert summary["documents_removed"] > 0 and summary["documents"] == sum(FAMILY_SIZES)
    multi = page.find_element("css selector", "[data-multi-clusters]")
    assert multi.text == str(summary["clusters"])
    stages = {
        e.get_attribute("data-stage"): float(e.text)
        for e in page.find_elements("css selector", "[data-stage]")
    }
    assert stages == pytest.approx(
        {k: v["seconds"] for k, v in summary["stages"].items()}, abs=1e-3
    )


def test_removal_by_source_equals_the_cluster_table(page, run_dir):
    rows = pq.read_table(run_dir / "clusters.parquet").to_pylist()
    docs, removed = Counter(), Counter()
    for r in rows:
        docs[r["source"]] += 1
        removed[r["source"]] += not r["keep"]
    shown = attr_rows(page, "#sources tr[data-source]", "source", "documents", "removed")
    assert {s: (int(d), int(r)) for s, d, r in shown} == {s: (docs[s], removed[s]) for s in docs}
    # most removed first
    assert [int(r) for _, _, r in shown] == sorted((int(r) for _, _, r in shown), reverse=True)
    assert len(docs) > 3  # the jsonl, the parquet file and several text files


def test_largest_clusters_and_size_histogram_equal_the_cluster_table(page, run_dir):
    rows = pq.read_table(run_dir / "clusters.parquet").to_pylist()
    members = defaultdict(list)
    for r in rows:
        if not r["too_short"]:
            members[r["cluster"]].append(r)
    shown = attr_rows(page, "#largest tr[data-cluster]", "cluster", "size")
    sizes = sorted((len(m) for m in members.values() if len(m) > 1), reverse=True)
    assert [int(s) for _, s in shown] == sizes[: len(shown)] and shown
    kept_ids = [e.text for e in page.find_elements("css selector", "#largest td[data-kept]")]
    for (cluster, size), kept_id in zip(shown, kept_ids, strict=True):
        group = members[int(cluster)]
        assert len(group) == int(size)
        assert [r["id"] for r in group if r["keep"]] == [kept_id]
    # the families: a cluster is a family (the threshold keeps families apart)
    assert sizes[0] <= max(FAMILY_SIZES)
    histogram = attr_rows(page, "#size-histogram td[data-size-lo]", "size-lo", "size-hi")
    counts = [int(c) for (c,) in attr_rows(page, "#size-histogram td[data-clusters]", "clusters")]
    all_sizes = [len(m) for m in members.values()]
    for (lo, hi), count in zip(histogram, counts, strict=True):
        assert count == sum(int(lo) <= s <= int(hi) for s in all_sizes)
    assert sum(counts) == len(all_sizes)


def test_similarity_histogram_and_removed_curve_equal_the_candidates(page, run_dir):
    summary = json.loads((run_dir / "summary.json").read_text())
    cand = pq.read_table(run_dir / "candidates.parquet").to_pylist()
    sims = [r["similarity"] for r in cand]
    bins = attr_rows(page, "#similarity-histogram td[data-bin-lo]", "bin-lo", "bin-hi")
    counts = [
        int(c) for (c,) in attr_rows(page, "#similarity-histogram [data-bin-count]", "bin-count")
    ]
    for (lo, hi), count in zip(bins, counts, strict=True):
        lo, hi = float(lo), float(hi)
        assert count == sum(lo <= s < hi or (hi == 1.0 and s == 1.0) for s in sims), (lo, hi)
    assert sum(counts) == len(sims) > 0
    floor = summary["candidates_floor"]
    assert float(bins[0][0]) <= floor < float(bins[0][1])

    n = summary["documents"]
    pairs = with_copies(n, [(r["a"], r["b"], r["similarity"]) for r in cand])
    assert any(s == 1.0 for _, _, s in pairs)  # the copies are in the table
    curve = attr_rows(page, "#removed-curve [data-threshold]", "threshold")
    removed = [int(r) for (r,) in attr_rows(page, "#removed-curve td[data-removed]", "removed")]
    thresholds = [float(t) for (t,) in curve]
    assert thresholds[0] == pytest.approx(floor) and thresholds[-1] == 1.0
    for t, r in zip(thresholds, removed, strict=True):
        assert r == greedy_removed(n, pairs, t), t
    at = page.find_element("css selector", "[data-removed-at-threshold]")
    assert int(at.get_attribute("data-removed-at-threshold")) == summary["documents_removed"]
    assert removed[thresholds.index(pytest.approx(THRESHOLD))] == summary["documents_removed"]
    # documents between the floor and the threshold would be removed by a lower one
    assert removed[0] > summary["documents_removed"] > removed[-1]


def test_sample_pairs_show_the_input_texts_with_the_differing_words_marked(
    page, run_dir, corpus_text
):
    summary = json.loads((run_dir / "summary.json").read_text())
    samples = page.find_elements("css selector", "[data-sample]")
    kinds = Counter(s.get_attribute("data-sample") for s in samples)
    assert kinds["above"] >= 1 and kinds["below"] >= 1
    for sample in samples:
        s = float(sample.get_attribute("data-similarity"))
        assert (s >= summary["threshold"]) == (sample.get_attribute("data-sample") == "above")
    pairs = js(
        page,
        "return [...document.querySelectorAll('.pair')].map(p => [...p.children].map(c => "
        "[c.querySelector('.id').textContent, c.querySelector('.doc').textContent, "
        "[...c.querySelectorAll('del, ins')].map(m => m.textContent)]));",
    )
    assert len(pairs) == len(samples)
    # read back from each input format: JSON Lines by line, Parquet by row, text files whole
    rows = pq.read_table(run_dir / "clusters.parquet").to_pylist()
    kind = {
        r["id"]: "jsonl" if r["line"] is not None else "parquet" if r["row"] is not None else "text"
        for r in rows
    }
    assert {kind[side[0]] for pair in pairs for side in pair} == {"jsonl", "parquet", "text"}
    for (left_id, left, left_marks), (right_id, right, right_marks) in pairs:
        kept, other = corpus_text[left_id], corpus_text[right_id]
        for shown, text in ((left, kept), (right, other)):
            body = shown.removeprefix("… ").removesuffix(" …")
            assert body in text and len(body) > 100
        # every word the other document lacks is marked, and only changed words are
        left_only = set(kept.split()) - set(other.split())
        right_only = set(other.split()) - set(kept.split())
        assert {w for m in left_marks for w in m.split()} >= left_only & set(left.split())
        assert {w for m in right_marks for w in m.split()} >= right_only & set(right.split())
        assert {w for m in right_marks for w in m.split()} <= right_only | set(kept.split())
        # the samples reach up to 1: an exact copy there has nothing to mark
        assert right_marks or kept.split() == other.split()


def test_ids_and_texts_from_the_input_are_escaped(page, run_dir):
    text = (run_dir / "report.html").read_text()
    # escaped, and free to break only after its '/'
    assert html.escape(HOSTILE_ID).replace("/", "/<wbr>") in text
    assert HOSTILE_ID not in text
    # no element made of the input's markup
    assert js(page, "return document.querySelectorAll('script, i').length;") == 0
    shown = [e.text for e in page.find_elements("css selector", "#largest .id")]
    assert HOSTILE_ID in shown


# ---- the command and the functions, without a browser --------------------------


def test_report_command_writes_the_page_and_refuses_bad_run_dirs(run_dir, tmp_path, capsys):
    target = tmp_path / "elsewhere.html"
    assert cli.main(["report", str(run_dir), "-o", str(target)]) == 0
    assert capsys.readouterr().out.strip() == str(target)
    assert target.read_text().startswith("<!DOCTYPE html>")

    assert cli.main(["report", str(tmp_path / "missing")]) == 1
    err = capsys.readouterr().err
    assert (
        err.startswith("velmora-dedup: error: ") and err.count("\n") == 1 and "summary.json" in err
    )

    (tmp_path / "bad").mkdir()
    (tmp_path / "bad" / "summary.json").write_text("[1, 2")
    assert cli.main(["report", str(tmp_path / "bad")]) == 1
    assert capsys.readouterr().err.count("\n") == 1

    with pytest.raises(SystemExit) as stop:
        cli.main(["report"])
    assert stop.value.code == 2


def test_report_flag_needs_an_output_dir(tmp_path, capsys):
    (tmp_path / "a.txt").write_text("some words here")
    with pytest.raises(SystemExit) as stop:
        cli.main([str(tmp_path / "a.txt"), "--report", "--quiet"])
    assert stop.value.code == 2
    assert "--report needs --output-dir" in capsys.readouterr().err


def test_without_candidates_the_page_falls_back_to_the_confirmed_pairs(run_dir, tmp_path):
    copy = tmp_path / "run"
    shutil.copytree(run_dir, copy)
    (copy / "candidates.parquet").unlink()
    summary = json.loads((copy / "summary.json").read_text())
    page = Path(report.write_report(str(copy))).read_text()
    assert "no candidates.parquet" in page
    pairs = pq.read_table(copy / "pairs.parquet").num_rows
    assert f'data-pairs="{pairs}"' in page
    at = re.search(r'data-removed-at-threshold="(\d+)"', page)
    assert int(at.group(1)) == summary["documents_removed"]


@pytest.mark.parametrize(
    ("kept", "removed", "deleted", "inserted"),
    [
        ("a b c d e", "a b x d e", ["c"], ["x"]),
        ("a b c d e", "a b c d e f g", [], ["f g"]),
        ("a  b\nc", "a b c", [], []),  # whitespace is no difference
        ("<p> & q", "<p> & r", ["q"], ["r"]),
    ],
)
def test_word_diff_marks_the_changed_words(kept, removed, deleted, inserted):
    left, right, changed = report.word_diff(kept, removed, report.ReportLimits())
    assert re.findall(r"<del>(.*?)</del>", left) == [html.escape(w) for w in deleted]
    assert re.findall(r"<ins>(.*?)</ins>", right) == [html.escape(w) for w in inserted]
    assert changed == sum(len(w.split()) for w in deleted + inserted)
    assert html.unescape(re.sub(r"</?(del|ins)>", "", left)) == kept
    assert "<p>" not in left + right


def test_word_diff_of_long_documents_starts_near_the_first_difference():
    words = [f"w{i}" for i in range(3000)]
    other = list(words)
    other[2000] = "changed"
    limits = report.ReportLimits()
    left, right, _ = report.word_diff(" ".join(words), " ".join(other), limits)
    for side, mark in ((left, "<del>w2000</del>"), (right, "<ins>changed</ins>")):
        assert side.startswith("… ") and side.endswith(" …") and mark in side
        assert len(html.unescape(re.sub(r"</?(del|ins)>", "", side))) <= limits.excerpt_chars + 40
        # the context shown before the difference
        assert f"w{2000 - limits.context_words} " in side


@pytest.mark.parametrize("shape", ["random", "chain", "star"])
@pytest.mark.parametrize("in_rounds", [True, False], ids=["rounds", "in-order"])
def test_removed_curve_by_representative_equals_the_sequential_model(shape, in_rounds, monkeypatch):
    np = pytest.importorskip("numpy")
    # Large runs are decided in array rounds first, small ones visited in order: both here.
    monkeypatch.setattr(measures, "_SEQUENTIAL_PAIRS", 0 if in_rounds else 10**9)
    rng = random.Random(7)
    n = 300
    if shape == "random":
        pairs = {(rng.randrange(n), rng.randrange(n)) for _ in range(900)}
        pairs = [(min(p), max(p), round(rng.uniform(0.5, 0.99), 2)) for p in pairs if p[0] != p[1]]
    elif shape == "chain":
        pairs = [(i, i + 1, rng.choice([0.6, 0.8, 0.95])) for i in range(n - 1)]
    else:
        pairs = [(0, i, 0.5 + i / (2 * n)) for i in range(1, n)] + [(1, 2, 0.99)]
    a, b, s = (np.array(c) for c in zip(*pairs, strict=True))
    thresholds = np.linspace(0.5, 1.0, 11)
    got = report.representative_removed_curve(n, a, b, s, thresholds)
    assert got.tolist() == [greedy_removed(n, pairs, t) for t in thresholds]


@pytest.mark.parametrize(
    ("texts", "removed"),
    [
        ({}, 0),
        ({"a.txt": "alpha beta gamma delta epsilon zeta", "b.txt": "one two three"}, 0),
        ({f"{i}.txt": "the same seven words in every file" for i in range(4)}, 3),
    ],
    ids=["empty", "no-duplicates", "all-copies"],
)
def test_report_of_runs_with_nothing_or_everything_removed(tmp_path, capsys, texts, removed):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    for name, text in texts.items():
        (corpus / name).write_text(text)
    out = tmp_path / "run"
    code = cli.main([str(corpus), "--output-dir", str(out), "--quiet", "--report"])
    if not texts:
        # a corpus of nothing is refused: no run, so no report of one
        assert code == 1
        assert "error: no document read: 0 input files, 0 records" in capsys.readouterr().err
        assert not (out / "summary.json").exists() and not (out / "report.html").exists()
        return
    assert code == 0
    page = (out / "report.html").read_text()
    summary = json.loads((out / "summary.json").read_text())
    assert summary["documents"] == len(texts) and summary["documents_removed"] == removed
    assert f'data-count="documents_removed">{removed}<' in page
    assert f'data-removed-at-threshold="{removed}"' in page
    assert page.count('<img class="plot"') == 3


@pytest.mark.parametrize(
    ("summary", "expected"),
    [
        ({"read": {"text_field": "body", "column": "content"}}, ("body", "content")),
        # a summary without read options: the command that ran
        (
            {"command": ["velmora-dedup", "in.jsonl", "--text-field", "t", "--column", "c"]},
            ("t", "c"),
        ),
        ({"command": ["velmora-dedup", "in.jsonl", "--column", "c"]}, ("text", "c")),
        ({"command": "not a list"}, ("text", "text")),
        ({}, ("text", "text")),
    ],
)
def test_texts_are_read_where_the_run_read_them(summary, expected):
    got = report.text_options(summary)
    assert (got.text_field, got.column) == expected

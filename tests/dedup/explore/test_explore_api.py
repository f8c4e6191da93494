"""The review application's JSON answers and refusals, from the process the command starts,
against the run's tables read independently with pyarrow and against the corpus itself."""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import subprocess
import sys
import urllib.parse
from collections import defaultdict

import numpy as np
import pyarrow.parquet as pq
import pytest
from explore_run import HOSTILE_ID, THRESHOLD, App, command, corpus, make_run, write_inputs

from velmora_dedup import cli
from velmora_dedup.io.decisions import read_decisions


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """A local run, the same corpus through the Dask engine, and the local run retuned."""
    root = tmp_path_factory.mktemp("explore")
    docs = corpus()
    inputs = write_inputs(root, docs)
    local = make_run(inputs, root / "local")
    dask = make_run(inputs, root / "dask", "--engine", "dask")
    retuned = root / "retuned"
    assert cli.main(["retune", str(local), "--threshold", "0.8", "-o", str(retuned), "-q"]) == 0
    return {"local": local, "dask": dask, "retuned": retuned, "docs": dict(docs), "inputs": inputs}


@pytest.fixture(scope="module")
def app(runs):
    started = App(runs["local"])
    yield started
    assert started.stop() == 0


def _rows(run_dir) -> list[dict]:
    return pq.read_table(run_dir / "clusters.parquet").to_pylist()


def _groups(rows: list[dict]) -> dict[int, list[dict]]:
    """The clusters of more than one document, counted from the rows one by one."""
    groups = defaultdict(list)
    for r in rows:
        if not r["too_short"]:
            groups[r["cluster"]].append(r)
    return {c: m for c, m in groups.items() if len(m) > 1}


def _lowest(members: list[dict]) -> float:
    return min(m["similarity"] for m in members if not m["keep"])


def _order(rows: list[dict], order: str) -> list[int]:
    groups = _groups(rows)
    key = {
        "size": lambda c: (-len(groups[c]), c),
        "similarity": lambda c: (_lowest(groups[c]), c),
        "source": lambda c: (rows[c]["source"], c),
    }[order]
    return sorted(groups, key=key)


@pytest.mark.parametrize("kind", ["local", "dask", "retuned"])
def test_largest_clusters_in_order(runs, kind):
    """Each kind of run: the clusters by size, with their kept document and members."""
    app = App(runs[kind])
    try:
        rows = _rows(runs[kind])
        groups = _groups(rows)
        status, got = app.json("/api/clusters?order=size&limit=500")
        assert status == 200
        assert got["total"] == len(groups)
        assert [g["cluster"] for g in got["clusters"]] == _order(rows, "size")
        for g in got["clusters"]:
            members = groups[g["cluster"]]
            assert g["size"] == len(members)
            assert g["kept"] == rows[g["cluster"]]["id"]
            assert sorted(m["id"] for m in g["members"]) == sorted(m["id"] for m in members)
            assert g["members"][0]["id"] == g["kept"]
    finally:
        assert app.stop() == 0


@pytest.mark.parametrize("order", ["size", "similarity", "source"])
def test_pages_cut_one_order(app, runs, order):
    """Pages of three follow each other, in the order computed from the rows."""
    expected = _order(_rows(runs["local"]), order)
    seen = []
    for offset in range(0, len(expected) + 3, 3):
        status, got = app.json(f"/api/clusters?order={order}&offset={offset}&limit=3")
        assert status == 200
        seen += [g["cluster"] for g in got["clusters"]]
    assert seen == expected


@pytest.mark.parametrize("low, high", [(0.9, 1.0), (THRESHOLD, 0.85), (0.0, 0.75)])
def test_similarity_filter(app, runs, low, high):
    groups = _groups(_rows(runs["local"]))
    expected = sorted(c for c, m in groups.items() if low <= _lowest(m) <= high)
    status, got = app.json(f"/api/clusters?order=size&limit=500&low={low}&high={high}")
    assert status == 200
    assert sorted(g["cluster"] for g in got["clusters"]) == expected
    assert got["total"] == len(expected)


@pytest.mark.parametrize("part", ["part1", "part2.parquet", "absent"])
def test_source_filter(app, runs, part):
    rows = _rows(runs["local"])
    groups = _groups(rows)
    expected = sorted(c for c in groups if part in rows[c]["source"])
    status, got = app.json(f"/api/clusters?order=source&limit=500&source={part}")
    assert status == 200
    assert sorted(g["cluster"] for g in got["clusters"]) == expected
    assert all(part in g["source"] for g in got["clusters"])


def test_a_document_is_its_row_and_its_text(app, runs):
    rows = _rows(runs["local"])
    # one from each input file, the one with markup in its id among them
    wanted = {HOSTILE_ID} | {
        next(r["id"] for r in rows if r[k] is not None) for k in ("line", "row")
    }
    for row in (r for r in rows if r["id"] in wanted):
        status, got = app.json("/api/documents/" + urllib.parse.quote(row["id"], safe=""))
        assert status == 200
        text = got.pop("text")
        decision = got.pop("decision")  # a decision test may have come first
        assert decision is None or decision["id"] == row["id"]
        assert got == {
            k: (None if isinstance(v, float) and math.isnan(v) else v) for k, v in row.items()
        }
        assert text == runs["docs"][row["id"]]


@pytest.mark.parametrize("prefix", ["f1m", "f10", "<b>", "nothing-like-it"])
def test_search_by_id(app, runs, prefix):
    ids = [r["id"] for r in _rows(runs["local"])]
    status, got = app.json("/api/search?q=" + urllib.parse.quote(prefix))
    assert status == 200
    assert sorted(r["id"] for r in got["results"]) == sorted(i for i in ids if i.startswith(prefix))


def test_search_by_phrase(app, runs):
    """A phrase of a family's words (and one written in capitals) finds every document
    holding it, in both input formats."""
    docs = runs["docs"]
    some = docs["f2m0"].split()[40:43]
    for phrase in (" ".join(some), " ".join(some).upper(), "Ünïcode"):
        status, got = app.json("/api/search?by=phrase&q=" + urllib.parse.quote(phrase))
        assert status == 200
        expected = sorted(i for i, t in docs.items() if phrase.casefold() in t.casefold())
        assert expected
        assert sorted(r["id"] for r in got["results"]) == expected
        assert "every input was read" in got["scan"]


def test_sample_spans_the_range(app, runs):
    """Each bin of the sample shows removed documents with their kept partner, every one
    within its bin, as many as the bin holds up to five, and the bin's count."""
    rows = _rows(runs["local"])
    removed = [r for r in rows if not r["keep"] and r["similarity"] is not None]
    status, _, raw = app.request("/sample")
    assert status == 200
    page = raw.decode()
    edges = np.linspace(THRESHOLD, 1.0, 11)
    parts = re.split(r'<h2 data-bin="(\d+)">', page)[1:]
    assert len(parts) == 2 * 10
    for i in range(10):
        body = parts[2 * i + 1]
        inside = [
            r
            for r in removed
            if edges[i] <= r["similarity"] < edges[i + 1] or (i == 9 and r["similarity"] == 1.0)
        ]
        assert re.search(rf"\s{len(inside)} removed", body.split("</h2>")[0])
        shown = [float(s) for s in re.findall(r'data-sim="([^"]+)"', body)]
        assert len(shown) == min(5, len(inside))
        assert all(edges[i] <= s <= edges[i + 1] for s in shown)


def test_a_decision_round_trip(app, runs):
    status, made = app.json("/api/decisions", {"id": "f0m3", "decision": "keep", "note": "a <b>"})
    assert status == 201
    assert (made["id"], made["decision"], made["note"]) == ("f0m3", "keep", "a <b>")
    lines = (runs["local"] / "decisions.jsonl").read_text().splitlines()
    assert json.loads(lines[-1]) == made
    assert read_decisions(str(runs["local"] / "decisions.jsonl"))["f0m3"].to_json() == made
    status, got = app.json("/api/documents/f0m3")
    assert got["decision"] == made


@pytest.mark.parametrize(
    "path, body, headers, status, says",
    [
        ("/api/documents/no-such-id", None, {}, 404, "no document 'no-such-id'"),
        ("/api/decisions", b'{"id": "no-such", "decision": "keep"}', {}, 404, "no document"),
        ("/api/decisions", b'{"id": "f0m1", "decision"', {}, 400, "no JSON"),
        ("/api/decisions", b'{"id": "f0m1", "decision": "maybe"}', {}, 400, "keep"),
        ("/api/decisions", b'["f0m1"]', {}, 400, "the body is"),
        (
            "/api/decisions",
            b'{"id": "f0m1", "decision": "keep"}',
            {"Origin": "http://evil.example"},
            403,
            "origin",
        ),
        (
            "/api/decisions",
            b'{"id": "f0m1", "decision": "keep"}',
            {"Content-Type": "text/plain"},
            415,
            "application/json",
        ),
        ("/api/clusters?order=colour", None, {}, 400, "order is one of"),
        ("/api/clusters?limit=100000", None, {}, 400, "limit"),
        ("/api/clusters?low=abc", None, {}, 400, "low is a number"),
        ("/", None, {"Host": "rebound.example"}, 400, "Invalid host"),
    ],
)
def test_refusals(app, runs, path, body, headers, status, says):
    before = (
        (runs["local"] / "decisions.jsonl").read_bytes()
        if (runs["local"] / "decisions.jsonl").exists()
        else b""
    )
    if body is not None:
        headers = {"Content-Type": "application/json", **headers}
    got, _, raw = app.request(path, body, headers)
    assert got == status
    assert says in raw.decode()
    after = (
        (runs["local"] / "decisions.jsonl").read_bytes()
        if (runs["local"] / "decisions.jsonl").exists()
        else b""
    )
    assert after == before  # nothing refused was written


def test_a_form_without_the_token_is_refused(app, runs):
    form = urllib.parse.urlencode({"id": "f0m1", "decision": "keep", "csrf": "guess"}).encode()
    got, _, raw = app.request(
        "/decide", form, {"Content-Type": "application/x-www-form-urlencoded"}
    )
    assert got == 403
    decisions = runs["local"] / "decisions.jsonl"
    assert not decisions.exists() or "f0m1" not in read_decisions(str(decisions))


@pytest.mark.parametrize("what", ["no directory", "no summary", "a file"])
def test_not_a_run_is_refused(tmp_path, what):
    target = tmp_path / "x"
    if what == "no summary":
        target.mkdir()
    elif what == "a file":
        target.write_text("{}")
    done = subprocess.run(
        command("explore", str(target), "--port", "0"), capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 1
    assert done.stdout == ""
    assert len(done.stderr.strip().splitlines()) == 1
    assert str(target) in done.stderr


@pytest.mark.parametrize("package", ["starlette", "uvicorn", "jinja2", "duckdb"])
def test_without_the_extra_it_says_what_to_install(runs, package):
    script = (
        f"import sys; sys.modules[{package!r}] = None; from velmora_dedup import cli; "
        f"sys.exit(cli.main(['explore', {str(runs['local'])!r}, '--port', '0']))"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 1
    assert done.stdout == ""
    assert package in done.stderr and "pip install 'Velmora[explore]'" in done.stderr


def test_a_changed_input_is_named_not_shown(tmp_path, runs):
    """A run over a copy of the inputs, the JSON Lines copy then edited (same size): the
    document's text is not given, and the file is named."""
    copies = []
    for p in runs["inputs"]:
        copies.append(str(tmp_path / os.path.basename(p)))
        shutil.copy(p, copies[-1])
    run = make_run(copies, tmp_path / "run")
    data = (tmp_path / os.path.basename(runs["inputs"][0])).read_bytes()
    first = json.loads(data.split(b"\n")[0])
    edited = data.replace(b"w", b"v", 1)
    assert len(edited) == len(data) and edited != data
    app = App(run)
    try:
        (tmp_path / os.path.basename(copies[0])).write_bytes(edited)
        status, got = app.json("/api/documents/" + urllib.parse.quote(first["id"], safe=""))
        assert status == 200
        assert got["text"] is None
        assert copies[0] in got["text_problem"]
        status, _, raw = app.request("/documents/" + urllib.parse.quote(first["id"], safe=""))
        assert status == 200 and first["text"] not in raw.decode()
        assert "other bytes" in raw.decode()
    finally:
        assert app.stop() == 0


def _count(page: str, name: str) -> str:
    return re.search(rf'data-count="{name}">([^<]*)<', page).group(1)


@pytest.mark.parametrize("kind", ["local", "dask"])
def test_the_overview_counts_exact_copies_apart(runs, kind):
    """Exact copies among the removed: those whose text is the kept one's, from the corpus;
    a Dask run keeps no candidates.parquet and cannot say which they are."""
    rows = _rows(runs[kind])
    docs = runs["docs"]
    removed = [r for r in rows if not r["keep"]]
    exact = sum(docs[r["id"]] == docs[r["duplicate_of"]] for r in removed)
    app = App(runs[kind])
    try:
        status, _, raw = app.request("/")
        assert status == 200
        page = raw.decode()
        assert int(_count(page, "removed")) == len(removed)
        if kind == "local":
            assert exact > 0
            assert (int(_count(page, "exact")), int(_count(page, "near"))) == (
                exact,
                len(removed) - exact,
            )
        else:
            assert _count(page, "exact") == "not known"
            assert "do not say which removals are exact copies" in page
    finally:
        assert app.stop() == 0


def test_a_run_without_a_record_of_its_inputs_says_so(tmp_path, runs):
    """A run of an earlier version (its summary without the inputs' record): the text is
    read as the input is now, and the page says that it cannot be checked."""
    run = tmp_path / "old"
    shutil.copytree(runs["local"], run, ignore=shutil.ignore_patterns("decisions.jsonl"))
    summary = json.loads((run / "summary.json").read_text())
    del summary["input_files"]
    (run / "summary.json").write_text(json.dumps(summary))
    doc_id = next(iter(runs["docs"]))
    app = App(run)
    try:
        status, got = app.json("/api/documents/" + urllib.parse.quote(doc_id, safe=""))
        assert (status, got["text"]) == (200, runs["docs"][doc_id])
        status, _, raw = app.request("/documents/" + urllib.parse.quote(doc_id, safe=""))
        assert status == 200 and "records no sizes or hashes of its inputs" in raw.decode()
    finally:
        assert app.stop() == 0

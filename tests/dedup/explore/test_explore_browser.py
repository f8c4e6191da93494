"""The review pages in headless Chromium: each loads without a console error, paging and
the similarity filter change the rows shown as the run's tables say they should, the pair
page marks the words that differ, and a click on "keep" records the decision."""

from __future__ import annotations

import json
import urllib.parse
from collections import defaultdict

import pyarrow.parquet as pq
import pytest
from explore_run import HOSTILE_ID, App, corpus, make_run, write_inputs

from headless_chromium import chromium, click_and_wait


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("explore-browser")
    docs = corpus()
    run_dir = make_run(write_inputs(root, docs), root / "run")
    return run_dir, dict(docs), pq.read_table(run_dir / "clusters.parquet").to_pylist()


@pytest.fixture(scope="module")
def app(run):
    started = App(run[0])
    yield started
    assert started.stop() == 0


@pytest.fixture(scope="module")
def browser():
    yield from chromium()


def _open(browser, app, path: str):
    browser.get(app.url + path.lstrip("/"))
    errors = [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    assert errors == [], path


def _js(browser, script: str):
    return browser.execute_script(script)


def _shown_clusters(browser) -> list[int]:
    return _js(
        browser,
        "return [...document.querySelectorAll('tr[data-cluster]')].map(r => +r.dataset.cluster)",
    )


def _groups(rows):
    groups = defaultdict(list)
    for r in rows:
        if not r["too_short"]:
            groups[r["cluster"]].append(r)
    return {c: m for c, m in groups.items() if len(m) > 1}


def _lowest(members):
    return min(m["similarity"] for m in members if not m["keep"])


def test_every_page_loads_clean(browser, app, run):
    _, _, rows = run
    removed = next(r for r in rows if not r["keep"] and r["duplicate_of"])
    quoted = urllib.parse.quote(HOSTILE_ID, safe="")
    for path in (
        "/",
        "/clusters",
        f"/clusters/{removed['cluster']}",
        f"/documents/{quoted}",
        f"/pair?a={urllib.parse.quote(removed['duplicate_of'])}&b={urllib.parse.quote(removed['id'])}",
        "/search?q=f1",
        "/search?by=phrase&q=alert",
        "/sample",
    ):
        _open(browser, app, path)
        # ids and texts from the inputs are shown as text, never run as markup
        assert _js(browser, "return document.querySelectorAll('main script, main b').length") == 0
    _open(browser, app, "/")
    assert _js(browser, "return document.querySelectorAll('img.plot').length") == 3


def test_paging_changes_the_rows(browser, app, run):
    groups = _groups(run[2])
    by_size = sorted(groups, key=lambda c: (-len(groups[c]), c))
    _open(browser, app, "/clusters?order=size&limit=3")
    assert _shown_clusters(browser) == by_size[:3]
    click_and_wait(browser, browser.find_element("id", "next"))
    assert _shown_clusters(browser) == by_size[3:6]
    click_and_wait(browser, browser.find_element("id", "prev"))
    assert _shown_clusters(browser) == by_size[:3]


def test_the_similarity_filter_changes_the_rows(browser, app, run):
    groups = _groups(run[2])
    _open(browser, app, "/clusters?limit=100")
    everything = sorted(_shown_clusters(browser))
    assert everything == sorted(groups)
    browser.find_element("name", "low").send_keys("0.9")
    browser.find_element("name", "high").send_keys("1")
    click_and_wait(browser, browser.find_element("id", "apply"))
    expected = sorted(c for c, m in groups.items() if 0.9 <= _lowest(m) <= 1.0)
    assert sorted(_shown_clusters(browser)) == expected
    assert expected != everything
    assert int(browser.find_element("id", "total").get_attribute("data-total")) == len(expected)


def test_the_pair_page_marks_the_differing_words(browser, app, run):
    _, docs, rows = run
    # a removed member with edits (not an exact copy) beside its kept document
    pair = next(
        r
        for r in rows
        if not r["keep"] and r["duplicate_of"] and docs[r["id"]] != docs[r["duplicate_of"]]
    )
    kept, removed = docs[pair["duplicate_of"]].split(), docs[pair["id"]].split()
    a, b = (
        urllib.parse.quote(pair["duplicate_of"], safe=""),
        urllib.parse.quote(pair["id"], safe=""),
    )
    _open(browser, app, f"/pair?a={a}&b={b}")
    marked_right = " ".join(
        _js(
            browser,
            "return [...document.querySelectorAll('[data-side=\"2\"] ins')].map(e => e.textContent)",
        )
    ).split()
    marked_left = " ".join(
        _js(
            browser,
            "return [...document.querySelectorAll('[data-side=\"1\"] del')].map(e => e.textContent)",
        )
    ).split()
    # the words are replaced one for one at the same places: those are the differences
    only_right = [w for w, k in zip(removed, kept, strict=True) if w != k]
    only_left = [k for w, k in zip(removed, kept, strict=True) if w != k]
    assert sorted(marked_right) == sorted(only_right)
    assert sorted(marked_left) == sorted(only_left)
    assert int(browser.find_element("id", "changed").get_attribute("data-changed")) == 2 * len(
        only_right
    )


def test_a_click_on_keep_records_a_decision(browser, app, run):
    run_dir, _, rows = run
    removed = next(r for r in rows if not r["keep"])
    _open(browser, app, "/documents/" + urllib.parse.quote(removed["id"], safe=""))
    assert (
        browser.find_element("css selector", "#document [data-decision]").get_attribute(
            "data-decision"
        )
        == ""
    )
    click_and_wait(
        browser, browser.find_element("css selector", "#document button[data-decide='keep']")
    )
    # back on the document's page, which shows the decision
    assert (
        browser.find_element("css selector", "#document [data-decision]").get_attribute(
            "data-decision"
        )
        == "keep"
    )
    last = json.loads((run_dir / "decisions.jsonl").read_text().splitlines()[-1])
    assert (last["id"], last["decision"]) == (removed["id"], "keep")

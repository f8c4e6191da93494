"""Candidates that grow linearly with the documents, bounded report excerpts, and
damaged candidate tables refused.

Dense clusters (near-copies whose sketches all differ) make buckets of any size;
the candidates keep their members and sketches instead of their pairs. The
decision from such a table is checked against the same decision from every pair
(the pair-only table), against the sequential visit (tests/rep_model.py) and,
through the command, against fresh runs.
"""

from __future__ import annotations

import io
import json
import os
import random
import re
import shutil
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from rep_model import visit
from velmora_dedup import band_keys, report, sketch_texts
from velmora_dedup.cli import main
from velmora_dedup.decide.candidates import (
    LARGE_BUCKET,
    bounded_candidates,
    copy_heads,
)
from velmora_dedup.decide.pipeline import cluster_labels
from velmora_dedup.decide.representatives import keep_ranks
from velmora_dedup.io import jsonl_lines as jsonl_io
from velmora_dedup.passes.retune import LargeBuckets, SavedRun, decide, removed_curve

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench")
sys.path.insert(0, os.path.abspath(BENCH))
from dense_cluster import dense_documents  # noqa: E402


def _families(seed: int, families: int, size: int, words: int, changes: int) -> list[str]:
    """Families of near-copies of one page each, some exact copies among them."""
    rng = random.Random(seed)
    texts = []
    for f in range(families):
        page = [f"f{f}w{rng.randrange(400)}" for _ in range(words)]
        for d in range(rng.randrange(1, size + 1)):
            text = list(page)
            for c in range(rng.randrange(changes + 1)):
                text[rng.randrange(words)] = f"f{f}d{d}c{c}"
            texts.append(" ".join(text))
            if rng.random() < 0.15:
                texts.append(texts[-1])
    rng.shuffle(texts)
    return texts


def _saved(n, found, sketches, floor, rule, values, large: bool) -> SavedRun:
    summary = {"candidates_floor": floor, "keep_rule": rule, "cluster_mode": "representative"}
    clusters = pa.table({"id": [str(i) for i in range(n)]})
    missing = np.isnan(values) if rule == "field" else None
    score = np.nan_to_num(values) if rule == "field" else None
    buckets = None
    if large:
        docs = np.unique(found.member)
        buckets = LargeBuckets(found.bucket, found.member, docs, sketches[docs])
    exact = np.zeros(len(found.a), dtype=bool)
    return SavedRun(
        "mem",
        summary,
        clusters,
        found.a,
        found.b,
        found.similarity,
        exact,
        missing,
        score,
        large=buckets,
    )


@pytest.mark.parametrize(
    ("seed", "families", "size", "words", "changes", "large", "rule"),
    [
        (1, 3, 120, 40, 3, 8, "first"),  # a few dense families, every bucket large
        (2, 12, 30, 30, 4, 6, "field"),  # large and small buckets side by side
        (3, 30, 8, 25, 6, 4, "first"),  # mostly small buckets, some over the bound
        (4, 2, 90, 50, 1, 10, "field"),  # near-copies of one change: high similarities
    ],
)
def test_decision_from_large_buckets_equals_every_pair_and_the_visit(
    seed, families, size, words, changes, large, rule
):
    texts = _families(seed, families, size, words, changes)
    n = len(texts)
    sketches, _ = sketch_texts(texts, num_perm=64, seed=5, ngram=2)
    keys = band_keys(sketches, 16).T.copy()

    def similarity(x, y):
        return (sketches[x] == sketches[y]).mean(axis=1)

    whole = np.array([hash(row.tobytes()) for row in sketches]).astype(np.uint64)
    head = copy_heads(whole, lambda x, y: similarity(x, y) == 1.0)
    floor = 0.3
    every = bounded_candidates(keys, head, similarity, floor, large=None)
    bounded = bounded_candidates(keys, head, similarity, floor, large=large)
    assert len(bounded.bucket), "the fixture has no bucket over the bound"
    # every pair of heads of a large bucket is left to the members, none kept twice
    assert len(bounded.a) < len(every.a)
    bound = keys.shape[0] * (large // 2 + 1) * n
    assert len(bounded.a) + len(bounded.member) <= bound
    rng = np.random.default_rng(seed)
    values = rng.choice([1.0, 2.0, np.nan, -3.0], size=n)
    rank = keep_ranks(n, rule, values=values)
    old = _saved(n, every, sketches, floor, rule, values, large=False)
    new = _saved(n, bounded, sketches, floor, rule, values, large=True)
    sim = (sketches[:, None, :] == sketches[None, :, :]).mean(axis=2)
    thresholds = (0.3, 0.5, 0.7, 0.85, 0.95, 1.0)
    for mode in ("representative", "connected"):
        np.testing.assert_array_equal(
            removed_curve(new, np.array(thresholds), mode),
            removed_curve(old, np.array(thresholds), mode),
        )
    for t in thresholds:
        got, want = decide(new, t), decide(old, t)
        dup, best = visit(keys.astype(np.uint64), n, rank, sim, t, False)
        np.testing.assert_array_equal(got.duplicate_of, dup)
        np.testing.assert_array_equal(got.similarity, best)
        for x, y in zip(got.pairs, want.pairs, strict=True):
            np.testing.assert_array_equal(x, y)
        got, want = decide(new, t, "connected"), decide(old, t, "connected")
        np.testing.assert_array_equal(got.cluster, want.cluster)
        np.testing.assert_array_equal(got.similarity, want.similarity)
        # the components of every alike pair sharing a bucket
        shared = np.zeros((n, n), dtype=bool)
        for j in range(keys.shape[0]):
            shared |= keys[j][:, None] == keys[j][None, :]
        x, y = np.nonzero(np.triu(shared & (sim >= t), 1))
        labels = cluster_labels(n, x, y)
        first = {}
        for i in np.argsort(rank).tolist():
            first.setdefault(int(labels[i]), i)
        np.testing.assert_array_equal(got.cluster, [first[int(lab)] for lab in labels])


# ---- through the command ---------------------------------------------------------

DENSE = 1200  # pairs of every near-copy would be quadratic: over the linear bound below
BANDS = 16


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    root = tmp_path_factory.mktemp("dense")
    path = root / "dense.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(dense_documents(DENSE, words=60, changes=2, seed=3)):
            f.write(json.dumps({"id": f"d{i}", "text": text}) + "\n")
    base = str(root / "base")
    assert main([str(path), "--bands", str(BANDS), "--output-dir", base, "--quiet"]) == 0
    return str(path), base


def _clusters(d):
    return pq.read_table(os.path.join(d, "clusters.parquet")).to_pandas()


def _pairs(d):
    p = pq.read_table(os.path.join(d, "pairs.parquet")).to_pandas()
    return p.sort_values(["id_a", "id_b"]).reset_index(drop=True)


def test_dense_candidates_grow_linearly(dense):
    _, base = dense
    pairs = pq.read_table(os.path.join(base, "candidates.parquet"))
    members = pq.read_table(os.path.join(base, "candidate_buckets.parquet"))
    # each document once in the members; a small bucket gives at most LARGE_BUCKET / 2
    # pairs per member and band
    assert members.num_rows <= DENSE
    assert pairs.num_rows + members.num_rows <= BANDS * (LARGE_BUCKET // 2 + 1) * DENSE
    assert pairs.num_rows < DENSE * (DENSE - 1) // 2 // 10
    assert set(members["document"].to_pylist()) <= set(range(DENSE))


@pytest.mark.parametrize("mode", ["representative", "connected"])
def test_dense_retune_equals_fresh_runs(dense, tmp_path, mode):
    path, _ = dense
    base = str(tmp_path / "base")
    assert (
        main([path, "--bands", str(BANDS), "--cluster", mode, "--output-dir", base, "--quiet"]) == 0
    )
    for t in ("0.65", "0.8", "0.9"):
        full, again = str(tmp_path / f"f{t}"), str(tmp_path / f"r{t}")
        argv = [path, "--threshold", t, "--bands", str(BANDS), "--cluster", mode]
        assert main([*argv, "--output-dir", full, "--quiet"]) == 0
        assert main(["retune", base, "--threshold", t, "--output-dir", again, "--quiet"]) == 0
        fc, rc = _clusters(full), _clusters(again)
        for column in ("id", "cluster", "keep", "duplicate_of"):
            assert fc[column].equals(rc[column]), (t, column)
        known = fc.similarity.notna()
        np.testing.assert_array_equal(fc.similarity[known], rc.similarity[known])
        if mode == "representative":
            assert _pairs(full).equals(_pairs(again))


def test_dense_run_memory_stays_near_a_run_without_outputs(tmp_path):
    # enough near-copies that their pairs alone would take several times a run's memory
    path = str(tmp_path / "dense.jsonl")
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(dense_documents(4000, words=60, changes=2, seed=5)):
            f.write(json.dumps({"id": f"d{i}", "text": text}) + "\n")
    script = (
        "import resource, sys\n"
        "from velmora_dedup.cli import main\n"
        "code = main(sys.argv[1:] + ['--quiet'])\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
        "sys.exit(code)\n"
    )

    def peak(*extra):
        done = subprocess.run(
            [sys.executable, "-c", script, path, "--bands", str(BANDS), *extra],
            capture_output=True,
            text=True,
            check=True,
        )
        return int(done.stdout.split()[-1])

    # a generous margin: pairs of every near-copy took over ten times the memory
    assert peak("--output-dir", str(tmp_path / "out")) < 3 * peak()


# ---- report excerpts --------------------------------------------------------------


class _Counting(io.BytesIO):
    """A file that remembers the largest read asked of it."""

    largest = 0

    def read(self, size=-1):
        data = super().read(size)
        type(self).largest = max(type(self).largest, len(data))
        return data


def test_records_are_read_as_bounded_prefixes():
    long_line = b'{"text": "' + b"x" * (5 * report.READ_BLOCK) + b'"}'
    lines = [b'{"text": "short one"}', long_line, b'{"text": "caf\\u00e9 ' + b"y" * 100 + b'"}']
    f = _Counting(b"\n".join(lines) + b"\n")
    _Counting.largest = 0
    got = report._record_prefixes(f, {2, 3}, 64)
    assert _Counting.largest <= report.READ_BLOCK
    assert got[2] == (long_line[:64], False)
    assert got[3] == (lines[2][:64], False)
    f = _Counting(b"\n".join(lines))  # the last line without a newline
    got = report._record_prefixes(f, {1, 3}, 1000)
    assert got == {1: (lines[0], True), 3: (lines[2], True)}
    # a record cut short gives the start of its text, escapes decoded
    assert report._record_text(lines[2][:25], False, "text") == "café " + "y" * 5
    assert report._record_text(b'{"id": "a\\"text\\"", "text": "ab\\u00', False, "text") == "ab"


@pytest.fixture
def huge_run(tmp_path):
    """A run whose sample documents hold one huge token each, after a huge line."""
    rng = random.Random(4)
    words = [f"w{rng.randrange(10**6)}" for _ in range(40)]
    token = "t" * (2 * report.READ_BLOCK)
    path = tmp_path / "huge.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        # a line the run cannot judge, before every sampled document
        f.write(json.dumps({"text": 7, "pad": "p" * (3 * report.READ_BLOCK)}) + "\n")
        for i in range(4):
            text = list(words)
            text[i] = f"change{i}"
            f.write(json.dumps({"id": f"h{i}", "text": " ".join(text) + " " + token}) + "\n")
    out = str(tmp_path / "run")
    assert main([str(path), "--output-dir", out, "--quiet"]) == 0
    return out


def test_report_excerpts_are_bounded(huge_run, monkeypatch):
    largest = []
    real_open = open

    def counting_open(path, mode="r", *args, **kwargs):
        f = real_open(path, mode, *args, **kwargs)
        if "b" in mode and str(path).endswith(".jsonl"):
            read = f.read

            def bounded(size=-1):
                data = read(size)
                largest.append(len(data))
                return data

            f.read = bounded
        return f

    # the excerpts open JSON Lines through the readers' opener
    monkeypatch.setattr(jsonl_io, "open", counting_open, raising=False)
    limits = report.ReportLimits()
    page = report.render(report.load_tables(huge_run), limits)
    assert largest and max(largest) <= report.READ_BLOCK
    docs = re.findall(r'<div class="doc">(.*?)</div>', page, re.S)
    assert docs, "no sample was shown"
    for d in docs:
        text = re.sub(r"</?(?:del|ins)>", "", d)
        # escaping at most six characters for one, and the markers
        assert len(text) <= 6 * limits.excerpt_chars + 10
    assert "t" * (limits.token_chars + 1) not in page
    assert "t" * limits.token_chars + "…" in page


# ---- damaged tables -------------------------------------------------------------


def _spoil(column, make):
    def spoil(d):
        path = os.path.join(d, "candidates.parquet")
        table = pq.read_table(path)
        meta = table.schema.metadata
        table = make(table, column).replace_schema_metadata(meta)
        pq.write_table(table, path)

    return spoil


def _set(value, type_=None):
    def make(table, column):
        values = table[column].to_pylist()
        values[0] = value
        i = table.column_names.index(column)
        return table.set_column(i, column, pa.array(values, type_ or table[column].type))

    return make


def _drop(table, column):
    return table.drop_columns([column])


def _as_text(table, column):
    i = table.column_names.index(column)
    return table.set_column(i, column, pa.array([str(v) for v in table[column].to_pylist()]))


def _twice(table, column):
    return pa.concat_tables([table, table.slice(0, 1)])


def _spoil_buckets(make):
    def spoil(d):
        path = os.path.join(d, "candidate_buckets.parquet")
        table = pq.read_table(path)
        meta = table.schema.metadata
        pq.write_table(make(table).replace_schema_metadata(meta), path)

    return spoil


def _short_sketch(table):
    sketches = table["sketch"].to_pylist()
    sketches[0] = sketches[0][:-1]
    i = table.column_names.index("sketch")
    return table.set_column(i, "sketch", pa.array(sketches, table["sketch"].type))


def _null_too_short(d):
    path = os.path.join(d, "clusters.parquet")
    table = pq.read_table(path)
    i = table.column_names.index("too_short")
    values = table["too_short"].to_pylist()
    values[0] = None
    pq.write_table(table.set_column(i, "too_short", pa.array(values, pa.bool_())), path)


DAMAGED = [
    ("missing similarity", _spoil("similarity", _drop), "column similarity is missing"),
    ("missing exact", _spoil("exact", _drop), "column exact is missing"),
    ("similarity 5", _spoil("similarity", _set(5.0)), "similarity 5 is outside [0, 1]"),
    ("similarity -1", _spoil("similarity", _set(-1.0)), "similarity -1 is outside [0, 1]"),
    ("similarity NaN", _spoil("similarity", _set(float("nan"))), "are NaN"),
    ("similarity as text", _spoil("similarity", _as_text), "column similarity is string"),
    ("null similarity", _spoil("similarity", _set(None)), "column similarity holds 1 nulls"),
    ("null exact", _spoil("exact", _set(None)), "column exact holds 1 nulls"),
    ("pair out of range", _spoil("b", _set(10**9)), "is not two documents a < b"),
    ("duplicated row", _spoil("a", _twice), "is listed twice"),
    ("short sketch", _spoil_buckets(_short_sketch), "a sketch does not hold 128 values"),
    (
        "missing buckets",
        _spoil_buckets(lambda t: t.drop_columns(["buckets"])),
        "column buckets is missing",
    ),
    ("null too_short", _null_too_short, "column too_short holds 1 nulls"),
]


@pytest.fixture(scope="module")
def small_run(tmp_path_factory):
    root = tmp_path_factory.mktemp("small")
    path = root / "s.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(dense_documents(LARGE_BUCKET + 40, words=150, changes=1, seed=9)):
            f.write(json.dumps({"id": f"s{i}", "text": text}) + "\n")
        for i, text in enumerate(dense_documents(6, words=40, changes=3, seed=10)):
            f.write(json.dumps({"id": f"o{i}", "text": text}) + "\n")
    base = root / "base"
    assert main([str(path), "--output-dir", str(base), "--quiet"]) == 0
    assert pq.read_table(os.path.join(base, "candidates.parquet")).num_rows > 0
    assert pq.read_table(os.path.join(base, "candidate_buckets.parquet")).num_rows > 0
    return base


# the report reads the pairs and the clusters, not the large buckets
CASES = [("retune", *d) for d in DAMAGED] + [
    ("report", *d) for d in DAMAGED if "sketch" not in d[0] and "buckets" not in d[0]
]


@pytest.mark.parametrize(
    ("command", "name", "spoil", "message"), CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES]
)
def test_damaged_tables_are_refused_in_one_line(
    small_run, tmp_path, capsys, command, name, spoil, message
):
    base = tmp_path / "base"
    shutil.copytree(small_run, base)
    spoil(str(base))
    if command == "retune":
        argv = ["retune", str(base), "--threshold", "0.8", "--output-dir", str(tmp_path / "n")]
    else:
        argv = ["report", str(base)]
    capsys.readouterr()
    assert main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("velmora-dedup: error: ") and message in err, err
    assert len(err.strip().splitlines()) == 1

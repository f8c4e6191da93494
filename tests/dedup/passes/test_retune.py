"""Candidates kept by a run, and ``velmora-dedup retune`` deciding again from them.

The decision from saved candidates is checked three ways: against the
sequential visit (tests/rep_model.py) on random bucket structures with groups
of identical sketches, against a full run at the same banding through the
command, and the saved table against every bucket-sharing pair computed by
brute force.
"""

from __future__ import annotations

import json
import os
import random
import shutil

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from candidate_graphs import sketch_groups
from rep_model import visit
from velmora_dedup import band_keys, sketch_texts
from velmora_dedup.cli import main
from velmora_dedup.decide.candidates import bucket_pair_codes, copy_heads, floor_candidates
from velmora_dedup.decide.pipeline import cluster_labels
from velmora_dedup.decide.representatives import bucket_rows, keep_ranks
from velmora_dedup.passes.retune import SavedRun, decide, removed_curve


def _saved(
    n: int, a, b, s, floor: float, rule: str, missing=None, score=None, exact=None
) -> SavedRun:
    summary = {"candidates_floor": floor, "keep_rule": rule, "cluster_mode": "representative"}
    clusters = pa.table({"id": [str(i) for i in range(n)]})
    exact = np.zeros(len(a), dtype=bool) if exact is None else exact
    return SavedRun("mem", summary, clusters, a, b, s, exact, missing, score)


@pytest.mark.parametrize(
    ("seed", "n_groups", "bands", "alphabet", "max_copies", "rule"),
    [
        (1, 10, 1, 2, 3, "first"),  # two big buckets
        (2, 30, 3, 6, 4, "first"),
        (3, 40, 4, 10, 2, "field"),
        (4, 25, 2, 3, 6, "field"),
        (5, 60, 6, 30, 1, "first"),  # no copies, mostly singletons
        (6, 8, 2, 2, 40, "first"),  # groups of many copies
    ],
)
def test_decision_from_candidates_equals_the_sequential_visit(
    seed, n_groups, bands, alphabet, max_copies, rule
):
    rng, group, keys, sim = sketch_groups(seed, n_groups, bands, alphabet, max_copies)
    n = len(group)
    values = rng.choice([1.0, 2.0, np.nan, -3.0], size=n)
    rank = keep_ranks(n, rule, values=values)
    floor = 0.55
    head = copy_heads(group.astype(np.uint64), lambda x, y: sim[x, y] == 1.0)
    a, b, s, _ = floor_candidates(keys, head, lambda x, y: sim[x, y], floor)
    missing = np.isnan(values) if rule == "field" else None
    score = np.nan_to_num(values) if rule == "field" else None
    run = _saved(n, a, b, s, floor, rule, missing, score)
    thresholds = (0.55, 0.6, 0.75, 0.85, 0.9, 1.0)
    for mode in ("representative", "connected"):
        # the counts alone, as the report draws them, against the whole decisions
        curve = removed_curve(run, np.array(thresholds), mode)
        assert curve.tolist() == [int((~decide(run, t, mode).keep).sum()) for t in thresholds]
    for threshold in thresholds:
        got = decide(run, threshold)
        dup, best = visit(keys, n, rank, sim, threshold, False)
        np.testing.assert_array_equal(got.duplicate_of, dup)
        np.testing.assert_array_equal(got.similarity, best)
        np.testing.assert_array_equal(got.keep, dup < 0)
        # the pairs a run reports: every kept document with each later alike candidate
        pa_, pb_, ps = got.pairs
        np.testing.assert_array_equal(ps, sim[pa_, pb_])
        for d, k in enumerate(dup.tolist()):
            if k >= 0:
                assert (min(k, d), max(k, d)) in set(zip(pa_.tolist(), pb_.tolist(), strict=True))
        # connected: the components of every alike pair sharing a bucket
        shared = np.zeros((n, n), dtype=bool)
        for j in range(bands):
            shared |= keys[j][:, None] == keys[j][None, :]
        x, y = np.nonzero(np.triu(shared & (sim >= threshold), 1))
        labels = cluster_labels(n, x, y)
        connected = decide(run, threshold, "connected")
        first = {}
        for i in np.argsort(rank).tolist():
            first.setdefault(int(labels[i]), i)
        np.testing.assert_array_equal(connected.cluster, [first[int(lab)] for lab in labels])


@pytest.mark.parametrize(("seed", "rule"), [(11, "first"), (12, "field"), (13, "first")])
def test_exact_copies_are_decided_at_their_own_place(seed, rule):
    # Some members of each group of identical sketches are exact copies, listed with
    # one member of their group as a run lists them. Every document, copy or not, is
    # decided as the sequential visit decides it: a copy at its own place in keep
    # order, not with its survivor's answer.
    rng, group, keys, sim = sketch_groups(seed, 12, 2, 3, 5)
    n = len(group)
    values = rng.choice([1.0, 2.0, np.nan], size=n)
    rank = keep_ranks(n, rule, values=values)
    missing = np.isnan(values) if rule == "field" else None
    score = np.nan_to_num(values) if rule == "field" else None
    copy_of = np.full(n, -1)
    for g in np.unique(group):
        members = np.flatnonzero(group == g)
        for m in members[1:]:
            if rng.random() < 0.6:
                copy_of[m] = members[0]
    sketched = np.flatnonzero(copy_of < 0)
    head = copy_heads(group[sketched].astype(np.uint64), lambda x, y: sim[x, y] == 1.0)
    sub = lambda x, y: sim[sketched[x], sketched[y]]  # noqa: E731
    a, b, s, _ = floor_candidates(keys[:, sketched], head, sub, 0.55)
    a, b = sketched[a], sketched[b]
    copies = np.flatnonzero(copy_of >= 0)
    exact = np.r_[np.zeros(len(a), bool), np.ones(len(copies), bool)]
    a = np.r_[a, np.minimum(copy_of[copies], copies)]
    b, s = np.r_[b, np.maximum(copy_of[copies], copies)], np.r_[s, np.ones(len(copies))]
    run = _saved(n, a, b, s, 0.55, rule, missing, score, exact)
    for threshold in (0.6, 0.85, 1.0):
        got = decide(run, threshold)
        # the sequential visit over every document, copies included: a copy has its
        # group's similarities and band keys, and is decided at its own place
        want, want_s = visit(keys, n, rank, sim, threshold, False)
        np.testing.assert_array_equal(got.duplicate_of, want)
        np.testing.assert_array_equal(got.similarity, want_s)
        assert removed_curve(run, np.array([threshold])).tolist() == [int((want >= 0).sum())]


@pytest.mark.parametrize(("sizes", "bands"), [([2, 3, 70, 1, 5], 1), ([200], 2), ([4] * 50, 3)])
def test_bucket_pairs_are_every_shared_pair_once(sizes, bands):
    # buckets past the small-bucket size are expanded apart from the others
    rng = np.random.default_rng(len(sizes))
    n = sum(sizes)
    keys = np.empty((bands, n), dtype=np.uint64)
    for j in range(bands):
        keys[j] = rng.permutation(np.repeat(np.arange(len(sizes)), sizes)) + 1000 * j
    rows = bucket_rows(keys, n, np.arange(n))
    got = [
        (x, y)
        for a, b in bucket_pair_codes(keys, rows, np.ones(n, dtype=bool))
        for x, y in zip(a, b, strict=True)
    ]
    assert len(got) == len(set(got))
    want = {
        (x, y)
        for x in range(n)
        for y in range(x + 1, n)
        if any(keys[j, x] == keys[j, y] for j in range(bands))
    }
    assert set(got) == want


# ---- through the command --------------------------------------------------------------


def _corpus(path, seed=7):
    """Families of near copies, some drifting into chains, with exact copies."""
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(3000)]
    docs = []
    for _ in range(60):
        base = [rng.choice(vocab) for _ in range(rng.randrange(30, 120))]
        for _ in range(rng.randrange(1, 7)):
            d = list(base)
            for _ in range(rng.randrange(0, 12)):
                d[rng.randrange(len(d))] = rng.choice(vocab)
            if rng.random() < 0.3:
                base = d
            docs.append(" ".join(d))
            if rng.random() < 0.2:
                docs.append(" ".join(d))
    docs.append("too short")
    rng.shuffle(docs)
    with open(path, "w", encoding="utf-8") as f:
        for d in docs:
            f.write(json.dumps({"text": d, "score": rng.random()}) + "\n")
    return docs


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("retune") / "c.jsonl"
    _corpus(path)
    return str(path)


def _text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def _json(path):
    return json.loads(_text(path))


def _write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def _run(*argv):
    assert main([*argv, "--quiet"]) == 0


def _tables(d):
    return (
        pq.read_table(os.path.join(d, "clusters.parquet")).to_pandas(),
        pq.read_table(os.path.join(d, "pairs.parquet")).to_pandas(),
        _json(os.path.join(d, "summary.json")),
    )


@pytest.mark.parametrize("keep", [[], ["--keep", "field", "--keep-field", "score"]])
@pytest.mark.parametrize("mode", ["representative", "connected"])
def test_retune_equals_a_full_run_at_the_same_banding(corpus, tmp_path, mode, keep):
    base = str(tmp_path / "base")
    _run(
        corpus,
        "--threshold",
        "0.6",
        "--bands",
        "16",
        "--cluster",
        mode,
        "--output-dir",
        base,
        *keep,
    )
    for threshold in ("0.6", "0.75", "0.9"):
        full, again = str(tmp_path / f"full{threshold}"), str(tmp_path / f"re{threshold}")
        _run(
            corpus,
            "--threshold",
            threshold,
            "--bands",
            "16",
            "--cluster",
            mode,
            "--output-dir",
            full,
            *keep,
        )
        _run(
            "retune", base, "--threshold", threshold, "--output-dir", again, "--write-deduplicated"
        )
        (fc, fp, fs), (rc, rp, rs) = _tables(full), _tables(again)
        for column in ("id", "cluster", "keep", "duplicate_of", "too_short"):
            assert fc[column].equals(rc[column]), column
        for key in (
            "documents",
            "clusters",
            "documents_removed",
            "threshold",
            "cluster_mode",
            "keep_rule",
        ):
            assert fs[key] == rs[key], key
        known = fc.similarity.notna()
        np.testing.assert_array_equal(fc.similarity[known], rc.similarity[known])
        if mode == "representative":
            # pair for pair the run's comparisons that reached the threshold
            assert rc.similarity.isna().equals(fc.similarity.isna())
            order = ["id_a", "id_b"]
            assert (
                fp.sort_values(order)
                .reset_index(drop=True)
                .equals(rp.sort_values(order).reset_index(drop=True))
            )
        # the deduplicated copy: the kept lines of the input
        lines = _text(corpus).splitlines()
        kept = [line for line, k in zip(lines, fc.keep, strict=True) if k]
        assert _text(os.path.join(again, "deduplicated", "c.jsonl")).splitlines() == kept
        assert rs["retuned_from"]["threshold"] == 0.6


def test_candidates_are_every_bucket_pair_above_the_floor(corpus, tmp_path):
    out = str(tmp_path / "run")
    _run(corpus, "--bands", "16", "--output-dir", out)
    summary = _json(os.path.join(out, "summary.json"))
    assert summary["candidates_floor"] == pytest.approx(0.65)
    texts = [json.loads(line)["text"] for line in _text(corpus).splitlines()]
    sketches, _ = sketch_texts(texts, num_perm=128, seed=42)
    too_short = pq.read_table(os.path.join(out, "clusters.parquet"))["too_short"].to_numpy()
    keys = band_keys(sketches, 16)
    n = len(texts)
    want = set()
    for x in range(n):
        for y in range(x + 1, n):
            if too_short[x] or too_short[y] or not (keys[x] == keys[y]).any():
                continue
            s = float(np.mean(sketches[x] == sketches[y]))
            if s >= 0.65:
                want.add((x, y, s))
    table = pq.read_table(os.path.join(out, "candidates.parquet")).to_pandas()
    # copies are listed once, with the first of them: expand the groups
    copy = table.similarity == 1.0
    group = cluster_labels(n, table.a[copy].to_numpy(), table.b[copy].to_numpy())
    members = {}
    for i in range(n):
        members.setdefault(int(group[i]), []).append(i)
    got = set()
    for a, b, s in zip(table.a, table.b, table.similarity, strict=True):
        for x in members[int(group[a])]:
            for y in members[int(group[b])]:
                if x != y:
                    got.add((min(x, y), max(x, y), s))
    for g in members.values():
        got |= {(x, y, 1.0) for x in g for y in g if x < y}
    assert got == want
    ids = pq.read_table(os.path.join(out, "clusters.parquet"))["id"].to_pylist()
    assert table.id_a.tolist() == [ids[a] for a in table.a]


def _refusals():
    """(name, how the run directory is spoilt, extra arguments, what the message names)"""

    def remove(name):
        return lambda d: os.remove(os.path.join(d, name))

    def truncate(d):
        path = os.path.join(d, "candidates.parquet")
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) // 2)

    def edit(**changes):
        def spoil(d):
            path = os.path.join(d, "summary.json")
            s = _json(path)
            s.update(changes)
            _write_json(path, s)

        return spoil

    return [
        ("under the floor", None, ["--threshold", "0.5"], "under the floor", 2),
        ("interrupted run", remove("summary.json"), [], "summary.json is missing", 1),
        ("no candidates", remove("candidates.parquet"), [], "candidates.parquet is missing", 1),
        ("damaged candidates", truncate, [], "candidates.parquet is damaged", 1),
        ("another run's files", edit(run_id="0" * 32), [], "belongs to another run", 1),
        ("dask engine", edit(engine="dask"), [], "dask engine", 1),
        ("against a saved index", edit(saved_documents=5), [], "saved index", 1),
        ("older run", lambda d: _drop_key(d, "candidates_floor"), [], "lacks candidates_floor", 1),
        ("keep rule not saved", None, ["--keep", "longest"], "--keep longest needs", 2),
        ("documents missing", edit(documents=3), [], "counts 3 documents", 1),
    ]


def _drop_key(d, key):
    path = os.path.join(d, "summary.json")
    s = _json(path)
    del s[key]
    _write_json(path, s)


@pytest.mark.parametrize(
    ("name", "spoil", "extra", "message", "code"),
    _refusals(),
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_retune_refuses(corpus, tmp_path, capsys, name, spoil, extra, message, code):
    base = str(tmp_path / "base")
    _run(corpus, "--output-dir", base)
    if spoil is not None:
        spoil(base)
    argv = ["retune", base, "--output-dir", str(tmp_path / "new")]
    argv += extra if "--threshold" in extra else ["--threshold", "0.8", *extra]
    capsys.readouterr()
    if code == 2:
        # a --threshold or --keep the run cannot give is a usage error
        with pytest.raises(SystemExit) as stop:
            main(argv)
        assert stop.value.code == 2
        err = capsys.readouterr().err
        err = err[err.index("velmora-dedup retune: error: ") :]
        assert message in err, err
    else:
        assert main(argv) == 1
        err = capsys.readouterr().err
        assert err.startswith("velmora-dedup: error: ") and message in err, err
    assert len(err.strip().splitlines()) == 1
    assert not os.path.exists(tmp_path / "new" / "summary.json")


def test_retune_into_its_own_run_directory_is_refused(corpus, tmp_path, capsys):
    base = str(tmp_path / "base")
    _run(corpus, "--output-dir", base)
    before = _text(os.path.join(base, "summary.json"))
    assert main(["retune", base, "--threshold", "0.9", "--output-dir", base, "--quiet"]) == 1
    assert "another directory than RUN_DIR" in capsys.readouterr().err
    assert _text(os.path.join(base, "summary.json")) == before


def test_a_retuned_run_can_be_retuned(corpus, tmp_path):
    base, mid, last = (str(tmp_path / n) for n in ("base", "mid", "last"))
    _run(corpus, "--threshold", "0.6", "--bands", "16", "--output-dir", base)
    _run("retune", base, "--threshold", "0.9", "--output-dir", mid)
    _run("retune", mid, "--threshold", "0.7", "--output-dir", last)
    direct = str(tmp_path / "direct")
    _run("retune", base, "--threshold", "0.7", "--output-dir", direct)
    assert _tables(last)[0].equals(_tables(direct)[0])
    shutil.rmtree(mid)


@pytest.mark.parametrize("texts", [[], ["too short"], ["one document of enough words here"]])
def test_runs_without_pairs_keep_and_retune_no_candidates(tmp_path, texts):
    # no sketched document, or one: no bucket has two members
    path = tmp_path / "few.jsonl"
    path.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts))
    base, again = str(tmp_path / "base"), str(tmp_path / "again")
    if not texts:
        # no document at all is no run to retune: the read of nothing is refused
        assert main([str(path), "--min-words", "3", "--output-dir", base, "--quiet"]) == 1
        assert not os.path.exists(os.path.join(base, "summary.json"))
        return
    _run(str(path), "--min-words", "3", "--output-dir", base)
    assert pq.read_table(os.path.join(base, "candidates.parquet")).num_rows == 0
    _run("retune", base, "--threshold", "0.9", "--output-dir", again)
    clusters = pq.read_table(os.path.join(again, "clusters.parquet"))
    assert clusters["keep"].to_pylist() == [True] * len(texts)

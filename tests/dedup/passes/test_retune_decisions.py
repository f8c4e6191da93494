"""``velmora-dedup retune --decisions``: a reviewer's decisions through the command and the API.

The decision itself is checked against a model in tests/dedup/decide/test_fixed_points.py;
here, what the command makes of a decisions file: a round trip changes only what the
decision reaches, the summary counts it, the API gives the same answer, and a file that
is damaged or names ids of another run is refused before anything is written.
"""

from __future__ import annotations

import json
import os
import random

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

from union_find_model import UnionFind
from velmora_dedup import deduplicate
from velmora_dedup.cli import main
from velmora_dedup.io.decisions import append_decision

THRESHOLD = 0.7


def _texts(seed=3):
    """Families of near copies, some exact copies, and documents alike to nothing."""
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(2000)]
    docs = []
    for _ in range(25):
        base = [rng.choice(vocab) for _ in range(rng.randrange(40, 90))]
        for _ in range(rng.randrange(1, 5)):
            d = list(base)
            for _ in range(rng.randrange(0, 8)):
                d[rng.randrange(len(d))] = rng.choice(vocab)
            docs.append(" ".join(d))
            if rng.random() < 0.2:
                docs.append(" ".join(d))
    rng.shuffle(docs)
    return docs


TEXTS = _texts()


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """A run over the texts, with ids ``d0``, ``d1``, ... and its candidates kept."""
    root = tmp_path_factory.mktemp("decisions")
    path = root / "c.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(TEXTS):
            f.write(json.dumps({"id": f"d{i}", "text": text}) + "\n")
    out = str(root / "run")
    flags = ["--id-field", "id", "--threshold", str(THRESHOLD), "--bands", "32"]
    assert main([str(path), *flags, "--output-dir", out, "--quiet"]) == 0
    return out


def _clusters(d):
    return pq.read_table(os.path.join(d, "clusters.parquet")).to_pandas().set_index("id")


def _summary(d):
    with open(os.path.join(d, "summary.json"), encoding="utf-8") as f:
        return json.load(f)


def _retune(run, out, *extra):
    return main(["retune", run, "--output-dir", str(out), *extra, "--quiet"])


def _reach(run, start: str, mode: str) -> set[str]:
    """The documents one document's answer can reach: in representative mode
    those linked to it through candidate pairs at the threshold (the ones a visit
    decides after it may change in a cascade), in connected mode its component."""
    ids = _clusters(run).index.tolist()
    cand = pq.read_table(os.path.join(run, "candidates.parquet")).to_pandas()
    forest = UnionFind(len(ids))
    for a, b, s in zip(cand.a, cand.b, cand.similarity, strict=True):
        if s >= THRESHOLD:
            forest.union(int(a), int(b))
    root = forest.find(ids.index(start))
    return {i for n, i in enumerate(ids) if forest.find(n) == root}


@pytest.mark.parametrize("mode", ["representative", "connected"])
@pytest.mark.parametrize("verdict", ["keep", "remove"])
def test_a_decision_round_trip_changes_only_what_it_reaches(run, tmp_path, mode, verdict):
    plain = _clusters(run)
    rule = tmp_path / "rule"
    assert _retune(run, rule, "--threshold", str(THRESHOLD), "--cluster", mode) == 0
    before = _clusters(rule)
    # keep a removed document, or remove a kept one that is no candidate of any other
    if verdict == "keep":
        chosen = before.index[~before.keep][0]
    else:
        cand = pq.read_table(os.path.join(run, "candidates.parquet"))
        paired = set(cand["a"].to_pylist()) | set(cand["b"].to_pylist())
        chosen = next(i for n, i in enumerate(before.index) if n not in paired)
    decisions = tmp_path / "decisions.jsonl"
    append_decision(str(decisions), chosen, verdict, note="looked at it")
    out = tmp_path / "out"
    # the threshold is the run's own when only decisions are given
    assert _retune(run, out, "--decisions", str(decisions), "--cluster", mode) == 0
    after = _clusters(out)
    assert bool(after.keep[chosen]) == (verdict == "keep")
    changed = set(after.index[(after.keep != before.keep) | (after.cluster != before.cluster)])
    assert chosen in changed
    assert changed <= _reach(run, chosen, mode)
    summary = _summary(out)
    assert summary["threshold"] == _summary(run)["threshold"]
    assert summary["decisions"] == {
        "keep": int(verdict == "keep"),
        "remove": int(verdict == "remove"),
        "changed": int((after.keep != before.keep).sum()),
        "file": os.path.abspath(decisions),
    }
    assert summary["documents_removed"] == int((~after.keep).sum())
    assert summary["command"][-4:-2] == ["--decisions", str(decisions)]
    if verdict == "remove":
        # with no kept candidate: removed, for no partner
        assert pd.isna(after.duplicate_of[chosen]) and pd.isna(after.similarity[chosen])
        assert after.cluster[chosen] == after.index.get_loc(chosen)
    # the saved run is not the retuned one: its own answer is as it was
    assert _clusters(run).equals(plain)


def test_the_api_applies_decisions_as_the_command(run, tmp_path):
    first = deduplicate(list(TEXTS), threshold=THRESHOLD, bands=32)
    plain = first.retune(THRESHOLD)
    removed = np.flatnonzero(~plain.keep)[:2].tolist()
    kept = np.flatnonzero(plain.keep)[:1].tolist()
    verdicts = {str(i): "keep" for i in removed} | {str(i): "remove" for i in kept}
    got = first.retune(decisions=verdicts)
    # the same decisions, by the run's ids, through the command
    path = tmp_path / "decisions.jsonl"
    for i, verdict in verdicts.items():
        append_decision(str(path), f"d{i}", verdict)
    out = tmp_path / "out"
    assert _retune(run, out, "--decisions", str(path)) == 0
    want = _clusters(out)
    np.testing.assert_array_equal(got.keep, want.keep.to_numpy())
    dup = [f"d{i}" if i >= 0 else None for i in got.duplicate_of.tolist()]
    assert dup == pq.read_table(out / "clusters.parquet")["duplicate_of"].to_pylist()
    assert got.summary["decisions"] == {
        "keep": 2,
        "remove": 1,
        "changed": int((got.keep != plain.keep).sum()),
        "file": None,
    }
    # from a file, as from the mapping
    own = tmp_path / "own.jsonl"
    for i, verdict in verdicts.items():
        append_decision(str(own), i, verdict)
    assert first.retune(THRESHOLD, decisions=own) == got
    assert "decisions" not in first.retune(THRESHOLD).summary


def _damaged(path):
    append_decision(path, "d0", "keep")
    with open(path, "a", encoding="utf-8") as f:
        f.write('{"id": "d1", "decision": "maybe", "time": "t"}\n')
    append_decision(path, "d2", "remove")


def _unknown(path):
    append_decision(path, "d0", "keep")
    for i in range(5):
        append_decision(path, f"elsewhere{i}", "remove")


@pytest.mark.parametrize(
    ("name", "write", "message"),
    [
        ("damaged line", _damaged, "decisions.jsonl:2: not a decision"),
        ("ids of another run", _unknown, "5 id(s) this run does not have ('elsewhere0'"),
        ("no such file", None, "no such decisions file"),
    ],
)
def test_a_bad_decisions_file_is_refused(run, tmp_path, capsys, name, write, message):
    path = str(tmp_path / "decisions.jsonl")
    if write is not None:
        write(path)
    capsys.readouterr()
    assert _retune(run, tmp_path / "out", "--decisions", path) == 1
    err = capsys.readouterr().err
    assert err.startswith("velmora-dedup: error: ") and message in err, err
    assert not os.path.exists(tmp_path / "out" / "summary.json")


def test_threshold_or_decisions_is_required(run, tmp_path, capsys):
    with pytest.raises(SystemExit) as stop:
        _retune(run, tmp_path / "out")
    assert stop.value.code == 2
    assert "--threshold is required" in capsys.readouterr().err


def _variants(n=300, seed=5):
    """Loose variants of one text: with two rows a band, buckets of far more than a
    large bucket's heads, kept as their members."""
    rng = random.Random(seed)
    vocab = [f"v{i}" for i in range(400)]
    base = [rng.choice(vocab) for _ in range(60)]
    docs = []
    for _ in range(n):
        d = list(base)
        for _ in range(rng.randrange(1, 8)):
            d[rng.randrange(len(d))] = rng.choice(vocab)
        docs.append(" ".join(d))
    return docs


@pytest.mark.parametrize("mode", ["representative", "connected"])
def test_decisions_over_large_buckets(tmp_path, mode):
    path = tmp_path / "v.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(_variants()):
            f.write(json.dumps({"id": f"v{i}", "text": text}) + "\n")
    run = str(tmp_path / "run")
    flags = ["--id-field", "id", "--threshold", "0.75", "--bands", "64", "--cluster", mode]
    assert main([str(path), *flags, "--output-dir", run, "--quiet"]) == 0
    assert _summary(run)["candidates_large_buckets"] > 0
    plain = tmp_path / "plain"
    assert _retune(run, plain, "--threshold", "0.75") == 0
    # no decision: the document by document visit gives the vectorised answer, pairs and all
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    same = tmp_path / "same"
    assert _retune(run, same, "--decisions", str(empty)) == 0
    for name in ("clusters.parquet", "pairs.parquet"):
        assert pq.read_table(same / name).equals(pq.read_table(plain / name)), name
    assert _summary(same)["decisions"]["changed"] == 0
    before = _clusters(plain)
    chosen_keep = before.index[~before.keep][:3].tolist()
    chosen_remove = before.index[before.keep][:1].tolist()
    decisions = tmp_path / "decisions.jsonl"
    for i in chosen_keep:
        append_decision(str(decisions), i, "keep")
    for i in chosen_remove:
        append_decision(str(decisions), i, "remove")
    out = tmp_path / "out"
    assert _retune(run, out, "--decisions", str(decisions)) == 0
    after = _clusters(out)
    assert after.keep[chosen_keep].all() and not after.keep[chosen_remove].any()
    # every removed document names a kept one, each free document at the threshold
    removed = after[~after.keep & after.duplicate_of.notna()]
    assert after.keep[removed.duplicate_of].all()
    free = ~removed.index.isin(chosen_remove)
    assert (removed.similarity[free] >= 0.75).all() or mode == "connected"
    assert _summary(out)["decisions"]["changed"] == int((after.keep != before.keep).sum())

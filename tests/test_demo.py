"""The near-duplicate demo: candidates, confirmation and whole runs on files.

The demo is a script in examples/; pytest puts that directory on the import path
(pythonpath in pyproject.toml). The stages it imports from velmora_dedup are
tested in test_banding.py, test_cluster.py and test_text.py.
"""

import importlib
import itertools
import logging
import os
import random
import sys
from pathlib import Path

import pytest

import dedup_demo as demo
from velmora_dedup.text import shingles

# ---- candidates from the index ---------------------------------------------------


def test_candidate_pairs_are_each_pair_once_and_only_sharing_pairs():
    np = pytest.importorskip("numpy")
    import Velmora

    rng = np.random.default_rng(5)
    sketches = rng.integers(0, 2**64, size=(30, 16), dtype=np.uint64)
    sketches[7] = sketches[3]
    sketches[12, :4] = sketches[3, :4]  # shares only band 0 with rows 3 and 7
    sketches[20, 12:] = sketches[25, 12:]  # shares only band 3
    index = Velmora.LSH(16, 4)
    index.insert(sketches)

    got = {tuple(p) for p in demo.candidate_pairs(index, sketches).tolist()}
    bands = [[tuple(row[b * 4 : (b + 1) * 4]) for b in range(4)] for row in sketches.tolist()]
    expected = {
        (i, j)
        for i, j in itertools.combinations(range(30), 2)
        if any(x == y for x, y in zip(bands[i], bands[j], strict=True))
    }
    assert got == expected == {(3, 7), (3, 12), (7, 12), (20, 25)}


def test_confirm_keeps_pairs_at_or_above_the_threshold():
    np = pytest.importorskip("numpy")
    base = np.arange(10, dtype=np.uint64)
    rows = [base]
    for agree in (7, 8, 9, 10):  # rows 1..4 agree with row 0 in that many positions
        row = base.copy()
        row[agree:] += np.uint64(100)
        rows.append(row)
    sketches = np.stack(rows)
    pairs = np.array([[0, k] for k in range(1, 5)])
    confirmed = demo.confirm_pairs(sketches, pairs, 0.8)
    assert [(i, j) for i, j, _ in confirmed] == [(0, 2), (0, 3), (0, 4)]
    assert [s for _, _, s in confirmed] == [0.8, 0.9, 1.0]


# ---- a whole run on files ------------------------------------------------------


def jaccard(a, b):
    a, b = set(a), set(b)
    return len(a & b) / len(a | b)


@pytest.fixture
def corpus(tmp_path):
    rng = random.Random(7)
    vocabulary = [f"w{k}" for k in range(5000)]
    base = [rng.choice(vocabulary) for _ in range(300)]

    def variant(position):
        words = list(base)
        words[position] = "changed"
        return " ".join(words)

    (tmp_path / "sub" / "deeper").mkdir(parents=True)
    texts = {
        "original.txt": " ".join(base),
        "sub/copy_a.txt": variant(40).upper(),  # case is normalised away
        "sub/copy_b.txt": variant(150).replace(" ", ",  "),  # and punctuation
        "sub/deeper/copy_c.txt": variant(260),
        "unrelated.txt": " ".join(rng.choice(vocabulary) for _ in range(300)),
    }
    for name, text in texts.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    (tmp_path / "image.bin").write_bytes(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR")
    (tmp_path / "latin1.txt").write_bytes("caf\xe9 cr\xe8me".encode("latin-1"))
    (tmp_path / "dangling").symlink_to(tmp_path / "does-not-exist")
    (tmp_path / "empty.txt").write_text(" ... \n")
    os.mkfifo(tmp_path / "pipe")  # reading it would block forever
    # A name that is not UTF-8 must still print; its content is one more stranger.
    with open(os.path.join(os.fsencode(tmp_path), b"caf\xe9.txt"), "w") as f:
        f.write(" ".join(rng.choice(vocabulary) for _ in range(50)))
    return tmp_path, texts


def test_whole_run_finds_the_near_duplicates_and_skips_bad_files(corpus, caplog, capsys):
    root, texts = corpus
    shingled = {name: shingles(t, 5) for name, t in texts.items()}
    copies = ["original.txt", "sub/copy_a.txt", "sub/copy_b.txt", "sub/deeper/copy_c.txt"]
    # Ground truth from exact Jaccard: copies are far above 0.8, the stranger far below.
    assert all(
        jaccard(shingled[a], shingled[b]) > 0.9 for a, b in itertools.combinations(copies, 2)
    )
    assert all(jaccard(shingled[a], shingled["unrelated.txt"]) < 0.1 for a in copies)

    with caplog.at_level(logging.WARNING, logger="dedup_demo"):
        assert demo.main([str(root), "--ngram", "5", "--top", "3"]) == 0
    out = capsys.readouterr().out

    warned = {
        Path(r.getMessage().split(": ")[0].removeprefix("skipping ")).name for r in caplog.records
    }
    assert warned == {"image.bin", "latin1.txt", "dangling", "empty.txt", "pipe"}
    assert "6 documents of 11 files (5 skipped)" in out
    assert "1 clusters holding 4 documents" in out
    cluster_block = out.split("#1:")[1].split("stage")[0]
    assert sorted(
        line.strip() for line in cluster_block.splitlines()[1:] if line.strip()
    ) == sorted(copies)
    for stage_name in ["read + shingle", "sketch", "index", "candidates", "confirm", "cluster"]:
        assert stage_name in out.split("stage")[-1]


def test_find_near_duplicates_confirms_with_the_estimate(corpus):
    root, _ = corpus
    result = demo.find_near_duplicates(demo.collect_files(root), threshold=0.8, size=64, ngram=3)
    names = [d.path.name for d in result.documents]
    assert len(names) == 6
    assert [sorted(names[i] for i in c) for c in result.clusters] == [
        ["copy_a.txt", "copy_b.txt", "copy_c.txt", "original.txt"]
    ]
    # Every linked pair has all 6 combinations among the four copies, and estimates >= 0.8.
    assert len(result.confirmed) == 6
    assert all(s >= 0.8 for _, _, s in result.confirmed)
    assert result.choice.bands * result.choice.rows == 64


@pytest.mark.parametrize(
    "how",
    [
        pytest.param(
            "chmod", marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
        ),
        "refused read",
    ],
)
def test_unreadable_file_is_skipped_with_a_warning(tmp_path, caplog, monkeypatch, how):
    locked = tmp_path / "locked.txt"
    locked.write_text("secret words here")
    if how == "chmod":
        locked.chmod(0)
    else:

        def refuse(self):
            raise PermissionError(13, "Permission denied", str(self))

        monkeypatch.setattr(Path, "read_bytes", refuse)
    try:
        with caplog.at_level(logging.WARNING, logger="dedup_demo"):
            result = demo.find_near_duplicates([locked])
    finally:
        locked.chmod(0o600)
    assert result.documents == [] and result.clusters == []
    assert "locked.txt" in caplog.text and "Permission denied" in caplog.text


def test_names_that_are_not_utf8_are_shown_escaped():
    path = Path(os.fsdecode(b"dir/caf\xe9.txt"))
    assert demo.shown(path) == "dir/caf\\xe9.txt"
    assert demo.display_name(path, Path("dir")) == "caf\\xe9.txt"


def test_demo_runs_without_tqdm(monkeypatch, corpus):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # makes `import tqdm` fail
    monkeypatch.delitem(sys.modules, "dedup_demo")  # put back after the test
    bare = importlib.import_module("dedup_demo")
    assert bare is not demo
    assert bare.tqdm is None
    items = [1, 2, 3]
    assert bare.progress(items, "x") is items
    root, _ = corpus
    result = bare.find_near_duplicates(bare.collect_files(root))
    assert len(result.clusters) == 1

"""The near-duplicate demo: candidates, confirmation and whole runs on files.

The demo is a script in examples/; pytest puts that directory on the import path
(pythonpath in pyproject.toml). The stages it is built from are tested in
test_banding.py, test_cluster.py, test_text.py and the pipeline tests.
"""

import itertools
import logging
import os
import random
from pathlib import Path

import pytest

import dedup_demo as demo
from velmora_dedup.decide import pipeline
from velmora_dedup.engines.local import RunOptions, run
from velmora_dedup.errors import BadInputError
from velmora_dedup.io import readers
from velmora_dedup.io import text as text_format
from velmora_dedup.store import work as local_store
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

    a, b = local_store.candidate_pairs(index, sketches, 0)
    got = set(zip(a.tolist(), b.tolist(), strict=False))
    bands = [[tuple(row[b * 4 : (b + 1) * 4]) for b in range(4)] for row in sketches.tolist()]
    expected = {
        (i, j)
        for i, j in itertools.combinations(range(30), 2)
        if any(x == y for x, y in zip(bands[i], bands[j], strict=False))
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
    sims = pipeline.estimate_similarity(sketches[pairs[:, 0]], sketches[pairs[:, 1]])
    confirmed = [
        (i, j, s) for (i, j), s in zip(pairs.tolist(), sims.tolist(), strict=False) if s >= 0.8
    ]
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

    with caplog.at_level(logging.WARNING, logger="velmora_dedup"):
        assert demo.main([str(root), "--ngram", "5", "--top", "3"]) == 0
    out = capsys.readouterr().out

    per_input = [r for r in caplog.records if hasattr(r, "problem")]
    warned = {Path(r.getMessage().split(": ")[0]).name for r in per_input}
    assert warned == {"image.bin", "latin1.txt", "dangling", "pipe"}
    # then the tally: the four files the corpus was built with, by what is wrong with each
    tally = [r.getMessage() for r in caplog.records if not hasattr(r, "problem")]
    assert tally == [
        "4 bad inputs skipped, by reason: 1 binary file, 1 undecodable text, 2 unreadable file"
    ]
    # empty.txt has no word: too short, kept, never compared
    assert "7 documents (1 too short, 4 bad inputs skipped)" in out
    assert "1 clusters; 3 documents removed" in out
    cluster_block = out.split("#1:")[1].split("stage")[0]
    assert sorted(
        str(Path(line.strip()).relative_to(root))
        for line in cluster_block.splitlines()[1:]
        if line.strip()
    ) == sorted(copies)
    for stage_name in ["read + sketch", "index", "candidates", "confirm", "cluster"]:
        assert stage_name in out.split("stage")[-1]


def test_find_near_duplicates_confirms_with_the_estimate(corpus):
    root, _ = corpus
    result = run(
        RunOptions(
            [str(root)], pipeline.DedupOptions(threshold=0.8, num_perm=64, ngram=3), progress=False
        )
    )
    assert result.summary["documents"] == 7
    clusters = {}
    for number, c in enumerate(result.cluster.tolist()):
        clusters.setdefault(c, []).append(number)
    assert [len(c) for c in clusters.values() if len(c) > 1] == [4]
    # the four copies are linked (a star from the first needs 3 of their 6 pairs), each
    # estimate at least 0.8
    a, b, sim = result.pairs
    assert 3 <= len(a) <= 6 and (sim >= 0.8).all()
    assert set(a.tolist()) | set(b.tolist()) == set(
        next(c for c in clusters.values() if len(c) > 1)
    )
    banding = result.summary["banding"]
    assert result.summary["bands"] * result.summary["rows"] == banding["slots"] <= 64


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

        def refuse(path, *args, **kwargs):
            if os.fspath(path) != str(locked):
                return open(path, *args, **kwargs)
            raise PermissionError(13, "Permission denied", str(path))

        monkeypatch.setattr(text_format, "open", refuse, raising=False)
    readable = tmp_path / "readable.txt"
    readable.write_text("open words here")
    try:
        with caplog.at_level(logging.WARNING, logger="velmora_dedup"):
            result = run(RunOptions([str(locked), str(readable)], progress=False))
            # alone, the unreadable file leaves the run nothing to read: refused, saying why
            with pytest.raises(BadInputError) as refused:
                run(RunOptions([str(locked)], progress=False))
    finally:
        locked.chmod(0o600)
    assert result.summary["documents"] == 1 and result.summary["bad_input"] == 1
    assert str(refused.value) == (
        "no document read: 1 input file, 1 record, none of them a document (1 unreadable file)"
    )
    assert "locked.txt" in caplog.text and "Permission denied" in caplog.text


def test_names_that_are_not_utf8_are_shown_escaped():
    path = Path(os.fsdecode(b"dir/caf\xe9.txt"))
    assert readers.shown(path) == "dir/caf\\xe9.txt"


def test_demo_reports_a_run_without_readable_input(tmp_path, capsys):
    assert demo.main([str(tmp_path / "missing")]) == 1
    assert "none of the inputs could be read" in capsys.readouterr().err

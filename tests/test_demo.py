"""The near-duplicate demo and the library pieces it is built from: band choice,
shingling, clustering, candidates, confirmation and a whole run."""

import itertools
import logging
import os
import random
import sys
from fractions import Fraction
from math import comb
from pathlib import Path

import pytest

# The demo is a script in examples/, not part of the package; import it from there.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import dedup_demo as demo  # noqa: E402

from velmora_dedup import pipeline  # noqa: E402
from velmora_dedup.banding import choose_bands  # noqa: E402
from velmora_dedup.cluster import UnionFind, cluster_pairs  # noqa: E402
from velmora_dedup.engines.local import RunOptions, run  # noqa: E402
from velmora_dedup.io import readers  # noqa: E402
from velmora_dedup.text import normalise, shingles  # noqa: E402

# ---- band choice ----------------------------------------------------------------


def exact_areas(threshold, bands, rows):
    """Both error areas of 1 - (1 - s^r)^b, integrated term by term in exact fractions.

    1 - (1 - x)^b = sum_k C(b, k) (-1)^(k+1) x^k with x = s^r, and s^(rk) integrates
    to s^(rk+1) / (rk+1); exact arithmetic avoids the cancellation of the
    alternating sum.
    """

    def area_below(x):
        return sum(
            Fraction((-1) ** (k + 1) * comb(bands, k)) * x ** (rows * k + 1) / (rows * k + 1)
            for k in range(1, bands + 1)
        )

    theta = Fraction(threshold).limit_denominator(10**6)
    fp = area_below(theta)
    fn = (1 - theta) - (area_below(Fraction(1)) - fp)
    return float(fp), float(fn)


@pytest.mark.parametrize(
    "threshold, num_perm, fp_weight, fn_weight",
    [
        (0.8, 128, 0.5, 0.5),
        (0.5, 128, 0.5, 0.5),
        (0.9, 256, 0.5, 0.5),
        (0.7, 64, 0.5, 0.5),
        (0.8, 128, 0.9, 0.1),
        (0.8, 128, 0.1, 0.9),
        (0.6, 32, 0.3, 0.7),
    ],
)
def test_band_choice_minimises_the_exact_weighted_error(threshold, num_perm, fp_weight, fn_weight):
    choice = choose_bands(threshold, num_perm, fp_weight, fn_weight)
    assert choice.bands * choice.rows == num_perm and num_perm % choice.bands == 0

    errors = {}
    for bands in (b for b in range(1, num_perm + 1) if num_perm % b == 0):
        fp, fn = exact_areas(threshold, bands, num_perm // bands)
        errors[bands] = fp_weight * fp + fn_weight * fn
    assert errors[choice.bands] <= min(errors.values()) + 1e-9

    fp, fn = exact_areas(threshold, choice.bands, choice.rows)
    assert choice.false_positive == pytest.approx(fp, abs=1e-7)
    assert choice.false_negative == pytest.approx(fn, abs=1e-7)


def test_band_choice_moves_with_the_weights():
    # Penalising false positives needs longer bands (fewer candidates), and the reverse.
    strict = choose_bands(0.8, 128, fp_weight=0.95, fn_weight=0.05)
    lenient = choose_bands(0.8, 128, fp_weight=0.05, fn_weight=0.95)
    assert strict.rows > lenient.rows
    assert strict.false_positive < lenient.false_positive
    assert strict.false_negative > lenient.false_negative


@pytest.mark.parametrize("threshold", [0.0, 1.0, -0.2, 1.5])
def test_band_choice_refuses_thresholds_outside_zero_one(threshold):
    with pytest.raises(ValueError):
        choose_bands(threshold, 128)


# ---- shingling ------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("The  quick,\tbrown\n\nFOX!", "the quick brown fox"),
        ("--- ... ---", ""),
        ("under_score and hy-phen", "under score and hy phen"),
        ("Größe   ÉTÉ", "größe été"),
        ("GPL-2.0+ (c) 2024", "gpl 2 0 c 2024"),
    ],
)
def test_normalise(text, expected):
    assert normalise(text) == expected


@pytest.mark.parametrize(
    "text, n, expected",
    [
        ("a b c d", 2, ["a b", "b c", "c d"]),
        ("a b c d", 4, ["a b c d"]),
        ("a b", 5, ["a b"]),
        ("solo", 3, ["solo"]),
        ("", 3, []),
        ("a b a b a b", 2, ["a b", "b a"]),
        ("x y z", 1, ["x", "y", "z"]),
    ],
)
def test_shingle(text, n, expected):
    assert shingles(text, n) == expected


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_shingle_matches_a_naive_set_of_windows(seed):
    rng = random.Random(seed)
    words = [rng.choice("abcdef") for _ in range(rng.randint(6, 60))]
    n = rng.randint(1, 5)
    windows = {tuple(words[i : i + n]) for i in range(len(words) - n + 1)}
    got = shingles(" ".join(words), n)
    assert len(got) == len(set(got))
    assert {tuple(s.split()) for s in got} == windows


def test_shingle_refuses_n_below_one():
    with pytest.raises(ValueError):
        shingles("a b", 0)


# ---- union-find -----------------------------------------------------------------


def components_by_search(n, edges):
    """Connected components by breadth-first search, the groups of two or more."""
    neighbours = {i: set() for i in range(n)}
    for a, b in edges:
        neighbours[a].add(b)
        neighbours[b].add(a)
    seen, groups = set(), []
    for start in range(n):
        if start in seen:
            continue
        frontier, group = [start], {start}
        while frontier:
            nxt = [m for v in frontier for m in neighbours[v] if m not in group]
            group.update(nxt)
            frontier = nxt
        seen |= group
        if len(group) > 1:
            groups.append(group)
    return groups


@pytest.mark.parametrize(
    "n, num_edges, seed",
    [(1, 0, 0), (10, 0, 0), (10, 3, 1), (50, 30, 2), (200, 150, 3), (200, 400, 4)],
)
def test_clusters_equal_connected_components(n, num_edges, seed):
    rng = random.Random(seed)
    # Self-loops and repeated edges are included on purpose.
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(num_edges)]
    clusters = cluster_pairs(n, edges)

    assert sorted(map(frozenset, clusters), key=sorted) == sorted(
        map(frozenset, components_by_search(n, edges)), key=sorted
    )
    assert [len(c) for c in clusters] == sorted((len(c) for c in clusters), reverse=True)
    assert all(c == sorted(c) for c in clusters)


def test_union_reports_whether_it_joined():
    uf = UnionFind(4)
    assert uf.union(0, 1) and uf.union(2, 3) and uf.union(1, 3)
    assert not uf.union(0, 2)
    assert len({uf.find(i) for i in range(4)}) == 1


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

    a, b = pipeline.candidate_pairs(index, sketches, 0)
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
    confirmed = [(i, j, s) for (i, j), s in zip(pairs.tolist(), sims.tolist(), strict=False) if s >= 0.8]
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

    warned = {Path(r.getMessage().split(": ")[0]).name for r in caplog.records}
    assert warned == {"image.bin", "latin1.txt", "dangling", "pipe"}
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
    # all 6 pairs among the four copies are linked, each estimate at least 0.8
    a, b, sim = result.pairs
    assert len(a) == 6 and (sim >= 0.8).all()
    assert result.summary["bands"] * result.summary["rows"] == 64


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
            raise PermissionError(13, "Permission denied", str(path))

        monkeypatch.setattr(readers, "open", refuse, raising=False)
    try:
        with caplog.at_level(logging.WARNING, logger="velmora_dedup"):
            result = run(RunOptions([str(locked)], progress=False))
    finally:
        locked.chmod(0o600)
    assert result.summary["documents"] == 0 and result.summary["bad_input"] == 1
    assert "locked.txt" in caplog.text and "Permission denied" in caplog.text


def test_names_that_are_not_utf8_are_shown_escaped():
    path = Path(os.fsdecode(b"dir/caf\xe9.txt"))
    assert readers.shown(path) == "dir/caf\\xe9.txt"


def test_demo_reports_a_run_without_readable_input(tmp_path, capsys):
    assert demo.main([str(tmp_path / "missing")]) == 1
    assert "none of the inputs could be read" in capsys.readouterr().err

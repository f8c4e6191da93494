"""The local engine's candidates: the all-pairs answer from bucket stars, in bounded memory,
and what a run against a saved index says about the saved documents."""

import json
import os
import subprocess
import sys
from dataclasses import replace

import numpy as np
import pyarrow.parquet as pq
import pytest

from rep_model import visit
from union_find_model import UnionFind
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.decide.pipeline import band_choice
from velmora_dedup.decide.pipeline import sketch_documents as sketch
from velmora_dedup.decide.representatives import keep_ranks
from velmora_dedup.engines.local import RunOptions, run
from velmora_dedup.io import ReadOptions
from velmora_dedup.store.saved import load_index
from velmora_dedup.store.work import exact_jaccard, shingle_set

# ---- a pure-Python model of the answer ----------------------------------------------------


def model_components(sketches, n_saved, bands, threshold, similarity, rows=None):
    """Labels (smallest member) of the components of every pair that shares a band of its
    sketches (one end new, items 0..n_saved-1 saved) and whose similarity reaches the
    threshold. Bands of ``rows`` rows cover the first bands * rows slots (default: all)."""
    n, width = sketches.shape
    rows = rows or width // bands
    uf = UnionFind(n)
    for i in range(n):
        for j in range(max(i + 1, n_saved), n):
            same = sketches[i] == sketches[j]
            shares = any(same[k * rows : (k + 1) * rows].all() for k in range(bands))
            if shares and similarity(i, j) >= threshold:
                uf.union(i, j)
    smallest = {}
    for i in range(n):
        smallest.setdefault(uf.find(i), i)
    return np.array([smallest[uf.find(i)] for i in range(n)])


def model_representatives(sketches, n_saved, bands, rows, threshold, similarity, rank=None):
    """``(duplicate_of, similarity)`` of the documents after the first ``n_saved`` (saved) by
    the sequential visit (:mod:`rep_model`), numbered like the sketches (saved first)."""
    n = len(sketches)
    new = list(range(n_saved, n))
    # the model wants the new items first: item k is document order[k]
    order = new + list(range(n_saved))
    keys = np.array(
        [[sketches[d, j * rows : (j + 1) * rows].tobytes() for d in order] for j in range(bands)],
        dtype=object,
    )
    sim = [[similarity(order[a], order[b]) for b in range(n)] for a in range(n)]
    rank = np.arange(len(new)) if rank is None else rank
    dup, score = visit(keys, len(new), rank, sim, threshold)
    return np.array([order[k] if k >= 0 else -1 for k in dup.tolist()]), score


def planted_corpus(seed, families=12, copies=5, length=150, edits=(1, 12)):
    """Families of edited copies of copies of a random document, shuffled: members far
    apart in a family are unlike each other but linked through the others."""
    rng = np.random.default_rng(seed)
    docs = []
    for _ in range(families):
        family = [[f"w{i}" for i in rng.integers(0, 3000, length)]]
        for _ in range(copies):
            doc = list(family[rng.integers(len(family))])
            for k in rng.choice(length, rng.integers(*edits), replace=False):
                doc[k] = f"x{rng.integers(0, 3000)}"
            family.append(doc)
        docs.extend(family)
    order = rng.permutation(len(docs))
    return [" ".join(docs[k]) for k in order]


def write_jsonl(path, texts, prefix="d"):
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(texts):
            f.write(json.dumps({"id": f"{prefix}{i}", "text": text}) + "\n")
    return path


def similarity_of(texts, sketches, dedup):
    if dedup.confirm == "exact":
        sets = [shingle_set(t, dedup) for t in texts]
        return lambda i, j: exact_jaccard(sets[i], sets[j])
    return lambda i, j: float(np.mean(sketches[i] == sketches[j]))


# ---- the same clusters as comparing every candidate pair ------------------------------------


@pytest.mark.parametrize(
    "seed, dedup",
    [
        (1, DedupOptions(threshold=0.7, num_perm=64, bands=32)),
        (2, DedupOptions(threshold=0.6, num_perm=64, bands=64)),  # many loose buckets
        (3, DedupOptions(threshold=0.8, num_perm=128)),  # the default: 13 x 8 over 104 slots
        (5, DedupOptions(threshold=0.6, num_perm=64)),  # the default: 10 x 3 over 30 slots
        (4, DedupOptions(threshold=0.6, num_perm=64, bands=16, confirm="exact")),
    ],
)
def test_clusters_are_those_of_all_candidate_pairs(tmp_path, seed, dedup):
    dedup = replace(dedup, cluster="connected")
    texts = planted_corpus(seed)
    path = write_jsonl(tmp_path / "docs.jsonl", texts)
    result = run(RunOptions([str(path)], dedup, ReadOptions(id_field="id"), progress=False))

    sketches, short = sketch(texts, dedup)
    assert not short.any()
    choice = band_choice(dedup)
    want = model_components(
        sketches,
        0,
        choice.bands,
        dedup.threshold,
        similarity_of(texts, sketches, dedup),
        choice.rows,
    )
    np.testing.assert_array_equal(result.cluster, want)
    np.testing.assert_array_equal(result.keep, want == np.arange(len(texts)))
    assert len(set(want.tolist())) < len(texts) - 10  # the corpus does have clusters
    _check_pairs(result, texts, sketches, dedup)


def _check_pairs(result, texts, sketches, dedup):
    """The reported pairs are confirmed, with their similarity, and each pair once."""
    a, b, sim = result.pairs
    similar = similarity_of(texts, sketches, dedup)
    assert [similar(i, j) for i, j in zip(a.tolist(), b.tolist(), strict=True)] == sim.tolist()
    assert (sim >= dedup.threshold).all() and (a < b).all()
    assert len(set(zip(a.tolist(), b.tolist(), strict=True))) == len(a)
    s = result.summary
    assert s["candidates"] >= s["confirmed_pairs"] == len(a)


def trimmed(texts, seed):
    """The texts with a few last words dropped from each: lengths to keep the longest by."""
    rng = np.random.default_rng(seed)
    return [" ".join(t.split()[: len(t.split()) - int(rng.integers(0, 6))]) for t in texts]


@pytest.mark.parametrize(
    "seed, dedup",
    [
        (1, DedupOptions(threshold=0.7, num_perm=64, bands=32)),
        (3, DedupOptions(threshold=0.8, num_perm=128)),  # the default: 13 x 8 over 104 slots
        (5, DedupOptions(threshold=0.6, num_perm=64, keep="longest")),
        (4, DedupOptions(threshold=0.6, num_perm=64, bands=16, confirm="exact")),
        (6, DedupOptions(threshold=0.6, num_perm=64, bands=16, keep="longest", confirm="exact")),
    ],
)
@pytest.mark.parametrize("cluster", ["representative", "connected"])
def test_removed_documents_and_the_kept_ones_they_duplicate(tmp_path, seed, dedup, cluster):
    dedup = replace(dedup, cluster=cluster)
    texts = trimmed(planted_corpus(seed), seed)
    path = write_jsonl(tmp_path / "docs.jsonl", texts)
    out = str(tmp_path / "out")
    result = run(
        RunOptions([str(path)], dedup, ReadOptions(id_field="id"), output_dir=out, progress=False)
    )
    sketches = sketch(texts, dedup)[0]
    choice = band_choice(dedup)
    similar = similarity_of(texts, sketches, dedup)
    n = len(texts)
    words = np.array([len(t.split()) for t in texts])
    rank = keep_ranks(n, dedup.keep, words=words)
    if cluster == "representative":
        dup, score = model_representatives(
            sketches, 0, choice.bands, choice.rows, dedup.threshold, similar, rank
        )
        want_cluster = np.where(dup >= 0, dup, np.arange(n))
    else:
        labels = model_components(sketches, 0, choice.bands, dedup.threshold, similar, choice.rows)
        # each component keeps its first member in keep order
        first = {x: min(np.flatnonzero(labels == x), key=lambda i: rank[i]) for x in labels}
        want_cluster = np.array([first[x] for x in labels])
        dup = np.where(want_cluster == np.arange(n), -1, want_cluster)
    np.testing.assert_array_equal(result.duplicate_of, dup)
    np.testing.assert_array_equal(result.cluster, want_cluster)
    np.testing.assert_array_equal(result.keep, dup < 0)
    removed = np.flatnonzero(dup >= 0)
    assert len(removed) > 10
    # the similarity of each removed document with its kept one, where known
    for i in removed.tolist():
        s = result.similarity[i]
        if cluster == "representative":
            assert s == score[i] == similar(i, dup[i]) and s >= dedup.threshold
        elif not np.isnan(s):
            assert s == similar(i, dup[i])
    # the kept document comes first in keep order
    assert (rank[dup[removed]] < rank[removed]).all()
    _check_pairs(result, texts, sketches, dedup)
    # the table says the same
    table = pq.read_table(tmp_path / "out" / "clusters.parquet").to_pydict()
    assert table["duplicate_of"] == [f"d{k}" if k >= 0 else None for k in dup.tolist()]
    assert table["similarity"] == [None if np.isnan(x) else x for x in result.similarity]
    assert table["cluster"] == want_cluster.tolist()


# ---- many copies of one document ------------------------------------------------------------

# The command runs under a small wrapper process: a child forked from the (large) test
# process would start from the test process's peak memory. The wrapper limits the address
# space, so that a regression fails fast instead of swapping the machine.
_WRAP = """
import resource, subprocess, sys
limit = int(sys.argv[1])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
code = subprocess.call(sys.argv[2:])
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024, file=sys.stderr)
sys.exit(code)
"""


# Under AddressSanitizer (the sanitizer leg preloads its runtime) the process reserves
# terabytes of shadow address space and its resident memory says nothing of ours: there
# the test keeps the count of comparisons, which is what makes the memory linear.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


# without the exact pass the copies go through the buckets; with it, their hashes
# pair each with the first, and none is compared
@pytest.mark.parametrize("flags", [["--no-exact"], []])
def test_copies_of_one_document_take_linear_work_and_bounded_memory(tmp_path, flags):
    n = 20_000
    text = " ".join(f"word{i}" for i in range(50))
    path = write_jsonl(tmp_path / "copies.jsonl", [text] * n)
    out = tmp_path / "out"
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            _WRAP,
            str(0 if SANITIZED else 3 << 30),
            sys.executable,
            "-m",
            "velmora_dedup",
            str(path),
            "--id-field",
            "id",
            "--threads",
            "1",
            "--quiet",
            "--output-dir",
            str(out),
            *flags,
        ],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    peak_mb = int(done.stderr.strip().splitlines()[-1])
    summary = json.loads((out / "summary.json").read_text())
    # n - 1 pairs: one star per band, the same pairs in each, compared once; or the
    # n - 1 copies, each paired with the first by its hash
    assert summary["candidates"] == summary["confirmed_pairs"] == n - 1
    assert summary["exact_duplicates"] == (n - 1 if not flags else 0)
    assert summary["documents_removed"] == n - 1 and summary["clusters"] == 1
    # all pairs of the bucket would be 200 million (3.2 GB as two int64 columns)
    assert SANITIZED or peak_mb < 400, peak_mb
    table = pq.read_table(out / "clusters.parquet", columns=["cluster", "keep"])
    assert set(table["cluster"].to_pylist()) == {0}
    assert table["keep"].to_pylist() == [True] + [False] * (n - 1)


# ---- against a saved index -----------------------------------------------------------------


@pytest.mark.parametrize(
    "dedup",
    [
        DedupOptions(threshold=0.6, num_perm=64, bands=32),
        DedupOptions(threshold=0.6, num_perm=64),  # the default bands the first 30 slots
    ],
)
@pytest.mark.parametrize("cluster", ["representative", "connected"])
def test_documents_matching_saved_ones_name_them(tmp_path, dedup, cluster):
    dedup = replace(dedup, cluster=cluster)
    read = ReadOptions(id_field="id")
    texts = planted_corpus(5, families=8, copies=4)
    old, new = texts[:18], texts[18:]
    first = write_jsonl(tmp_path / "old.jsonl", old, prefix="old")
    index = tmp_path / "index"
    run(RunOptions([str(first)], dedup, read, save_index=str(index), progress=False))
    second = write_jsonl(tmp_path / "new.jsonl", new, prefix="new")
    out = tmp_path / "out"
    result = run(RunOptions([str(second)], dedup, read, against=str(index), output_dir=str(out)))

    saved = load_index(str(index))
    choice = band_choice(dedup)
    # the manifest records the banding the index was made with
    assert (saved.parameters["bands"], saved.parameters["rows"]) == (choice.bands, choice.rows)
    assert saved.parameters["slots"] == choice.slots
    sketches = np.concatenate([saved.sketches, sketch(new, dedup)[0]])
    n_saved = len(old)
    similar = similarity_of(texts, sketches, dedup)
    numbers = np.arange(len(new))
    if cluster == "connected":
        labels = model_components(
            sketches, n_saved, choice.bands, dedup.threshold, similar, choice.rows
        )[n_saved:]
        # cluster: the first document of this run in the component, saved documents or not
        want_cluster = np.array([np.flatnonzero(labels == x)[0] for x in labels])
        want_saved = np.where(labels < n_saved, labels, -1)
        want_keep = (want_cluster == numbers) & (want_saved < 0)
    else:
        dup, _ = model_representatives(
            sketches, n_saved, choice.bands, choice.rows, dedup.threshold, similar
        )
        np.testing.assert_array_equal(result.duplicate_of, dup)
        want_saved = np.where(dup < n_saved, dup, -1)
        want_keep = dup < 0
        # a duplicate of a saved document: the cluster of that document's first duplicate
        want_cluster = np.where(dup >= n_saved, dup - n_saved, numbers)
        for i in np.flatnonzero(want_saved >= 0).tolist():
            want_cluster[i] = np.flatnonzero(want_saved == want_saved[i])[0]
    np.testing.assert_array_equal(result.cluster, want_cluster)
    np.testing.assert_array_equal(result.saved_match, want_saved)
    np.testing.assert_array_equal(result.keep, want_keep)
    assert (want_saved >= 0).sum() >= 3 and (want_saved < 0).sum() >= 3

    rows = pq.read_table(out / "clusters.parquet").to_pylist()
    assert [r["cluster"] for r in rows] == want_cluster.tolist()
    assert [r["duplicate_of_saved"] for r in rows] == [
        f"old{k}" if k >= 0 else None for k in want_saved.tolist()
    ]
    s = result.summary
    assert s["matched_saved"] == (want_saved >= 0).sum()
    assert s["documents_removed"] == (~result.keep).sum()
    # no pair of two saved documents is ever reported
    pairs = pq.read_table(out / "pairs.parquet").to_pylist()
    assert pairs and all(p["id_b"].startswith("new") for p in pairs)


# with the exact pass only the first new copy is compared, the others take its answer
@pytest.mark.parametrize("exact", [False, True])
def test_copies_in_a_saved_index_are_compared_once(tmp_path, exact):
    # every new copy meets the first saved copy only: the later ones, of the same
    # sketch, could match no better and lose the tie
    text = " ".join(f"word{i}" for i in range(60))
    other = " ".join(f"other{i}" for i in range(60))
    read = ReadOptions(id_field="id")
    dedup = DedupOptions(exact=exact)
    old = write_jsonl(tmp_path / "old.jsonl", [other] + [text] * 200, prefix="old")
    index = tmp_path / "index"
    run(RunOptions([str(old)], dedup, read=read, save_index=str(index), progress=False))
    assert len(load_index(str(index), {"size": 128}).ids) == 201  # copies saved either way
    new = write_jsonl(tmp_path / "new.jsonl", [text] * 100 + [other], prefix="new")
    out = tmp_path / "out"
    result = run(RunOptions([str(new)], dedup, read=read, against=str(index), output_dir=str(out)))
    assert result.summary["candidates"] == 101
    assert result.summary["exact_duplicates"] == (99 if exact else 0)
    assert (result.saved_match == [1] * 100 + [0]).all()
    rows = pq.read_table(out / "clusters.parquet").to_pydict()
    assert rows["duplicate_of"] == rows["duplicate_of_saved"] == ["old1"] * 100 + ["old0"]
    assert rows["similarity"] == [1.0] * 101
    assert rows["cluster"] == [0] * 100 + [100]

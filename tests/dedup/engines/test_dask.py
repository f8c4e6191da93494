"""The Dask engine against the local engine, on a LocalCluster of two worker processes.

One cluster serves the whole module. The shard sets hold empty shards, a
one-document shard, duplicates that span shards, too-short and bad records,
and a chain A~B~C in which A and C are no candidates, so the components stage
must join what the candidate stage never links.
"""

import gzip
import json
import os
import signal
import threading
import time
from dataclasses import replace

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import Velmora  # noqa: E402
from rep_model import candidates, visit  # noqa: E402
from union_find_model import UnionFind  # noqa: E402
from velmora_dedup import band_keys, cli  # noqa: E402
from velmora_dedup.config.dedup import DedupOptions  # noqa: E402
from velmora_dedup.config.engines import FILES_PER_PARTITION, DaskOptions  # noqa: E402
from velmora_dedup.config.read import ReadOptions  # noqa: E402
from velmora_dedup.config.run import RunOptions  # noqa: E402
from velmora_dedup.decide import components  # noqa: E402
from velmora_dedup.decide.buckets import bucket_edges  # noqa: E402
from velmora_dedup.decide.pipeline import band_choice, sketch_documents  # noqa: E402
from velmora_dedup.engines import dask as dask_engine  # noqa: E402
from velmora_dedup.engines import local  # noqa: E402
from velmora_dedup.engines.dask import cluster as dask_cluster  # noqa: E402
from velmora_dedup.engines.dask import kernels_candidates, kernels_read  # noqa: E402
from velmora_dedup.engines.dask import plan as dask_plan  # noqa: E402
from velmora_dedup.errors import BadInputError, RunError  # noqa: E402
from velmora_dedup.io.problems import Problems  # noqa: E402
from velmora_dedup.io.readers import expand_inputs, read_batches  # noqa: E402
from velmora_dedup.text import tokens as text_model  # noqa: E402

OPTIONS = DedupOptions(threshold=0.45, min_words=3)


@pytest.fixture(scope="module")
def client():
    import logging

    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


# ---- corpora ------------------------------------------------------------------------------


class Words:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def doc(self, n=100):
        return [f"w{i}" for i in self.rng.integers(0, 5000, n)]

    def edit(self, words, k):
        out = list(words)
        for i in self.rng.choice(len(out), k, replace=False):
            out[i] = f"x{self.rng.integers(0, 5000)}"
        return out


def write_jsonl(path, docs, extra_lines=()):
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt", encoding="utf-8") as f:
        for words in docs:
            f.write(json.dumps({"text": " ".join(words)}) + "\n")
        for line in extra_lines:
            f.write(line + "\n")


@pytest.fixture(scope="module")
def shards(tmp_path_factory):
    """Shards in three formats; returns (directory, ids of the chain A, B, C)."""
    root = tmp_path_factory.mktemp("shards")
    w = Words(5)
    a = w.doc()
    b = a[:70] + w.doc(30)  # shares its first 70 words with A
    c = w.doc(30) + b[30:]  # shares its last 70 words with B, 40 with A
    base = [w.doc() for _ in range(5)]
    write_jsonl(
        root / "a.jsonl",
        [base[0], w.edit(base[0], 2), base[1], a, base[2], w.edit(base[2], 1)],
        extra_lines=["not json", '{"text": 7}'],
    )
    write_jsonl(root / "b.jsonl", [])  # no documents
    write_jsonl(root / "c.jsonl.gz", [w.edit(base[1], 2)])  # one document
    pq.write_table(
        pa.table(
            {
                "text": [
                    " ".join(b),
                    "too short",
                    "",
                    " ".join(base[3]),
                    " ".join(w.edit(base[0], 3)),
                    " ".join(c),
                    " ".join(base[3]),
                ]
            }
        ),
        root / "d.parquet",
    )
    pq.write_table(pa.table({"text": pa.array([], pa.string())}), root / "e.parquet")
    texts = root / "texts"
    texts.mkdir()
    for name, words in [
        ("t1.txt", base[4]),
        ("t2.txt", w.edit(base[4], 1)),
        ("t3.txt", []),
        ("t4.txt", base[1]),
        ("t5.txt", w.doc()),
    ]:
        (texts / name).write_text(" ".join(words))
    return root, (f"{root}/a.jsonl:4", f"{root}/d.parquet:0", f"{root}/d.parquet:5")


def cluster_table(path):
    return pq.read_table(path).to_pandas().sort_values("id").reset_index(drop=True)


def cluster_sets(table):
    groups = table.groupby("cluster")["id"].apply(frozenset)
    return {g for g in groups if len(g) > 1}


def run_local(inputs, out, dedup=OPTIONS, **kw):
    return local.run(
        RunOptions(inputs=inputs, dedup=dedup, output_dir=str(out), progress=False, **kw)
    )


def run_dask(client, inputs, out, dedup=OPTIONS, confirm=None, files_per_partition=None, **kw):
    if confirm is not None:
        dedup = replace(dedup, confirm=confirm)
    cluster = DaskOptions(files_per_partition=files_per_partition or FILES_PER_PARTITION)
    return dask_engine.run(
        RunOptions(inputs=inputs, dedup=dedup, output_dir=str(out), dask=cluster, **kw), client
    )


SAME_SUMMARY = (
    "documents",
    "text_bytes",
    "too_short",
    "bad_input",
    "bad_input_by_kind",
    "clusters",
    "documents_removed",
    "bands",
    "rows",
    "banding",
    "cluster_mode",
    "keep_rule",
    "keep_field",
)


# ---- the same answer as one machine --------------------------------------------------------


@pytest.mark.parametrize(
    "case",
    [
        dict(),  # defaults of the fixture run
        dict(min_words=0, files_per_partition=2, jsonl=True),  # runs of files split in partitions
        dict(
            dedup=DedupOptions(threshold=0.7, shingle="char", ngram=7, num_perm=64),
            files_per_partition=1,  # duplicates across partitions
        ),
    ],
)
def test_same_clusters_and_kept_documents_as_local(client, shards, tmp_path, case):
    root, chain = shards
    case = dict(case)
    dedup = case.pop("dedup", OPTIONS)
    if "min_words" in case:
        dedup = DedupOptions(threshold=dedup.threshold, min_words=case.pop("min_words"))
    inputs = [str(root / "*.jsonl*"), str(root / "*.parquet"), str(root / "texts")]
    jsonl = case.get("jsonl", False)
    lr = run_local(inputs, tmp_path / "local", dedup, write_deduplicated=True, jsonl=jsonl)
    dr = run_dask(client, inputs, tmp_path / "dask", dedup, write_deduplicated=True, **case)

    expected = cluster_table(tmp_path / "local" / "clusters.parquet")
    got = cluster_table(tmp_path / "dask" / "clusters.parquet")
    pd.testing.assert_frame_equal(got, expected)  # ids, places, cluster numbers, keep, too_short
    assert len(cluster_sets(expected)) >= 3
    for key in SAME_SUMMARY:
        assert dr.summary[key] == lr.summary[key], key
    assert [(c.cluster, c.size, c.ids) for c in dr.largest] == [
        (c.cluster, c.size, c.ids) for c in lr.largest
    ]

    # The deduplicated shards are the local engine's, file for file.
    for dirpath, _, files in os.walk(tmp_path / "local" / "deduplicated"):
        for name in files:
            mine = os.path.join(dirpath, name)
            theirs = mine.replace(str(tmp_path / "local"), str(tmp_path / "dask"))
            if name.endswith(".parquet"):
                assert pq.read_table(theirs).equals(pq.read_table(mine))
            else:  # gzip headers hold the time of writing: compare the contents
                opener = gzip.open if name.endswith(".gz") else open
                with opener(mine, "rb") as f1, opener(theirs, "rb") as f2:
                    assert f2.read() == f1.read(), name

    # Confirmed edges are some of the local engine's pairs, with their similarity.
    local_pairs = pq.read_table(tmp_path / "local" / "pairs.parquet").to_pandas()
    dask_pairs = pq.read_table(tmp_path / "dask" / "pairs.parquet").to_pandas()
    assert len(dask_pairs) == dr.summary["confirmed_pairs"] > 0
    merged = dask_pairs.merge(local_pairs, on=["id_a", "id_b"], how="left")
    np.testing.assert_array_equal(merged["similarity_x"], merged["similarity_y"])
    if jsonl:
        rows = []
        for part in sorted((tmp_path / "dask" / "clusters.jsonl").iterdir()):
            with open(part, encoding="utf-8") as f:
                rows.extend(json.loads(line) for line in f)
        assert sorted(r["id"] for r in rows) == sorted(expected["id"])

    if dedup is OPTIONS:
        # The chain: by the default rule A and C, no candidates, are never one cluster
        # (B goes with one of them); components put all three in one.
        a, b, c = chain
        assert not any({a, c} <= s for s in cluster_sets(got))
        assert any({a, b} <= s or {b, c} <= s for s in cluster_sets(got))
        assert not ((local_pairs.id_a == a) & (local_pairs.id_b == c)).any()
        assert dr.summary["components_rounds"] >= 1


def test_many_small_files_make_few_partitions_and_the_local_answer(client, tmp_path):
    """Hundreds of tiny files of both kinds, duplicates among them: packed into a few tasks."""
    w = Words(8)
    originals = [w.doc(40) for _ in range(30)]
    root = tmp_path / "tiny"
    root.mkdir()
    for i in range(200):
        words = w.edit(originals[i % 30], 1) if i % 3 else w.doc(40)
        if i % 4 == 0:
            (root / f"f{i:03d}.txt").write_text(" ".join(words))
        else:
            write_jsonl(root / f"f{i:03d}.jsonl", [words, w.doc(40)])
    inputs = [str(root)]
    lr = run_local(inputs, tmp_path / "local", write_deduplicated=True)
    dr = run_dask(client, inputs, tmp_path / "dask", write_deduplicated=True)
    assert dr.summary["partitions"] <= 4
    pd.testing.assert_frame_equal(
        cluster_table(tmp_path / "dask" / "clusters.parquet"),
        cluster_table(tmp_path / "local" / "clusters.parquet"),
    )
    assert dr.summary["documents_removed"] == lr.summary["documents_removed"] > 0
    for name in sorted(os.listdir(tmp_path / "local" / "deduplicated" / "tiny")):
        mine = tmp_path / "local" / "deduplicated" / "tiny" / name
        theirs = tmp_path / "dask" / "deduplicated" / "tiny" / name
        assert theirs.read_bytes() == mine.read_bytes(), name


@pytest.mark.parametrize(
    "sizes,max_bytes,max_files",
    [
        ([], 10, 5),
        ([3, 3, 3, 3, 3], 10, 5),  # the budget closes partitions
        ([3, 30, 3, 3], 10, 5),  # a file over the budget is a partition of its own
        ([1] * 7, 100, 3),  # so does the count of files
        ([0, 0, 10, 0, 11, 5, 5], 10, 100),  # empty files and exact fits
    ],
)
def test_partition_sources_packs_consecutive_files_greedily(tmp_path, sizes, max_bytes, max_files):
    from velmora_dedup.io.base import Source

    sources = []
    for i, size in enumerate(sizes):
        (tmp_path / f"{i}.jsonl").write_bytes(b"x" * size)
        sources.append(Source(str(tmp_path / f"{i}.jsonl"), "jsonl"))
    parts = dask_engine.partition_sources(sources, max_bytes, max_files)
    assert [s for part in parts for s in part] == sources  # input order, nothing lost
    weight = {s.path: n for s, n in zip(sources, sizes, strict=True)}
    expected, run = [], []  # the greedy packing, written out
    for s in sources:
        if run and (
            sum(weight[x.path] for x in run) + weight[s.path] > max_bytes or len(run) == max_files
        ):
            expected.append(run)
            run = []
        run.append(s)
    expected += [run] if run else []
    assert parts == expected
    for part in parts:
        assert len(part) <= max_files
        assert len(part) == 1 or sum(weight[x.path] for x in part) <= max_bytes


def test_members_unlike_their_buckets_first_member_are_compared_with_the_rest(client, tmp_path):
    """Families of copies of copies, cut in many narrow bands: buckets then hold members
    that are not similar to the bucket's smallest one but are to another member, which
    the local engine links and the bucket edges alone would not."""
    w = Words(1)
    docs = []
    for _ in range(30):
        doc = w.doc(120)
        docs.append(doc)
        for _ in range(5):
            doc = w.edit(doc, 8)
            docs.append(doc)
    for s in range(3):
        write_jsonl(tmp_path / f"s{s}.jsonl", docs[s::3])
    inputs = [str(tmp_path / "s*.jsonl")]
    dedup = DedupOptions(threshold=0.6, bands=64, cluster="connected")  # its rescue pairs
    lr = run_local(inputs, tmp_path / "local", dedup)
    dr = run_dask(client, inputs, tmp_path / "dask", dedup, files_per_partition=1)
    assert dr.summary["rescue_candidates"] > 0
    pd.testing.assert_frame_equal(
        cluster_table(tmp_path / "dask" / "clusters.parquet"),
        cluster_table(tmp_path / "local" / "clusters.parquet"),
    )
    assert dr.summary["documents_removed"] == lr.summary["documents_removed"] > 0


def candidate_clusters(inputs, dedup):
    """Clusters of unconfirmed candidates, written out from the index: every row is queried."""
    problems = Problems(silent=True)
    sources = expand_inputs(inputs, ReadOptions(), problems)
    rows, docs, ids = [], [], []
    count = 0
    for batch in read_batches(sources, ReadOptions(), problems):
        sketches, short = sketch_documents(batch.texts, dedup)
        rows.append(sketches)
        docs.extend((count + np.flatnonzero(~short)).tolist())
        ids.extend(batch.ids.to_pylist())
        count += len(batch)
    choice = band_choice(dedup)
    # the banding may cover only the first bands * rows slots: index those alone
    rows = np.ascontiguousarray(np.concatenate(rows)[:, : choice.slots])
    index = Velmora.LSH(choice.slots, choice.bands)
    index.insert(rows)
    uf = UnionFind(len(rows))
    for i in range(len(rows)):
        for j in index.query(rows[i]):
            uf.union(i, j)
    return {frozenset(ids[docs[k]] for k in g) for g in uf.groups()}


def test_without_confirmation_clusters_are_candidate_components(client, shards, tmp_path):
    root, _ = shards
    inputs = [str(root)]
    dedup = DedupOptions(threshold=0.45, min_words=3, cluster="connected")
    dr = run_dask(client, inputs, tmp_path / "out", dedup, confirm="none")
    got = cluster_table(tmp_path / "out" / "clusters.parquet")
    assert cluster_sets(got) == candidate_clusters(inputs, dedup)
    assert dr.summary["confirmed_pairs"] == dr.summary["candidates"]
    assert (
        pq.read_table(tmp_path / "out" / "pairs.parquet")["similarity"].null_count
        == dr.summary["confirmed_pairs"]
    )


# ---- which documents are removed, and for which kept one ------------------------------------

CHAIN_WIDTH, CHAIN_STEP, CHAIN_LENGTH = 200, 12, 21


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    """A0 ~ A1 ~ ... ~ A20: windows of 200 words sliding 12 words at a time over a list of
    distinct words, in three files; neighbours share most of their shingles, A0 and
    A20 none. Returns (directory, the texts in order)."""
    root = tmp_path_factory.mktemp("chain")
    words = [f"c{i}" for i in range(CHAIN_STEP * (CHAIN_LENGTH - 1) + CHAIN_WIDTH)]
    docs = [words[i * CHAIN_STEP : i * CHAIN_STEP + CHAIN_WIDTH] for i in range(CHAIN_LENGTH)]
    for f in range(3):
        write_jsonl(root / f"c{f}.jsonl", docs[7 * f : 7 * f + 7])
    return root, [" ".join(d) for d in docs]


@pytest.fixture(scope="module")
def prefixes(tmp_path_factory):
    """Families of prefixes of one word list, 80 to 140 words long, in shuffled order over
    three files: the longest copy is seldom the first, and a family's short and long
    ends are not alike although each is alike to its neighbours."""
    root = tmp_path_factory.mktemp("prefixes")
    w = Words(9)
    rng = np.random.default_rng(9)
    docs = []
    for _ in range(6):
        words = w.doc(140)
        docs += [words[: 80 + 10 * j] for j in rng.permutation(7)]
        docs.append(w.doc(rng.integers(20, 160)))  # alike to nothing
    # a keep field of few values, so that ties fall back to input order, and missing in some
    ranks = rng.choice([1.0, 2.0, 3.0, np.nan], size=len(docs))
    for f in range(3):
        with open(root / f"p{f}.jsonl", "w", encoding="utf-8") as out:
            for words, rank in zip(docs[f::3], ranks[f::3], strict=True):
                row = {"text": " ".join(words)} | ({} if np.isnan(rank) else {"rank": rank})
                out.write(json.dumps(row) + "\n")
    return root, None


def exact_jaccard(a, b, ngram=5):
    sa, sb = set(text_model.shingles(a, ngram)), set(text_model.shingles(b, ngram))
    return len(sa & sb) / len(sa | sb)


def read_corpus(inputs, dedup):
    """``(ids, texts, too_short, sketches)`` of every document, in input order."""
    problems = Problems(silent=True)
    sources = expand_inputs(inputs, ReadOptions(), problems)
    ids, texts, shorts, rows = [], [], [], []
    for batch in read_batches(sources, ReadOptions(), problems):
        sketches, short = sketch_documents(batch.texts, dedup)
        ids += batch.ids.to_pylist()
        texts += batch.texts.to_pylist() if isinstance(batch.texts, pa.Array) else batch.texts
        shorts.append(short)
        rows.append(sketches)
    return ids, texts, np.concatenate(shorts), np.concatenate(rows)


def expected_answer(inputs, dedup):
    """``{id: (cluster, keep, duplicate_of, similarity)}`` by the rules, over the whole corpus
    at once: the sequential visit of the model, or union-find over the confirmed candidate
    pairs whose kept document is the first member in keep order. A similarity the rules
    leave to the engine (connected: was the pair compared?) is None."""
    ids, texts, short, sketches = read_corpus(inputs, dedup)
    numbers = np.flatnonzero(~short)  # input numbers of the sketched documents
    n = len(numbers)
    choice = band_choice(dedup)
    keys = band_keys(np.ascontiguousarray(sketches[:, : choice.slots]), choice.bands).T
    sim = [[Velmora.estimate_jaccard(sketches[i], sketches[j]) for j in range(n)] for i in range(n)]
    no_confirm = dedup.confirm == "none"
    if dedup.keep == "longest":  # more words of the normalised text first
        order = sorted(range(n), key=lambda i: (-text_model.word_count(texts[numbers[i]]), i))
    else:
        order = list(range(n))
    rank = np.empty(n, np.int64)
    rank[order] = np.arange(n)
    if dedup.cluster == "representative":
        dup, score = visit(keys, n, rank, sim, dedup.threshold, no_confirm)
    else:
        uf = UnionFind(n)
        for i, near in candidates(keys, n).items():
            for j in near:
                if no_confirm or sim[i][j] >= dedup.threshold:
                    uf.union(i, j)
        dup = np.full(n, -1)
        for group in uf.groups():
            kept = min(group, key=lambda i: rank[i])
            dup[[i for i in group if i != kept]] = kept
        score = [None] * n
    answer = {d: (k, True, None, np.nan) for k, d in enumerate(ids)}
    for i, k in enumerate(dup.tolist()):
        if k >= 0:
            answer[ids[numbers[i]]] = (int(numbers[k]), False, ids[numbers[k]], score[i])
    return answer


def check_answer(table, expected):
    """The cluster table against :func:`expected_answer`."""
    assert sorted(table["id"]) == sorted(expected)
    for row in table.itertuples():
        cluster, keep, duplicate_of, similarity = expected[row.id]
        assert (row.cluster, row.keep) == (cluster, keep), row.id
        assert (None if pd.isna(row.duplicate_of) else row.duplicate_of) == duplicate_of, row.id
        if similarity is not None:
            np.testing.assert_equal(row.similarity, similarity)


@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize(
    "corpus,dedup",
    [
        ("shards", dict(threshold=0.45, min_words=3)),
        ("prefixes", dict(threshold=0.7)),
        ("prefixes", dict(threshold=0.7, keep="longest")),
        ("prefixes", dict(threshold=0.7, keep="longest", confirm="none")),
        ("shards", dict(threshold=0.45, min_words=3, confirm="none")),
        ("chain", dict(threshold=0.75)),
        ("chain", dict(threshold=0.75, keep="longest", confirm="none")),
    ],
)
def test_removal_follows_the_rules_over_the_whole_corpus(
    client, request, tmp_path, corpus, dedup, cluster
):
    root = request.getfixturevalue(corpus)[0]
    dedup = DedupOptions(cluster=cluster, **dedup)
    inputs = [str(root)]
    dr = run_dask(client, inputs, tmp_path / "out", dedup, files_per_partition=1)
    table = cluster_table(tmp_path / "out" / "clusters.parquet")
    expected = expected_answer(inputs, dedup)
    check_answer(table, expected)
    removed = ~table["keep"]
    assert removed.any()
    assert dr.summary["documents_removed"] == int(removed.sum())
    sizes = table["cluster"].value_counts()
    assert dr.summary["clusters"] == int((sizes > 1).sum())
    # the largest clusters reported under their new numbers, the kept document first
    top = sorted(((-n, c) for c, n in sizes.items() if n > 1))[:10]
    assert [(c.cluster, c.size) for c in dr.largest] == [(c, -n) for n, c in top]
    for report in dr.largest:
        members = table[table["cluster"] == report.cluster]
        assert report.ids[0] == members[members["keep"]]["id"].item()
        assert set(report.ids) <= set(members["id"])
    pairs = pq.read_table(tmp_path / "out" / "pairs.parquet").to_pandas()
    assert len(pairs) == dr.summary["confirmed_pairs"] <= dr.summary["candidates"]
    if dedup.confirm != "none":
        assert (pairs["similarity"] >= dedup.threshold).all()
        # a removal's similarity is that of one of the confirmed pairs
        found = {frozenset((a, b)): s for a, b, s in pairs.itertuples(index=False)}
        for row in table[removed & table["similarity"].notna()].itertuples():
            assert found.get(frozenset((row.id, row.duplicate_of))) == row.similarity


@pytest.mark.parametrize("keep", ["first", "longest", "field"])
@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize("corpus,threshold", [("shards", 0.45), ("prefixes", 0.7)])
def test_same_removals_as_local_in_each_mode(
    client, request, tmp_path, corpus, threshold, cluster, keep
):
    """Both engines keep the same documents and name the same duplicate_of, with the same
    similarity (connected: where both compared the pair), and report the same clusters
    under the same numbers."""
    root = request.getfixturevalue(corpus)[0]
    dedup = DedupOptions(threshold=threshold, min_words=3, cluster=cluster, keep=keep)
    read = ReadOptions(keep_field="rank") if keep == "field" else None
    inputs = [str(root)]
    lr = run_local(inputs, tmp_path / "local", dedup, read=read)
    dr = run_dask(client, inputs, tmp_path / "dask", dedup, read=read, files_per_partition=1)
    expected = cluster_table(tmp_path / "local" / "clusters.parquet")
    got = cluster_table(tmp_path / "dask" / "clusters.parquet")
    if cluster == "connected":
        # a component's similarity is known where the engine compared that pair, and
        # the engines compare different pairs of a bucket (the same components)
        both = got["similarity"].notna() & expected["similarity"].notna()
        assert (got["similarity"][both] == expected["similarity"][both]).all()
        got, expected = got.drop(columns="similarity"), expected.drop(columns="similarity")
    pd.testing.assert_frame_equal(got, expected)
    assert (~expected["keep"]).sum() > 0
    same = SAME_SUMMARY + (("candidates", "confirmed_pairs") if cluster == "representative" else ())
    for key in same:
        assert dr.summary[key] == lr.summary[key], key
    assert [(c.cluster, c.size, c.ids) for c in dr.largest] == [
        (c.cluster, c.size, c.ids) for c in lr.largest
    ]
    if cluster == "representative":  # a cluster's similarities are its removals'
        assert [(c.min_similarity, c.max_similarity) for c in dr.largest] == [
            (c.min_similarity, c.max_similarity) for c in lr.largest
        ]
        pairs = [
            pq.read_table(tmp_path / engine / "pairs.parquet")
            .to_pandas()
            .sort_values(["id_a", "id_b"])
            for engine in ("local", "dask")
        ]
        pd.testing.assert_frame_equal(
            pairs[1].reset_index(drop=True), pairs[0].reset_index(drop=True)
        )


def test_a_chain_is_removed_whole_only_when_connected(client, chain, tmp_path):
    """Connected keeps A0 alone; by representative each removed document is alike to its
    kept one, measured exactly on the shingle sets as well as by the sketches."""
    root, texts = chain
    neighbours = [exact_jaccard(texts[i], texts[i + 1]) for i in range(CHAIN_LENGTH - 1)]
    assert all(0.85 <= j <= 0.9 for j in neighbours)
    assert exact_jaccard(texts[0], texts[-1]) < 0.2
    inputs = [str(root)]
    tables = {}
    for cluster in ("connected", "representative"):
        dedup = DedupOptions(threshold=0.75, cluster=cluster)
        run_dask(client, inputs, tmp_path / cluster, dedup, files_per_partition=1)
        tables[cluster] = pq.read_table(tmp_path / cluster / "clusters.parquet").to_pandas()
    ids = tables["connected"]["id"].tolist()
    by_id = dict(zip(ids, texts, strict=True))
    connected = tables["connected"]
    assert connected["keep"].tolist() == [True] + [False] * (CHAIN_LENGTH - 1)
    assert (connected["cluster"] == 0).all()
    assert connected["duplicate_of"].tolist()[1:] == [ids[0]] * (CHAIN_LENGTH - 1)
    assert exact_jaccard(by_id[ids[-1]], by_id[connected["duplicate_of"].iloc[-1]]) < 0.2

    rep = tables["representative"].set_index("id")
    _, sketches = read_corpus(inputs, DedupOptions())[2:]
    kept = rep["keep"].to_numpy()
    assert kept[0] and kept.sum() >= 5  # A20 cannot go for anything A0 keeps
    for i, row in enumerate(rep.itertuples()):
        if row.keep:
            assert row.cluster == i and pd.isna(row.duplicate_of)
            continue
        k = ids.index(row.duplicate_of)
        assert rep["keep"].iloc[k] and row.cluster == k < i
        assert row.similarity == Velmora.estimate_jaccard(sketches[i], sketches[k]) >= 0.75
        assert exact_jaccard(texts[i], texts[k]) >= 0.65


def test_no_documents_at_all(client, tmp_path):
    # refused as the local engine refuses it, once the workers' tallies are gathered
    write_jsonl(tmp_path / "empty.jsonl", [])
    with pytest.raises(BadInputError) as refused:
        run_dask(client, [str(tmp_path / "empty.jsonl")], tmp_path / "out")
    assert str(refused.value) == "no document read: 1 input file, 0 records (the inputs are empty)"
    assert not (tmp_path / "out" / "clusters.parquet").exists()


# ---- stages on their own ---------------------------------------------------------------------


def test_bucket_edges_link_each_bucket_to_its_smallest_id():
    frame = pd.DataFrame(
        {
            "band": np.array([0, 0, 1, 0, 1, 1, 0], np.int32),
            "key": np.array([5, 5, 5, 9, 5, 7, 5], np.uint64),
            "gid": np.array([8, 3, 4, 1, 2, 6, 11], np.int64),
        }
    )
    edges = bucket_edges(frame)
    # band 0 key 5: {3, 8, 11}; band 1 key 5: {2, 4}; buckets of one link nothing
    assert sorted(zip(edges.src, edges.dst, strict=False)) == [(2, 4), (3, 8), (3, 11)]


def test_band_keys_of_a_partition_are_the_index_keys():
    """The keys that travel through the shuffle are the ones the index files rows under."""
    rng = np.random.default_rng(3)
    rows = rng.integers(0, 2**64, size=(50, 16), dtype=np.uint64)
    for _ in range(20):  # planted: one band of row i copied into row j
        i, j, b = rng.integers(0, 50), rng.integers(0, 50), 2 * rng.integers(0, 8)
        rows[j, b : b + 2] = rows[i, b : b + 2]
    keys = band_keys(rows, 8)
    frame = kernels_candidates.band_rows(pd.DataFrame(keys, index=pd.Index(np.arange(50) * 10)))
    edges = bucket_edges(frame)
    from_edges, from_index = UnionFind(50), UnionFind(50)
    for s, d in zip(edges.src // 10, edges.dst // 10, strict=False):
        from_edges.union(int(s), int(d))
    index = Velmora.LSH(16, 8)
    index.insert(rows)
    for i in range(50):
        for j in index.query(rows[i]):
            from_index.union(i, j)
    # every edge is a candidate pair, and the edges join exactly the candidates' components
    assert all(
        int(d) // 10 in index.query(rows[int(s) // 10])
        for s, d in zip(edges.src, edges.dst, strict=False)
    )
    assert sorted(map(sorted, from_edges.groups())) == sorted(map(sorted, from_index.groups()))
    assert len(from_index.groups()) >= 3


@pytest.mark.parametrize("width, slots", [(0, None), (16, None), (16, 12)])
def test_a_partition_keeps_its_ids_in_arrow(tmp_path, width, slots):
    """Stage 1 hands on the sketched documents' ids as an Arrow string column, in order."""
    texts = [f"doc {i} " + "word " * (i % 5) for i in range(40)] + ["", "Größe ÉTÉ café x y"]
    path = tmp_path / "part.jsonl"
    path.write_text(
        "".join(json.dumps({"id": f"é{i}", "text": t}) + "\n" for i, t in enumerate(texts)),
        encoding="utf-8",
    )
    read = ReadOptions(id_field="id", batch_size=16)
    sources = expand_inputs([str(path)], read, Problems())
    dedup = DedupOptions(num_perm=16, min_words=4)
    docs, keys, counts, short = kernels_read.sketch_partition(
        3, sources, read, dedup, 4, width, False, slots
    )
    rows, want_short = sketch_documents(texts, dedup)
    kept = np.flatnonzero(~want_short)
    assert short.tolist() == want_short.tolist() and counts["too_short"] == int(want_short.sum())
    assert docs["doc_id"].dtype == pd.ArrowDtype(pa.string())
    assert docs["doc_id"].tolist() == [f"é{i}" for i in kept]
    assert docs.index.tolist() == ((3 << kernels_read.ID_BITS) | kept).tolist()
    # a banding over fewer slots keys the first ones only; the sketch travels whole
    assert np.array_equal(keys.to_numpy(np.uint64), band_keys(rows[:, : slots or 16].copy(), 4))
    if width:
        assert np.array_equal(docs[[f"s{j}" for j in range(width)]].to_numpy(np.uint64), rows)
    assert list(docs.columns) == list(kernels_read.doc_meta(width).columns)
    assert docs.dtypes.equals(kernels_read.doc_meta(width).dtypes)


def union_find_labels(n, u, v):
    uf = UnionFind(n)
    for a, b in zip(u.tolist(), v.tolist(), strict=False):
        uf.union(a, b)
    smallest = {}
    for x in range(n):
        smallest.setdefault(uf.find(x), x)
    return np.array([smallest[uf.find(x)] for x in range(n)])


def graph(kind, rng):
    n = 150
    if kind == "none":
        return n, np.empty(0, np.int64), np.empty(0, np.int64)
    if kind == "chain":  # a path in shuffled order: many rounds of min-label propagation
        perm = rng.permutation(n)
        return n, perm[:-1], perm[1:]
    if kind == "star":
        return n, np.full(n - 1, 90), np.r_[0:90, 91:n]
    u, v = rng.integers(0, n, 120), rng.integers(0, n, 120)  # sparse: many small components
    keep = u != v
    return n, u[keep], v[keep]


@pytest.mark.parametrize("kind", ["none", "chain", "star", "random"])
def test_components_match_union_find(client, kind):
    import dask.dataframe as dd

    n, u, v = graph(kind, np.random.default_rng(len(kind)))
    frame = pd.DataFrame(
        {"u": np.minimum(u, v).astype(np.int64), "v": np.maximum(u, v).astype(np.int64)}
    )
    result = components.connected_components(dd.from_pandas(frame, npartitions=3), client, 3)
    labels = result.labels.compute()
    got = np.arange(n)
    got[labels.node.to_numpy()] = labels.label.to_numpy()
    assert labels.node.is_unique
    np.testing.assert_array_equal(got, union_find_labels(n, u, v))
    assert (result.rounds == 0) == (kind == "none")


# ---- the command, and failures ---------------------------------------------------------------


def test_cli_on_a_running_scheduler_and_on_its_own_workers(client, shards, tmp_path, capsys):
    root, _ = shards
    common = [str(root), "--threshold", "0.45", "--min-words", "3"]
    assert cli.main(common + ["--output-dir", str(tmp_path / "local"), "--quiet"]) == 0
    assert (
        cli.main(
            common
            + [
                "--engine",
                "dask",
                "--scheduler",
                client.scheduler.address,
                "--output-dir",
                str(tmp_path / "sched"),
            ]
        )
        == 0
    )
    assert "components of candidates, each visited in keep order" in capsys.readouterr().out
    assert (
        cli.main(
            common
            + [
                "--engine",
                "dask",
                "--workers",
                "1",
                "--quiet",
                "--output-dir",
                str(tmp_path / "own"),
            ]
        )
        == 0
    )
    expected = cluster_table(tmp_path / "local" / "clusters.parquet")
    for name in ("sched", "own"):
        pd.testing.assert_frame_equal(cluster_table(tmp_path / name / "clusters.parquet"), expected)
        summary = json.loads((tmp_path / name / "summary.json").read_text())
        assert summary["engine"] == "dask" and summary["workers"] == (2 if name == "sched" else 1)


@pytest.mark.parametrize(
    "args,message",
    [
        (["--engine", "dask", "--confirm", "exact"], "--confirm exact"),
        (["--engine", "dask", "--save-index", "x"], "--save-index"),
        (["--engine", "dask", "--scheduler", "tcp://h:1", "--workers", "2"], "not both"),
        (["--engine", "dask", "--workers", "0"], "--workers"),
        (["--engine", "dask", "--workers", str(4 * (os.cpu_count() or 1) + 1)], "per core"),
        (["--engine", "dask", "--scheduler", "nonsense"], "missing port"),
        (["--engine", "dask", "--scheduler", "tcp://"], "not a scheduler address"),
        (["--engine", "dask", "--scheduler", "tcp://:8786"], "no host name"),
        (["--engine", "dask", "--scheduler", "nope://h:1"], "unknown protocol"),
        (
            ["--engine", "dask", "--scheduler", "tcp://h:1", "--output-dir", "s3://b/out"],
            "--output-dir at a URL is not available with --scheduler",
        ),
        (["--workers", "2"], "--engine dask"),
        (["--no-confirm"], "--engine dask"),
    ],
)
def test_cli_usage_errors(args, message, capsys, tmp_path):
    with pytest.raises(SystemExit) as exit_info:
        cli.main([str(tmp_path)] + args)
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err


@pytest.fixture
def bad_inputs(tmp_path):
    """Files with bad lines: the first file is the largest, so its partition finishes last."""
    w = Words(4)
    root = tmp_path / "bad"
    root.mkdir()
    write_jsonl(root / "a0.jsonl", [w.doc() for _ in range(400)], extra_lines=["not json"])
    for i in range(1, 8):
        write_jsonl(root / f"a{i}.jsonl", [w.doc()], extra_lines=['{"text": 7}', "{"])
    return root


@pytest.mark.parametrize("strict", [False, True])
def test_warnings_and_refusals_read_as_the_local_engines(
    client, bad_inputs, tmp_path, capsys, monkeypatch, strict
):
    """The same stderr, line for line: the prefix, the text, and the first bad input named."""
    monkeypatch.setattr(dask_plan, "MIN_PARTITION_BYTES", 1)  # several partitions
    common = [str(bad_inputs), "--quiet"] + (["--strict"] if strict else [])
    assert cli.main(common + ["--output-dir", str(tmp_path / "local")]) == int(strict)
    expected = capsys.readouterr().err
    dask_args = ["--engine", "dask", "--scheduler", client.scheduler.address]
    assert cli.main(common + dask_args + ["--output-dir", str(tmp_path / "dask")]) == int(strict)
    got = capsys.readouterr().err
    assert got == expected
    if strict:
        assert got.startswith(f"velmora-dedup: error: {bad_inputs}/a0.jsonl:401: ")
        assert got.count("\n") == 1
        assert os.listdir(tmp_path / "dask") == []
    else:
        # every bad line (none reaches a cap), then the skipped inputs by reason
        assert got.count("velmora-dedup: warning: ") == 15 + 1
        summary = json.loads((tmp_path / "dask" / "summary.json").read_text())
        assert summary["partitions"] > 1 and summary["bad_input"] == 15
        reasons = ", ".join(f"{n} {kind}" for kind, n in summary["bad_input_by_kind"].items())
        last = got.splitlines()[-1]
        assert last == f"velmora-dedup: warning: 15 bad inputs skipped, by reason: {reasons}"


@pytest.mark.parametrize("order", [("local", "dask"), ("dask", "local")])
def test_one_output_dir_for_both_engines_in_turn(client, shards, tmp_path, order):
    root, _ = shards
    inputs = [str(root)]
    out = tmp_path / "out"
    runs = {
        "local": lambda **kw: run_local(inputs, out, **kw),
        "dask": lambda **kw: run_dask(client, inputs, out, **kw),
    }
    runs[order[0]](jsonl=True)
    expected = cluster_table(out / "clusters.parquet")
    runs[order[1]]()
    assert json.loads((out / "summary.json").read_text()).get("engine", "local") == order[1]
    pd.testing.assert_frame_equal(cluster_table(out / "clusters.parquet"), expected)
    assert pq.read_table(out / "pairs.parquet").num_rows > 0
    assert not any(n.startswith(".velmora-dedup-partial-") for n in os.listdir(out))


def test_strict_failure_on_a_worker_leaves_no_output(client, shards, tmp_path, capsys):
    root, _ = shards
    out = tmp_path / "out"
    assert (
        cli.main(
            [
                str(root),
                "--engine",
                "dask",
                "--scheduler",
                client.scheduler.address,
                "--strict",
                "--output-dir",
                str(out),
            ]
        )
        == 1
    )
    assert "not valid JSON" in capsys.readouterr().err
    assert os.listdir(out) == []


@pytest.mark.parametrize("address", ["tcp://127.0.0.1:9", "127.0.0.1:1"])
def test_unreachable_scheduler_is_a_clear_error(tmp_path, capsys, address):
    import dask

    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        code = cli.main(
            [
                str(tmp_path),
                "--engine",
                "dask",
                "--scheduler",
                address,
                "--output-dir",
                str(tmp_path / "out"),
            ]
        )
    assert code == 1
    err = capsys.readouterr().err
    assert err.startswith(f"velmora-dedup: error: cannot use the Dask scheduler at {address}")
    assert err.count("\n") == 1
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_an_output_dir_error_is_not_blamed_on_the_scheduler(client, shards, tmp_path, capsys):
    root, _ = shards
    (tmp_path / "taken").write_text("a file where the output directory should go")
    args = [str(root), "--engine", "dask", "--scheduler", client.scheduler.address]
    assert cli.main(args + ["--output-dir", str(tmp_path / "taken")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("velmora-dedup: error: ") and err.count("\n") == 1
    assert "taken" in err and "scheduler" not in err


def test_connect_timeout_is_short_unless_dask_is_told_shorter():
    import dask

    assert dask_cluster._connect_timeout() == dask_cluster.CONNECT_TIMEOUT < 30
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        assert dask_cluster._connect_timeout() == 2


def _command(*args):
    import sys

    code = "import sys; from velmora_dedup.cli import main; sys.exit(main(sys.argv[1:]))"
    return [sys.executable, "-c", code, *map(str, args)]


def _wait_for_staging(out, proc, deadline):
    while time.monotonic() < deadline and proc.poll() is None:
        if out.exists() and any(n.startswith(".velmora-dedup-partial-") for n in os.listdir(out)):
            return True
        time.sleep(0.005)
    return False


@pytest.mark.parametrize("failure", ["workers fail at start-up", "scheduler killed mid-run"])
def test_a_failing_cluster_ends_the_command_in_one_line(shards, tmp_path, failure):
    """The whole stderr of the command is its one error line: Dask's own tracebacks stay hidden."""
    import subprocess
    import sys

    root, _ = shards
    out = tmp_path / "out"
    env = dict(os.environ)
    started = []
    try:
        if failure == "workers fail at start-up":
            (tmp_path / "fail.py").write_text("raise RuntimeError('no worker today')\n")
            env["DASK_DISTRIBUTED__WORKER__PRELOAD"] = json.dumps([str(tmp_path / "fail.py")])
            args = ["--workers", 1]
        else:
            info = tmp_path / "scheduler.json"  # a free port, named by the scheduler
            scheduler = subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0"]
                + ["--dashboard-address", ":0", "--scheduler-file", str(info)],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            started.append(scheduler)
            deadline, address = time.monotonic() + 60, None
            while address is None and time.monotonic() < deadline:
                try:
                    address = json.loads(info.read_text())["address"]
                except (OSError, ValueError):  # not written yet, or not wholly
                    time.sleep(0.05)
            assert address is not None, "the scheduler did not start"
            started.append(
                subprocess.Popen(
                    [sys.executable, "-m", "distributed.cli.dask_worker", address]
                    + ["--nthreads", "1", "--no-dashboard"],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
            )
            with distributed.Client(address, timeout=60) as probe:
                probe.wait_for_workers(1, timeout=60)
            args = ["--scheduler", address]
        proc = subprocess.Popen(
            _command(root, "--engine", "dask", *args, "--output-dir", out),
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        if failure == "scheduler killed mid-run":
            assert _wait_for_staging(out, proc, time.monotonic() + 60), "the run never started"
            scheduler.kill()
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        for p in started:
            p.kill()
            p.wait()
    assert proc.returncode == 1, stderr
    assert stderr.startswith("velmora-dedup: error: ") and stderr.count("\n") == 1, stderr
    assert stdout == ""
    assert not out.exists() or os.listdir(out) == []


def test_worker_killed_mid_run(client, tmp_path):
    """Dask recomputes the lost work: the same clusters, or a clear error and no output."""
    w = Words(11)
    shard_dir = tmp_path / "many"
    shard_dir.mkdir()
    for s in range(12):
        docs = [w.doc(60) for _ in range(150)]
        docs += [w.edit(d, 2) for d in docs[:20]]
        write_jsonl(shard_dir / f"s{s:02d}.jsonl", docs)
    inputs = [str(shard_dir)]
    run_local(inputs, tmp_path / "local")

    outcome = {}

    def work():
        try:
            outcome["result"] = run_dask(client, inputs, tmp_path / "dask", files_per_partition=1)
        except RunError as error:
            outcome["error"] = error

    thread = threading.Thread(target=work)
    thread.start()
    deadline = time.monotonic() + 60
    victim = None
    while victim is None and time.monotonic() < deadline and thread.is_alive():
        for address, keys in client.processing().items():
            if any("sketch_partition" in str(k) for k in keys):
                victim = address
                break
        time.sleep(0.01)
    assert victim is not None, "the run never started a sketching task"
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    thread.join(120)
    assert not thread.is_alive()
    if "error" in outcome:
        assert "no output was written" in str(outcome["error"])
        assert not (tmp_path / "dask").exists() or os.listdir(tmp_path / "dask") == []
    else:
        pd.testing.assert_frame_equal(
            cluster_table(tmp_path / "dask" / "clusters.parquet"),
            cluster_table(tmp_path / "local" / "clusters.parquet"),
        )
    client.wait_for_workers(2, timeout=60)  # the nanny brings the worker back

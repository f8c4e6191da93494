"""The exact-duplicate pass: documents of equal normalised text are grouped by a
128-bit hash before sketching, and every copy but one takes the answer the
near-duplicate rule gives an identical copy, in both engines."""

import json
import math
import random
import re
import tempfile
from dataclasses import replace

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import xxhash

import corpus_fixtures as corpus
import rep_model
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide import pipeline
from velmora_dedup.decide import representatives as rep
from velmora_dedup.engines import local
from velmora_dedup.engines.local import exact as local_exact
from velmora_dedup.engines.local import read as local_read
from velmora_dedup.io import ReadOptions
from velmora_dedup.io.problems import Problems
from velmora_dedup.results.run import open_inputs
from velmora_dedup.results.stages import StageTimer
from velmora_dedup.text.sketch import TextBuffer, text_hashes
from velmora_dedup.text.tokens import normalise, word_count
from words_model import lowered

# ---- a pure-Python model of the hash and of the groups -------------------------------------

# Two XXH3-64 halves of the UTF-8 bytes, each with a fixed seed: b"dockey-0" and b"dockey-1"
# read big-endian.
KEY_SEEDS = [int.from_bytes(b"dockey-0", "big"), int.from_bytes(b"dockey-1", "big")]


def model_hash(data: bytes) -> tuple[int, int]:
    return xxhash.xxh3_64_intdigest(data, seed=KEY_SEEDS[0]), xxhash.xxh3_64_intdigest(
        data, seed=KEY_SEEDS[1]
    )


def model_text(text: str, mode: str) -> bytes:
    """What the sketcher shingles, as the hashed bytes."""
    if mode == "whitespace":
        t = " ".join(text.split())
    elif mode == "char":
        # character mode keeps runs of unspaced letters whole
        t = " ".join(re.findall(r"[^\W_]+", lowered(text)))
    else:
        t = normalise(text)
    return t.encode("utf-8", "surrogatepass")


def model_exact_of(texts, mode, min_words, rank):
    """Per document: its group's first in keep order ``rank`` when it is another member
    of a group of equal normalised text, else -1; too-short documents are never grouped."""
    groups: dict[bytes, list[int]] = {}
    for i, t in enumerate(texts):
        if word_count(t, mode) >= max(min_words, 1):
            groups.setdefault(model_text(t, mode), []).append(i)
    out = [-1] * len(texts)
    for members in groups.values():
        first = min(members, key=lambda i: rank[i])
        for i in members:
            if i != first:
                out[i] = first
    return out


def keep_rank(texts, keep, values):
    if keep == "first":
        key = [(0, 0.0, i) for i in range(len(texts))]
    elif keep == "longest":
        key = [(0, -word_count(t), i) for i, t in enumerate(texts)]
    else:
        key = [(v is None, -(v or 0.0), i) for i, v in enumerate(values)]
    rank = [0] * len(texts)
    for place, (*_, i) in enumerate(sorted(key)):
        rank[i] = place
    return rank


def random_text(rng: random.Random) -> str:
    alphabet = "aZ 0\t\n.,_-İıΣσςΟΔΟΣ é\u00e9\u0301ß\u1e9e日本語😀\u2028\u00a0Ǆ"
    if rng.random() < 0.1:
        alphabet += "\ud800\udfff"  # lone surrogates
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40)))


# ---- the native hash -------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["word", "char", "whitespace"])
@pytest.mark.parametrize("form", ["list", "arrow", "buffer"])
def test_native_hash_is_the_model_hash_of_the_normalised_text(mode, form):
    rng = random.Random(7)
    texts = [random_text(rng) for _ in range(300)]
    texts += ["", "a", "x" * 7, "y" * 8, "z" * 9, "Hello,   WORLD!", "ΟΔΟΣ ΣΑ"]
    if form != "list":  # UTF-8 forms cannot hold a lone surrogate
        texts = [t.encode("utf-8", "replace").decode("utf-8", "replace") for t in texts]
        texts = [t for t in texts if "\ud800" not in t and "\udfff" not in t]
    if form == "arrow":
        given = pa.chunked_array([texts[:100], texts[100:]], type=pa.large_string())
    elif form == "buffer":
        data = [t.encode() for t in texts]
        given = TextBuffer(b"".join(data), np.cumsum([0] + [len(d) for d in data]))
    else:
        given = texts
    got = text_hashes(given, shingle=mode, num_threads=2)
    want = np.array([model_hash(model_text(t, mode)) for t in texts], dtype=np.uint64)
    assert got.shape == (len(texts), 2) and got.dtype == np.uint64
    np.testing.assert_array_equal(got, want)


def test_native_hash_refuses_invalid_utf8_as_the_sketcher_does():
    with pytest.raises(ValueError, match=r"texts\[1\] is not valid UTF-8"):
        text_hashes(TextBuffer(b"ok\xff", [0, 2, 3]))
    with pytest.raises(TypeError, match=r"texts\[0\] is None"):
        text_hashes([None])
    assert text_hashes([]).shape == (0, 2)


# ---- which documents are exact copies -------------------------------------------------------

D = corpus.texts()["D"]
GROUPING_CASES = [
    # (texts, shingle, min_words): equal normalised text is an exact copy
    ([D, D.upper(), "  " + D.replace(" ", " \n\t ") + " !!", D + " more"], "word", 0),
    ([D, D.upper(), " " + D.replace(" ", "  "), D.replace(" ", "-")], "char", 0),
    # whitespace shingles keep case and punctuation: only the spacing may differ
    ([D, D.upper(), " " + D.replace(" ", "\n"), D.replace(" ", "-")], "whitespace", 0),
    # too-short copies are never grouped (and stay kept)
    (["three short words", "Three short words", D, D], "word", 10),
    (["", "...", "!!", "a b", "a  b"], "word", 0),
]


@pytest.mark.parametrize("texts, shingle, min_words", GROUPING_CASES)
@pytest.mark.parametrize("keep", ["first", "longest", "field"])
def test_exact_of_is_the_group_first_in_keep_order(tmp_path, texts, shingle, min_words, keep):
    values = [float((i * 7) % 5) if i % 4 != 3 else None for i in range(len(texts))]
    path = _write(tmp_path / "docs.jsonl", texts, values)
    dedup = DedupOptions(shingle=shingle, min_words=min_words, keep=keep, threshold=0.5)
    options = _options(path, dedup, keep)
    corpus_ = _read(options)
    rank = keep_rank(texts, keep, values)
    want = model_exact_of(texts, shingle, min_words, rank)
    np.testing.assert_array_equal(corpus_.exact_of(), want)
    # each group has one sketch row, that of its survivor
    grouped = [i for i, w in enumerate(want) if w < 0 and not corpus_.too_short[i]]
    assert sorted(corpus_.sketch_doc.tolist()) == grouped
    result = local.run(options)
    assert result.summary["exact_duplicates"] == sum(w >= 0 for w in want)
    for i, w in enumerate(want):
        if w >= 0 and result.keep[w]:
            assert (result.duplicate_of[i], result.similarity[i]) == (w, 1.0)


def _read(options):
    problems = Problems()
    sources = open_inputs(options.inputs, options.read, problems)
    with tempfile.TemporaryDirectory() as work:
        corpus_ = local_read._read_and_sketch(sources, options, problems, work, StageTimer())
        corpus_.store.close()
    return corpus_


# ---- the same answer with the pass on and off ----------------------------------------------

T = corpus.texts()
# copies of kept and removed documents, near and exact, with keep values that put
# a later copy first; B2 is an exact copy of B, which A removes in representative mode
COPIES = [
    ("A", T["A"], 1.0),
    ("B", T["B"], 2.0),
    ("D1", T["D"], 1.0),
    ("B2", "  " + T["B"].upper(), 3.0),
    ("D2", T["D"].upper() + " .", 9.0),
    ("C", T["C"], None),
    ("F", T["F"], 4.0),
    ("D3", T["D"], 9.0),
    ("G", T["G"], 2.0),
    ("s1", "three short words", 1.0),
    ("s2", "three short words", 5.0),
    ("e1", "...", None),
    ("e2", "...", 1.0),
    ("C2", T["C"], 8.0),
    ("A2", T["A"], 0.5),
]


def _write(path, texts, values, ids=None):
    with open(path, "w") as f:
        for i, (t, v) in enumerate(zip(texts, values, strict=True)):
            row = {"id": ids[i] if ids else f"d{i}", "text": t}
            if v is not None:
                row["score"] = v
            f.write(json.dumps(row) + "\n")
    return path


def _options(path, dedup, keep, **flat):
    read = ReadOptions(id_field="id", keep_field="score" if keep == "field" else None)
    return RunOptions([str(path)], dedup, read, progress=False, **flat)


def _fixtures(tmp_path):
    """(name, inputs, read options, keep rules) of every corpus fixture."""
    yield (
        "jsonl",
        corpus.write_jsonl(tmp_path / "c.jsonl", corpus.NAMES),
        ReadOptions(id_field="id"),
        ("first", "longest"),
    )
    yield (
        "parquet",
        corpus.write_parquet(tmp_path / "c.parquet", corpus.NAMES),
        ReadOptions(id_column="doc", column="body"),
        ("first", "longest"),
    )
    yield (
        "tree",
        corpus.write_tree(tmp_path / "tree", corpus.NAMES),
        ReadOptions(),
        (
            "first",
            "longest",
        ),
    )
    texts = [t for _, t, _ in COPIES]
    path = _write(
        tmp_path / "copies.jsonl", texts, [v for *_, v in COPIES], [n for n, *_ in COPIES]
    )
    yield "copies", path, ReadOptions(id_field="id"), ("first", "longest", "field")


def _answer(out):
    table = pq.read_table(out / "clusters.parquet").to_pylist()
    rows = sorted(table, key=lambda r: r["id"])
    ids = [r["id"] for r in rows]
    # cluster numbers as the id of the kept document, comparable across engines
    kept_id = {r["cluster"]: r["id"] for r in rows if r["keep"]}
    return [
        (
            r["id"],
            kept_id.get(r["cluster"], r["cluster"]),
            r["keep"],
            r["duplicate_of"],
            None if r["similarity"] is None or math.isnan(r["similarity"]) else r["similarity"],
        )
        for r in rows
    ], ids


def _run(engine, inputs, read, dedup, out, client=None):
    options = RunOptions([str(inputs)], dedup, read, output_dir=str(out), progress=False)
    if engine == "local":
        return local.run(options)
    from velmora_dedup.config.engines import DaskOptions
    from velmora_dedup.engines import dask as dask_engine

    return dask_engine.run(replace(options, dask=DaskOptions()), client=client)


def _same_answer(on, off, loose=False):
    """Equal answers. ``loose``: in connected mode a removed document's similarity is
    that of its pair with the kept one only when the bucket stars compared that pair,
    and without its copies the stars can compare another set of pairs: there equal
    only where both runs know it."""
    if not loose:
        assert on == off
        return
    assert [r[:4] for r in on] == [r[:4] for r in off]
    for a, b in zip(on, off, strict=True):
        assert a[4] is None or b[4] is None or a[4] == b[4], (a, b)


@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize(
    "shingle, confirm", [("word", "estimate"), ("whitespace", "estimate"), ("word", "exact")]
)
def test_the_pass_changes_no_answer_local(tmp_path, cluster, shingle, confirm):
    for name, inputs, read, rules in _fixtures(tmp_path):
        for keep in rules:
            dedup = DedupOptions(
                threshold=corpus.THRESHOLD,
                min_words=2,
                cluster=cluster,
                keep=keep,
                shingle=shingle,
                confirm=confirm,
            )
            if keep == "field":
                read = replace(read, keep_field="score")
            answers, summaries = [], []
            for exact in (True, False):
                out = tmp_path / f"{name}-{keep}-{exact}"
                result = _run("local", inputs, read, replace(dedup, exact=exact), out)
                answers.append(_answer(out)[0])
                summaries.append(result.summary)
            _same_answer(*answers, loose=name == "copies" and cluster == "connected")
            assert summaries[0]["exact_duplicates"] > 0 or shingle == "whitespace", name
            assert summaries[1]["exact_duplicates"] == 0
            for key in ("documents_removed", "clusters", "too_short", "documents"):
                assert summaries[0][key] == summaries[1][key]


def test_a_copy_of_a_removed_document_duplicates_what_removed_it(tmp_path):
    # B is removed for A; its copy B2, after the kept F and C in keep order, must name
    # A as well, never B (no removal chain)
    texts = [T["A"], T["B"], T["F"], T["B"]]
    path = _write(tmp_path / "docs.jsonl", texts, [None] * 4)
    for cluster in ("representative", "connected"):
        dedup = DedupOptions(threshold=corpus.THRESHOLD, cluster=cluster)
        result = local.run(_options(path, dedup, "first"))
        assert result.duplicate_of.tolist() == [-1, 0, -1, 0]
        assert result.similarity[3] == result.similarity[1] < 1.0
        assert result.summary["exact_duplicates"] == 1


def test_keep_field_picks_the_highest_copy_and_its_sketch_stands_for_all(tmp_path):
    # the first copy is sketched; the survivor is the copy of highest value, and the
    # near duplicate F is removed for that survivor, not for the first copy
    texts = [T["D"], T["F"], T["D"], T["D"].upper()]
    path = _write(tmp_path / "docs.jsonl", texts, [1.0, 10.0, 5.0, 3.0])
    for cluster in ("representative", "connected"):
        dedup = DedupOptions(threshold=corpus.THRESHOLD, cluster=cluster, keep="field")
        result = local.run(_options(path, dedup, "field"))
        assert result.keep.tolist() == [False, True, False, False]
        # F has the highest value so it is kept; every D copy is removed for it
        assert result.duplicate_of.tolist() == [1, -1, 1, 1]
    path = _write(tmp_path / "docs2.jsonl", texts, [1.0, 0.0, 5.0, 3.0])
    for cluster in ("representative", "connected"):
        dedup = DedupOptions(threshold=corpus.THRESHOLD, cluster=cluster, keep="field")
        result = local.run(_options(path, dedup, "field"))
        assert result.keep.tolist() == [False, False, True, False]
        assert result.duplicate_of.tolist() == [2, 2, -1, 2]
        assert result.similarity[[0, 3]].tolist() == [1.0, 1.0]


def test_copies_against_a_saved_index_take_the_saved_match(tmp_path):
    index = tmp_path / "index"
    old = _write(tmp_path / "old.jsonl", [T["A"], T["G"]], [None] * 2, ["oA", "oG"])
    local.run(
        _options(old, DedupOptions(threshold=corpus.THRESHOLD), "first", save_index=str(index))
    )
    new = _write(
        tmp_path / "new.jsonl", [T["B"], T["D"], T["B"].upper(), T["D"], T["G"]], [None] * 5
    )
    answers = []
    for exact in (True, False):
        out = tmp_path / f"out-{exact}"
        dedup = DedupOptions(threshold=corpus.THRESHOLD, exact=exact)
        result = local.run(_options(new, dedup, "first", against=str(index), output_dir=str(out)))
        answers.append(pq.read_table(out / "clusters.parquet").to_pylist())
        assert result.summary["exact_duplicates"] == (2 if exact else 0)
    assert answers[0] == answers[1]
    rows = answers[0]
    assert [r["duplicate_of_saved"] for r in rows] == ["oA", None, "oA", None, "oG"]
    assert [r["duplicate_of"] for r in rows] == ["oA", None, "oA", "d1", "oG"]


# ---- the Dask engine ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("dask.dataframe")
    import logging

    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=False,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


def _run_dask(client, inputs, read, dedup, out):
    from velmora_dedup.config.engines import DaskOptions
    from velmora_dedup.engines import dask as dask_engine

    options = RunOptions(
        [str(inputs)],
        dedup,
        read,
        output_dir=str(out),
        dask=DaskOptions(files_per_partition=1),
    )
    return dask_engine.run(options, client)


# Dask runs take seconds each: every fixture, not every keep rule on each
DASK_RULES = {
    "jsonl": ("first",),
    "parquet": ("longest",),
    "tree": ("first",),
    "copies": ("field",),
}


# One case per fixture: each makes several Dask runs, and as cases of their own they
# spread over the suite's worker processes.
@pytest.mark.parametrize("fixture", list(DASK_RULES))
@pytest.mark.parametrize("cluster", ["representative", "connected"])
def test_the_pass_changes_no_answer_dask(client, tmp_path, cluster, fixture):
    for name, inputs, read, rules in _fixtures(tmp_path):
        if name != fixture:
            continue
        for keep in DASK_RULES.get(name, rules):
            dedup = DedupOptions(
                threshold=corpus.THRESHOLD, min_words=2, cluster=cluster, keep=keep
            )
            if keep == "field":
                read = replace(read, keep_field="score")
            answers, summaries = [], []
            for exact in (True, False):
                out = tmp_path / f"{name}-{keep}-{exact}"
                result = _run_dask(client, inputs, read, replace(dedup, exact=exact), out)
                answers.append(_answer(out)[0])
                summaries.append(result.summary)
            _same_answer(*answers, loose=name == "copies" and cluster == "connected")
            assert summaries[0]["exact_duplicates"] > 0, name
            assert summaries[1]["exact_duplicates"] == 0
            # and the local engine's answer, counts and pairs
            local_out = tmp_path / f"{name}-{keep}-local"
            lr = _run("local", inputs, read, dedup, local_out)
            _same_answer(answers[0], _answer(local_out)[0], loose=cluster == "connected")
            for key in ("documents_removed", "clusters", "too_short", "exact_duplicates"):
                assert summaries[0][key] == lr.summary[key], key
            if cluster == "representative":
                assert summaries[0]["confirmed_pairs"] == lr.summary["confirmed_pairs"]
                assert summaries[0]["candidates"] == lr.summary["candidates"]
                got = pq.read_table(tmp_path / f"{name}-{keep}-True" / "pairs.parquet")
                want = pq.read_table(local_out / "pairs.parquet")
                assert sorted(got.to_pylist(), key=str) == sorted(want.to_pylist(), key=str)


@pytest.mark.parametrize(
    "keep, colliding, threads, min_words",
    [
        ("first", False, 1, 0),
        ("longest", False, 3, 0),
        ("first", True, 3, 0),
        # too-short texts whose copies come in later batches, sketched on other threads
        ("first", False, 3, 4),
        ("longest", True, 2, 4),
    ],
)
def test_exact_of_across_batches_and_levels_of_seen_texts(
    tmp_path, monkeypatch, keep, colliding, threads, min_words
):
    # Tiny tables and batches: the seen texts' tables grow from two slots many times
    # over, and copies still find their first copy. With several threads, batches are
    # hashed and sketched ahead of their lookups.
    monkeypatch.setattr(local_exact, "FIRST_SLOTS", 2)
    if colliding:
        # Distinct texts whose keys share their first 64 bits (3 values for 25
        # texts): only the next 32 tell them apart, in one table's run of slots.
        def hashes(texts, **kwargs):
            out = text_hashes(texts, **kwargs)
            out[:, 0] %= np.uint64(3)
            return out

        monkeypatch.setattr(local_read, "text_hashes", hashes)
    rng = random.Random(11)
    distinct = [" ".join(f"w{rng.randrange(50)}" for _ in range(1 + i % 8)) for i in range(25)]
    texts = []
    for _ in range(90):
        text = rng.choice(distinct)
        # copies that differ in case and spacing only: equal once normalised
        texts.append(rng.choice([text, text.upper(), "  " + text.replace(" ", "   ")]))
    path = _write(tmp_path / "docs.jsonl", texts, [None] * len(texts))
    dedup = DedupOptions(
        shingle="word", min_words=min_words, keep=keep, threshold=0.5, threads=threads
    )
    options = replace(_options(path, dedup, keep), read=ReadOptions(id_field="id", batch_size=4))
    corpus_ = _read(options)
    want = model_exact_of(texts, "word", min_words, keep_rank(texts, keep, [None] * len(texts)))
    np.testing.assert_array_equal(corpus_.exact_of(), want)
    words = [len(t.split()) for t in texts]
    np.testing.assert_array_equal(corpus_.too_short, [n < max(min_words, 1) for n in words])
    grouped = [i for i, w in enumerate(want) if w < 0 and not corpus_.too_short[i]]
    assert sorted(corpus_.sketch_doc.tolist()) == grouped
    long_enough = {
        tuple(t.lower().split()) for t, n in zip(texts, words, strict=True) if n >= min_words
    }
    assert len(grouped) == len(long_enough)
    # the answer of the whole run is that of one thread, batch by batch
    one = local.run(replace(options, dedup=replace(dedup, threads=1)))
    many = local.run(options)
    for field in ("cluster", "keep", "too_short", "duplicate_of"):
        assert np.array_equal(getattr(one, field), getattr(many, field)), field


# ---- each copy decided at its own place in keep order ----------------------------------------
#
# The sequential visit over every document (tests/rep_model.py) is the rule; a copy has
# its survivor's band keys and similarities, and stands anywhere after it in keep order.

LEVELS = np.array([0.3, 0.6, 0.8, 0.85, 0.9, 1.0])  # repeated values make ties


def _copies_graph(seed, n_items, n_copies, bands, alphabet):
    """Items with random keys and similarities, and copies of random items placed
    anywhere after their item in keep order: ``(keys, sim, rank, survivor)`` of all
    documents, the items first."""
    rng = np.random.default_rng(seed)
    keys = rng.integers(0, alphabet, size=(bands, n_items)).astype(np.uint64)
    sim = LEVELS[rng.integers(0, len(LEVELS), size=(n_items, n_items))]
    sim = np.triu(sim, 1)
    sim = sim + sim.T
    np.fill_diagonal(sim, 1.0)
    survivor = rng.integers(0, n_items, size=n_copies)
    every = np.r_[np.arange(n_items), survivor]
    # a keep order of every document in which each copy comes after its item
    place = rng.permutation(len(every)).astype(float)
    place[n_items:] = np.maximum(place[n_items:], place[survivor] + 0.5)
    rank = np.empty(len(every), dtype=np.int64)
    rank[np.argsort(place, kind="stable")] = np.arange(len(every))
    return keys[:, every], sim[np.ix_(every, every)], rank, survivor


@pytest.mark.parametrize(
    "seed, n_items, n_copies, bands, alphabet",
    [(1, 12, 10, 1, 2), (2, 30, 25, 3, 5), (3, 40, 40, 2, 4), (4, 25, 60, 4, 3), (5, 8, 3, 1, 1)],
)
@pytest.mark.parametrize("no_confirm", [False, True])
def test_copies_of_removed_items_are_decided_as_the_sequential_visit(
    monkeypatch, seed, n_items, n_copies, bands, alphabet, no_confirm
):
    monkeypatch.setattr(rep, "EXPAND_BLOCK", 3)  # many blocks of candidate pairs
    keys, sim, rank, survivor = _copies_graph(seed, n_items, n_copies, bands, alphabet)
    want_dup, want_sim = rep_model.visit(keys, len(rank), rank, sim, 0.8, no_confirm)
    # the visit over the items alone, in their keep order, then the copies
    item_rank = np.argsort(np.argsort(rank[:n_items]))
    similarity = None if no_confirm else (lambda a, b: sim[a, b])
    found = rep.representatives(keys[:, :n_items], n_items, item_rank, similarity, 0.8)
    np.testing.assert_array_equal(found.duplicate_of, want_dup[:n_items])
    rows = rep.bucket_rows(keys[:, :n_items], n_items, item_rank)
    before = np.array([(rank[:n_items] < r).sum() for r in rank[n_items:]], dtype=np.int64)
    gone = found.duplicate_of[survivor] >= 0
    dup, got_sim, _ = rep.copies_of_removed(
        rows, item_rank, found, survivor[gone], before[gone], similarity, 0.8
    )
    # a copy of a kept item duplicates it; the visit numbers that item as itself
    np.testing.assert_array_equal(want_dup[n_items:][~gone], survivor[~gone])
    np.testing.assert_array_equal(dup, want_dup[n_items:][gone])
    np.testing.assert_array_equal(got_sim, want_sim[n_items:][gone])


# Random corpora: near-duplicate families (windows of one word sequence), with exact
# copies under case and spacing variants planted before and after their near
# duplicates, of documents that are kept and of ones that are removed.


def _variant(rng, text):
    kind = rng.randrange(4)
    if kind == 0:
        return text.upper()
    if kind == 1:
        return "  " + text.replace(" ", " \n\t ") + " "
    if kind == 2:
        return text.title().replace(" ", "  ")
    return text


def random_corpus(seed, families=6, size=40):
    rng = random.Random(seed)
    texts = []
    for f in range(families):
        words = [f"f{f}w{rng.randrange(10**6)}" for _ in range(size + 40)]
        for _ in range(rng.randrange(2, 6)):
            start = rng.randrange(0, 12)
            texts.append(" ".join(words[start : start + size]))
    texts += ["two words", "Two  WORDS", ""]
    for _ in range(len(texts) // 2):
        texts.insert(rng.randrange(len(texts) + 1), _variant(rng, rng.choice(texts)))
    values = [None if rng.random() < 0.2 else float(rng.randrange(4)) for _ in texts]
    return texts, values


def _model(texts, values, dedup):
    """``(keep, duplicate_of, similarity)`` per document by the rule, in pure Python
    over every document's sketch (no exact pass): candidates share a band of slots,
    the similarity is the fraction of equal slots."""
    sketches, too_short = pipeline.sketch_documents(texts, replace(dedup, exact=False))
    choice = pipeline.band_choice(dedup)
    docs = [i for i in range(len(texts)) if not too_short[i]]
    rows = [tuple(int(v) for v in row) for row in sketches]
    ids: dict = {}
    keys = np.array(
        [
            [
                ids.setdefault((j, r[j * choice.rows : (j + 1) * choice.rows]), len(ids))
                for r in rows
            ]
            for j in range(choice.bands)
        ],
        dtype=np.uint64,
    ).reshape(choice.bands, len(rows))
    sim = [[sum(x == y for x, y in zip(a, b, strict=True)) / len(a) for b in rows] for a in rows]
    full = keep_rank(texts, dedup.keep, values)
    rank = np.argsort(np.argsort([full[d] for d in docs]))
    n = len(texts)
    keep, dup, similarity = [True] * n, [-1] * n, [None] * n
    if dedup.cluster == "representative":
        got, score = rep_model.visit(keys, len(docs), rank, sim, dedup.threshold)
        for i, d in enumerate(docs):
            if got[i] >= 0:
                keep[d], dup[d], similarity[d] = False, docs[got[i]], float(score[i])
        return keep, dup, similarity
    near = rep_model.candidates(keys, len(docs))
    label = list(range(len(docs)))

    def find(x):
        while label[x] != x:
            x = label[x]
        return x

    for a in range(len(docs)):
        for b in near[a]:
            if sim[a][b] >= dedup.threshold:
                label[find(a)] = find(b)
    first: dict = {}
    for i in sorted(range(len(docs)), key=lambda i: rank[i]):
        first.setdefault(find(i), i)
    for i, d in enumerate(docs):
        k = first[find(i)]
        if k != i:
            keep[d], dup[d] = False, docs[k]
            if k in near[i] and sim[i][k] >= dedup.threshold:
                similarity[d] = sim[i][k]
    return keep, dup, similarity


def _table_answer(out):
    """(keep, duplicate_of as a document number, similarity, cluster as a document
    number) per document of a run's cluster table, ids being ``d<number>``."""
    rows = sorted(
        pq.read_table(out / "clusters.parquet").to_pylist(), key=lambda r: int(r["id"][1:])
    )
    kept = {r["cluster"]: int(r["id"][1:]) for r in rows if r["keep"]}
    return [
        (
            r["keep"],
            -1 if r["duplicate_of"] is None else int(r["duplicate_of"][1:]),
            None if r["similarity"] is None or math.isnan(r["similarity"]) else r["similarity"],
            kept[r["cluster"]],
        )
        for r in rows
    ]


def _same_table(on, off, cluster):
    """The answer with the pass equals the one without: every column by representative;
    connected, a removed document's similarity is known only where the bucket stars
    compared its pair with the kept one, which the copies can change (equal where both
    runs know it)."""
    if cluster == "representative":
        assert on == off
        return
    assert [(a[0], a[1], a[3]) for a in on] == [(a[0], a[1], a[3]) for a in off]
    for a, b in zip(on, off, strict=True):
        assert a[2] is None or b[2] is None or a[2] == b[2], (a, b)


def _check_against_model(answer, texts, values, dedup):
    keep, dup, similarity = _model(texts, values, dedup)
    assert [a[0] for a in answer] == keep
    assert [a[1] for a in answer] == dup
    want_cluster = [i if k else d for i, (k, d) in enumerate(zip(keep, dup, strict=True))]
    assert [a[3] for a in answer] == want_cluster
    if dedup.cluster == "representative":
        assert [a[2] for a in answer] == similarity
    else:
        # connected: known where the run compared the pair with the kept one
        for a, s in zip(answer, similarity, strict=True):
            assert a[2] is None or a[2] == s


def _check_summaries(on, off, texts, dedup, answer):
    copies = model_exact_of(texts, dedup.shingle, dedup.min_words, [0] * len(texts))
    assert on["exact_duplicates"] == sum(c >= 0 for c in copies) > 0
    assert off["exact_duplicates"] == 0
    removed = sum(not a[0] for a in answer)
    for key in ("documents", "documents_removed", "clusters", "too_short"):
        assert on[key] == off[key], key
    assert on["documents_removed"] == removed
    assert on["documents"] == len(texts)
    assert on["confirmed_pairs"] <= on["candidates"]


def four_documents():
    # the fourth is the second upper-cased; the third, kept, is nearer to the second
    # than the first is: the copy is removed for the third
    rng = random.Random(5)
    words = [f"w{rng.randrange(10**6)}" for _ in range(260)]
    texts = [" ".join(words[a : a + 200]) for a in (0, 18, 26)]
    return [*texts, texts[1].upper()]


def test_the_four_documents_copy_is_removed_for_the_nearest_kept_one():
    import velmora_dedup

    texts = four_documents()
    on = velmora_dedup.deduplicate(texts, ngram=2)
    off = velmora_dedup.deduplicate(texts, ngram=2, exact=False)
    assert on.summary["exact_duplicates"] == 1
    for name in ("keep", "cluster", "duplicate_of", "similarity"):
        np.testing.assert_array_equal(getattr(on, name), getattr(off, name), err_msg=name)
    assert on.duplicate_of.tolist() == [-1, 0, -1, 2]
    assert on.similarity[3] > on.similarity[1]
    keep, dup, similarity = _model(texts, [None] * 4, DedupOptions(ngram=2))
    assert on.keep.tolist() == keep and on.duplicate_of.tolist() == dup
    assert on.similarity[3] == similarity[3]
    pairs = {(r["row_a"], r["row_b"]) for r in on.pairs.to_pylist()}
    assert (2, 3) in pairs


def _corpus_run(tmp_path, name, texts, values, dedup, engine="local", client=None):
    path = _write(tmp_path / f"{name}.jsonl", texts, values)
    read = ReadOptions(id_field="id", keep_field="score" if dedup.keep == "field" else None)
    answers, summaries = [], []
    for exact in (True, False):
        out = tmp_path / f"{name}-{exact}"
        _run(engine, path, read, replace(dedup, exact=exact), out, client)
        answers.append(_table_answer(out))
        summaries.append(json.loads((out / "summary.json").read_text()))
    return answers, summaries


CORPUS_CASES = [
    # (seed, shingle, confirm)
    (1, "word", "estimate"),
    (2, "word", "estimate"),
    (3, "char", "estimate"),
    (4, "word", "exact"),
]


@pytest.mark.parametrize("seed, shingle, confirm", CORPUS_CASES)
@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize("keep", ["first", "longest", "field"])
def test_random_corpora_same_answer_with_the_pass_and_the_model_local(
    tmp_path, seed, shingle, confirm, cluster, keep
):
    texts, values = random_corpus(seed)
    if seed == 1:
        texts = four_documents() + texts  # the named case among the others
        values = [None] * 4 + values
    dedup = DedupOptions(
        threshold=0.75, ngram=2, shingle=shingle, confirm=confirm, cluster=cluster, keep=keep
    )
    (on, off), (s_on, s_off) = _corpus_run(tmp_path, "c", texts, values, dedup)
    _same_table(on, off, cluster)
    if confirm == "estimate":  # the model measures by the sketch
        _check_against_model(on, texts, values, dedup)
        # and deciding again from the run's saved candidates, at its threshold
        from velmora_dedup.cli import main

        again = tmp_path / "again"
        argv = ["retune", str(tmp_path / "c-True"), "--threshold", str(dedup.threshold)]
        assert main([*argv, "--output-dir", str(again), "--quiet"]) == 0
        _same_table(_table_answer(again), on, cluster)
    _check_summaries(s_on, s_off, texts, dedup, on)


DASK_CORPUS_CASES = [
    ("representative", "field", 2),
    ("representative", "first", 1),
    ("connected", "longest", 3),
]


@pytest.mark.parametrize("cluster, keep, seed", DASK_CORPUS_CASES)
def test_random_corpora_same_answer_with_the_pass_and_the_model_dask(
    client, tmp_path, cluster, keep, seed
):
    texts, values = random_corpus(seed)
    if seed == 1:
        texts = four_documents() + texts
        values = [None] * 4 + values
    dedup = DedupOptions(threshold=0.75, ngram=2, cluster=cluster, keep=keep)
    (on, off), (s_on, s_off) = _corpus_run(tmp_path, "c", texts, values, dedup, "dask", client)
    _same_table(on, off, cluster)
    _check_against_model(on, texts, values, dedup)
    _check_summaries(s_on, s_off, texts, dedup, on)
    # and the local engine's answer and counts
    (local_on, _), (l_on, _) = _corpus_run(tmp_path, "l", texts, values, dedup)
    _same_table(on, local_on, cluster)
    keys = ["documents_removed", "clusters", "exact_duplicates"]
    if cluster == "representative":
        keys += ["candidates", "confirmed_pairs"]
    for key in keys:
        assert s_on[key] == l_on[key], key


@pytest.mark.parametrize("index", ["memory", "disk"])
@pytest.mark.parametrize("keep", ["first", "field"])
@pytest.mark.parametrize("seed", [1, 4])
def test_random_corpora_against_a_saved_index_and_on_the_disk_index(tmp_path, index, keep, seed):
    # a saved corpus first (its documents kept already and before every new one), then
    # the run's, with copies of removed documents among them; the band index in memory
    # or on disk, where the visit numbers only the documents of shared buckets
    from velmora_dedup.config.engines import LocalOptions

    texts, values = random_corpus(seed)
    texts = four_documents() + texts
    values = [None] * 4 + values
    cut = len(texts) // 4
    dedup = DedupOptions(threshold=0.75, ngram=2, keep=keep)
    read = ReadOptions(id_field="id", keep_field="score" if keep == "field" else None)
    old = _write(tmp_path / "old.jsonl", texts[:cut], values[:cut], [f"s{i}" for i in range(cut)])
    saved = tmp_path / "index"
    local.run(RunOptions([str(old)], dedup, read, save_index=str(saved), progress=False))
    new = _write(tmp_path / "new.jsonl", texts[cut:], values[cut:])
    answers = []
    for exact in (True, False):
        for against in (str(saved), None):
            out = tmp_path / f"out-{exact}-{against is not None}"
            options = RunOptions(
                [str(new)],
                replace(dedup, exact=exact),
                read,
                output_dir=str(out),
                against=against,
                progress=False,
                local=LocalOptions(index=index),
            )
            result = local.run(options)
            assert result.summary["local_index"] == index
            assert (result.summary["exact_duplicates"] > 0) == exact
            answers.append(pq.read_table(out / "clusters.parquet").to_pylist())
    with_saved_on, alone_on, with_saved_off, alone_off = answers
    assert with_saved_on == with_saved_off
    assert alone_on == alone_off
    assert any(r["duplicate_of_saved"] is not None for r in with_saved_on)

"""The dedup stages against small independent models, and the local engine on a known corpus."""

import itertools
import json
import random

import numpy as np
import pyarrow as pa
import pytest

import corpus_fixtures as corpus
import sketch_model
import Velmora
from velmora_dedup import sketch_texts
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.engines import DaskOptions, LocalOptions, OutputOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide import pipeline
from velmora_dedup.engines.local import run
from velmora_dedup.errors import BadInputError
from velmora_dedup.io import ReadOptions
from velmora_dedup.store import work as local_store
from velmora_dedup.text import shingles
from velmora_dedup.text.tokens import word_count

# ---- stages ----------------------------------------------------------------------


@pytest.mark.parametrize("width, seed", [(1, 1), (16, 2), (128, 3), (256, 4)])
def test_vectorised_estimate_equals_estimate_jaccard(width, seed):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 8, size=(200, width), dtype=np.uint64)
    b = rng.integers(0, 8, size=(200, width), dtype=np.uint64)
    b[:50] = a[:50]  # identical rows
    b[50:60] = a[50:60] ^ 1  # no equal position
    got = pipeline.estimate_similarity(a, b)
    want = [Velmora.estimate_jaccard(x, y) for x, y in zip(a, b, strict=False)]
    assert got.dtype == np.float64 and got.tolist() == want  # bit for bit, not approximately


def components_model(n, pairs):
    """Connected components by repeated relabelling to the smallest neighbour label."""
    label = list(range(n))
    changed = True
    while changed:
        changed = False
        for i, j in pairs:
            low = min(label[i], label[j])
            if label[i] != low or label[j] != low:
                label[i] = label[j] = low
                changed = True
    return label


@pytest.mark.parametrize(
    "n, m, seed", [(1, 0, 0), (10, 0, 1), (30, 20, 2), (200, 150, 3), (500, 60, 4)]
)
def test_cluster_labels_are_the_smallest_member_of_each_component(n, m, seed):
    rng = random.Random(seed)
    pairs = [tuple(sorted(rng.sample(range(n), 2))) for _ in range(m)] if n > 1 else []
    a = np.array([p[0] for p in pairs], dtype=np.int64)
    b = np.array([p[1] for p in pairs], dtype=np.int64)
    assert pipeline.cluster_labels(n, a, b).tolist() == components_model(n, pairs)


@pytest.mark.parametrize("seed, with_saved", [(5, False), (6, True), (7, True)])
def test_clusters_and_keep_number_each_cluster_by_its_first_document(seed, with_saved):
    # The rule both engines call: from labels of any kind to input-order numbers.
    rng = random.Random(seed)
    n, offset = 60, 1000
    pairs = [tuple(sorted(rng.sample(range(n), 2))) for _ in range(25)]
    component = components_model(n, pairs)
    first = [component.index(component[i]) for i in range(n)]
    matched = {c: with_saved and rng.random() < 0.4 for c in set(component)}
    saved_match = np.array([0 if matched[c] else -1 for c in component]) if with_saved else None
    cluster, keep = pipeline.clusters_and_keep(
        np.array(first) + offset, np.arange(n) + offset, saved_match
    )
    assert cluster.tolist() == [f + offset for f in first]
    assert keep.tolist() == [first[i] == i and not matched[component[i]] for i in range(n)]


@pytest.mark.parametrize("num_perm, bands, first_id", [(16, 4, 0), (32, 8, 0), (16, 16, 5)])
def test_candidate_pairs_are_the_rows_sharing_a_band(num_perm, bands, first_id):
    rng = np.random.default_rng(num_perm + bands)
    rows = rng.integers(0, 2**64, size=(60, num_perm), dtype=np.uint64)
    width = num_perm // bands
    for i in range(0, 60, 3):  # plant shared bands
        j, band = rng.integers(60), rng.integers(bands)
        rows[j, band * width : (band + 1) * width] = rows[i, band * width : (band + 1) * width]
    saved = rng.integers(0, 2**64, size=(first_id, num_perm), dtype=np.uint64)
    if first_id:
        saved[0] = rows[7]  # a saved row equal to a queried one
    everything = np.concatenate([saved, rows])

    index = Velmora.LSH(num_perm, bands)
    index.insert(everything)
    a, b = local_store.candidate_pairs(index, rows, first_id)

    def share(x, y):
        return any(
            (
                everything[x, k * width : (k + 1) * width]
                == everything[y, k * width : (k + 1) * width]
            ).all()
            for k in range(bands)
        )

    want = {
        (x, y)
        for x, y in itertools.combinations(range(len(everything)), 2)
        if y >= first_id and share(x, y)
    }
    got = list(zip(a.tolist(), b.tolist(), strict=False))
    assert len(got) == len(set(got)) and set(got) == want


@pytest.mark.parametrize("min_words", [0, 3, 4, 10])
@pytest.mark.parametrize("as_arrow", [False, True])
def test_too_short_documents_are_never_sketched(min_words, as_arrow):
    texts = ["", "one two three", "one two three four", "!!!", "a b c d e f g h i j k", "ab"]
    options = DedupOptions(min_words=min_words)
    sketches, too_short = pipeline.sketch_documents(pa.array(texts) if as_arrow else texts, options)
    want = [word_count(t) < min_words or not shingles(t) for t in texts]
    assert too_short.tolist() == want
    expected, _ = sketch_texts([t for t, s in zip(texts, want, strict=False) if not s])
    assert np.array_equal(sketches, expected)


@pytest.mark.parametrize("shingle", ["word", "char", "whitespace"])
@pytest.mark.parametrize("min_words", [0, 2, 3])
def test_sketch_documents_follow_the_reference_in_every_mode(shingle, min_words):
    texts = ["", "Größe ÉTÉ", "a-b-c", "İSTANBUL", "--- !!!", "x y z", "ΑΣ ΣΑΣ ΣΑ", "日本語 中文"]
    options = DedupOptions(min_words=min_words, shingle=shingle, num_perm=16, ngram=2)
    sketches, too_short = pipeline.sketch_documents(
        pa.chunked_array([texts[:3], texts[3:]]), options
    )
    want = [word_count(t, shingle) < max(min_words, 1) for t in texts]
    assert too_short.tolist() == want
    kept = [t for t, s in zip(texts, want, strict=True) if not s]
    sketcher = Velmora.FastSimilaritySketch(16, 42)
    assert sketches.shape == (len(kept), 16)
    for row, text in zip(sketches, kept, strict=True):
        values = sketch_model.shingle_values(shingles(text, 2, shingle), 42)
        assert np.array_equal(row, sketcher.batch([values], prehashed=True)[0]), text


def test_a_refused_document_is_named_by_its_position_in_the_batch():
    # The too-short documents before it must not shift the position in the message.
    texts = ["short", "a b c", "left\udfffright and more"]
    options = DedupOptions(shingle="whitespace", min_words=3)
    with pytest.raises(ValueError, match=r"texts\[2\] holds the lone surrogate U\+DFFF"):
        pipeline.sketch_documents(texts, options)


def test_sketch_store_reads_back_what_was_appended(tmp_path):
    store = local_store.SketchStore(str(tmp_path), 8)
    rng = np.random.default_rng(5)
    parts = [rng.integers(0, 2**64, size=(k, 8), dtype=np.uint64) for k in (3, 0, 7, 1)]
    for part in parts:
        store.append(part)
    whole = np.concatenate(parts)
    picks = np.array([10, 0, 3, 10, 7], dtype=np.int64)  # repeats and any order
    assert np.array_equal(store.gather(picks), whole[picks])
    assert store.gather(np.empty(0, dtype=np.int64)).shape == (0, 8)
    chunks = [(s, c.copy()) for s, c in store.chunks(4)]  # each chunk reuses one buffer
    assert [s for s, _ in chunks] == [0, 4, 8]
    assert np.array_equal(np.concatenate([c for _, c in chunks]), whole)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"threshold": 1.0}, "threshold"),
        ({"num_perm": 100}, "power of two"),
        ({"bands": 3}, "divide"),
        ({"ngram": 0}, "ngram"),
        ({"shingle": "token"}, "shingle"),
        ({"min_words": -1}, "--min-words"),
        ({"confirm": "maybe"}, "confirm"),
        ({"ngram": 10**20}, "--ngram must be from 1 to 65536"),
        ({"threads": 5000}, "--threads must be from 0 to 1024"),
        ({"seed": -1}, "--seed must be from 0"),
    ],
)
def test_options_refuse_bad_values(kwargs, message):
    with pytest.raises(ValueError, match=message):
        DedupOptions(**kwargs)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: OutputOptions(jsonl=True), "--jsonl and --write-deduplicated need --output-dir"),
        (lambda: OutputOptions(save_index="i", against="./i"), "than --against"),
        (lambda: OutputOptions(top=-1), "--top must be from 0"),
        (lambda: DaskOptions(workers=0), "--workers must be at least 1"),
        (lambda: ReadOptions(batch_size=0), "--batch-size must be from 1 to 16777216"),
        (lambda: ReadOptions(max_document_bytes=0), "--max-document-bytes must be from 1"),
        (lambda: DaskOptions(scheduler="tcp://h:1", workers=2), "either --scheduler or --workers"),
        (
            lambda: RunOptions(["a"], DedupOptions(confirm="exact"), against="i"),
            "--confirm exact cannot be used with --against",
        ),
        (lambda: RunOptions(["a"], DedupOptions(confirm="none")), "--no-confirm belongs"),
        (
            lambda: RunOptions(["a"], dask=DaskOptions(), keep_work_dir=True),
            "--keep-work-dir is not available with --engine dask",
        ),
        (
            lambda: RunOptions(["a"], dask=DaskOptions(), save_index="i"),
            "--save-index is not available with --engine dask",
        ),
    ],
)
def test_option_groups_refuse_naming_the_flag(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_run_options_take_the_flat_keywords_into_their_groups():
    options = RunOptions("a", output_dir="o", work_dir="w", top=3, progress=False)
    assert options.inputs == ["a"] and options.engine == "local"
    assert options.output == OutputOptions(output_dir="o", top=3, progress=False)
    assert options.local == LocalOptions(work_dir="w")
    with pytest.raises(TypeError, match="outputs"):
        RunOptions("a", outputs="o")


# ---- the local engine on the known corpus ---------------------------------------------


def clusters_of(names, cluster):
    groups = {}
    for name, c in zip(names, cluster.tolist(), strict=False):
        groups.setdefault(c, set()).add(name)
    return sorted((g for g in groups.values() if len(g) > 1), key=min)


def run_jsonl(tmp_path, names, **dedup):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", names)
    options = DedupOptions(threshold=corpus.THRESHOLD, **dedup)
    return run(RunOptions([str(path)], options, ReadOptions(id_field="id"), progress=False))


@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize("confirm", ["estimate", "exact"])
def test_engine_finds_the_planted_clusters_and_keeps_the_first(tmp_path, confirm, cluster):
    result = run_jsonl(tmp_path, corpus.NAMES, min_words=10, confirm=confirm, cluster=cluster)
    names = corpus.NAMES
    assert clusters_of(names, result.cluster) == sorted(corpus.CLUSTERS_BY_MODE[cluster], key=min)
    # the cluster number is the first member's number, and that member is kept
    for _i, c in enumerate(result.cluster.tolist()):
        assert c == min(j for j, d in enumerate(result.cluster.tolist()) if d == c)
    kept = corpus.KEPT_BY_MODE[cluster]
    assert {n for n, k in zip(names, result.keep, strict=False) if k} == kept
    assert [n for n, s in zip(names, result.too_short, strict=False) if s] == ["short", "empty"]
    s = result.summary
    assert (s["documents"], s["too_short"], s["clusters"], s["documents_removed"]) == (
        9,
        2,
        2,
        9 - len(kept),
    )
    # each removed document names its cluster's kept one
    for i, d in enumerate(result.duplicate_of.tolist()):
        assert (d == -1) == bool(result.keep[i])
        assert d == -1 or d == result.cluster[i]


def test_exact_confirmation_reports_the_exact_jaccard(tmp_path):
    result = run_jsonl(tmp_path, corpus.NAMES, confirm="exact", cluster="connected")
    texts = corpus.texts()
    sets = [set(shingles(texts[n])) for n in corpus.NAMES]
    a, b, sim = result.pairs
    # compared pairs among A-B, B-C, D-E, D-F, E-F (never A-C, 0.59), linking both clusters
    got = {(corpus.NAMES[i], corpus.NAMES[j]) for i, j in zip(a.tolist(), b.tolist(), strict=True)}
    assert (
        {("A", "B"), ("B", "C")}
        <= got
        <= {("A", "B"), ("B", "C"), ("D", "E"), ("D", "F"), ("E", "F")}
    )
    assert len(got & {("D", "E"), ("D", "F"), ("E", "F")}) >= 2
    for i, j, s in zip(a.tolist(), b.tolist(), sim.tolist(), strict=False):
        assert s == len(sets[i] & sets[j]) / len(sets[i] | sets[j])


@pytest.mark.parametrize("cluster", ["representative", "connected"])
def test_removed_documents_name_their_kept_one_with_its_exact_jaccard(tmp_path, cluster):
    result = run_jsonl(tmp_path, corpus.NAMES, confirm="exact", cluster=cluster)
    texts = corpus.texts()
    sets = [set(shingles(texts[n])) for n in corpus.NAMES]
    for i, (d, s) in enumerate(zip(result.duplicate_of.tolist(), result.similarity, strict=True)):
        if d < 0:
            assert np.isnan(s)
            continue
        exact = len(sets[i] & sets[d]) / len(sets[i] | sets[d])
        # connected mode knows the similarity only of the pairs it compared (not C with A)
        if cluster == "representative" or not np.isnan(s):
            assert s == exact
        if cluster == "representative":
            assert exact >= corpus.THRESHOLD


@pytest.mark.parametrize(
    ("cluster", "removed"),
    [("representative", {"B", "E", "D"}), ("connected", {"B", "A", "E", "D"})],
)
def test_kept_document_follows_input_order(tmp_path, cluster, removed):
    # Reversed input: the last of each cluster in the original order is now first.
    # C is kept first; B is removed for it, and A, unlike C, is kept unless B joins them.
    names = corpus.NAMES[::-1]
    result = run_jsonl(tmp_path, names, cluster=cluster)
    assert {n for n, k in zip(names, result.keep, strict=False) if not k} == removed


def test_no_documents_is_refused_saying_why(tmp_path):
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    with pytest.raises(BadInputError) as refused:
        run(RunOptions([str(empty)], progress=False))
    assert str(refused.value) == "no document read: 1 input file, 0 records (the inputs are empty)"


def chain_texts(links: int = 20, length: int = 200, step: int = 16) -> list[str]:
    """A0 ~ A1 ~ ... ~ A20: windows of one word list, each ``step`` words after the last.
    Neighbours share (196 - 16) of (196 + 16) 5-word shingles (0.85); A0 and A2 0.72;
    A0 and A20 nothing."""
    words = [f"c{i}" for i in range(length + links * step)]
    return [" ".join(words[i * step : i * step + length]) for i in range(links + 1)]


@pytest.mark.parametrize("confirm", ["estimate", "exact"])
def test_a_chain_is_not_removed_for_its_first_link(tmp_path, confirm):
    texts = chain_texts()
    sets = [set(shingles(t)) for t in texts]

    def jaccard(i, j):
        return len(sets[i] & sets[j]) / len(sets[i] | sets[j])

    assert 0.84 < jaccard(0, 1) < 0.86 and jaccard(0, 2) < 0.75 and jaccard(0, 20) < 0.2
    path = tmp_path / "chain.jsonl"
    path.write_text(
        "".join(json.dumps({"id": f"A{i}", "text": t}) + "\n" for i, t in enumerate(texts))
    )
    # Each link's sketch estimate scatters about 0.85 (by some 0.03 at 128 slots) against the
    # 0.8 threshold, so how many links hold depends on the seed: about one seed in five breaks
    # the chain into pieces under 15. The seed is given so that the test checks the clustering,
    # not that luck.
    results = {
        cluster: run(
            RunOptions(
                [str(path)],
                DedupOptions(cluster=cluster, confirm=confirm, seed=1),
                ReadOptions(id_field="id"),
                progress=False,
            )
        )
        for cluster in ("connected", "representative")
    }
    # components: most of the chain in one cluster, its ends nothing alike
    connected = results["connected"]
    sizes = np.bincount(connected.cluster)
    big = int(np.argmax(sizes))
    members = np.flatnonzero(connected.cluster == big)
    assert sizes[big] >= 15
    assert jaccard(members.min(), members.max()) < 0.2
    # representative: every removed document is alike to the kept one it names; by the
    # sketch estimate, a pair of 0.72 may pass 0.8, never one far under it
    rep = results["representative"]
    removed = np.flatnonzero(~rep.keep)
    assert len(removed) >= 8
    floor = 0.8 if confirm == "exact" else 0.7
    for i in removed.tolist():
        assert jaccard(i, rep.duplicate_of[i]) >= floor
        assert rep.similarity[i] >= 0.8
    if confirm == "exact":  # and no kept document is alike to a kept one before it
        kept = np.flatnonzero(rep.keep).tolist()
        assert all(jaccard(i, j) < 0.8 for i in kept for j in kept if i < j)

"""The application's token hash: XXH3-64 bit for bit, how shingles reach the sketcher, and the
ID-like text that the module's byte-string hash made into duplicates, boilerplate and
contamination.

The reference values come from the ``xxhash`` package; the seeds from the SplitMix64 model in
tests/sketch_model.py.
"""

import json

import numpy as np
import pyarrow.parquet as pq
import pytest
import xxhash

import sketch_model
import Velmora
from velmora_dedup import _native, cli, sketch_texts
from velmora_dedup.config.dedup import MODES
from velmora_dedup.text import shingles
from velmora_dedup.text.tokens import shingle_hash_seed, shingle_hashes

M64 = 2**64 - 1
SEEDS = [0, 1, 42, 0x9E3779B97F4A7C15, M64]
# XXH3's length classes: 0, 1-3, 4-8, 9-16, 17-128, 129-240, then stripes of 64 bytes in
# blocks of 1,024 with a partial last block and stripe; every length to 2,100 crosses two blocks.
LONGEST = 2100


@pytest.mark.parametrize("seed", SEEDS)
def test_token_hash_is_xxh3_64_at_every_length(seed):
    data = np.random.default_rng(seed % 1000).bytes(LONGEST + 8)
    for start in (0, 5):  # two contents for each length
        got = [_native.token_hash(data[start : start + n], seed) for n in range(LONGEST + 1)]
        want = [
            xxhash.xxh3_64_intdigest(data[start : start + n], seed=seed) for n in range(LONGEST + 1)
        ]
        mismatched = [n for n in range(LONGEST + 1) if got[n] != want[n]]
        assert not mismatched, f"lengths {mismatched[:10]} differ"


@pytest.mark.parametrize("seed", SEEDS)
def test_shingle_seed_follows_the_sketch_seed(seed):
    want = sketch_model.shingle_seed(seed)
    assert _native.shingle_hash_seed(seed) == shingle_hash_seed(seed) == want


TEXTS = [
    "The quick brown fox jumps over the lazy dog. The quick brown fox sleeps.",
    "Größe, ÉTÉ et CAFÉ crème: naïve façade; Ångström Øre " * 3,
    "日本語のテキストは空白で区切られていない 中文",
    "uniq10004a",
    "x" * 300 + " " + "y" * 5,  # a shingle past 240 bytes
    "",
    " -- ",
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("ngram, num_perm, seed", [(5, 128, 42), (1, 16, 0), (3, 64, M64)])
def test_shingle_hashes_feed_the_sketcher_to_the_native_rows(mode, ngram, num_perm, seed):
    rows, has = sketch_texts(TEXTS, num_perm=num_perm, seed=seed, ngram=ngram, shingle=mode)
    sketcher = Velmora.FastSimilaritySketch(num_perm, seed)
    for text, row, present in zip(TEXTS, rows, has, strict=True):
        values = shingle_hashes(text, seed=seed, ngram=ngram, shingle=mode)
        assert values.dtype == np.uint64
        items = shingles(text, ngram, mode)
        assert values.tolist() == sketch_model.shingle_values(items, seed).tolist()
        assert bool(present) == (len(values) > 0)
        assert np.array_equal(sketcher.batch([values], prehashed=True)[0], row), text


def test_sketch_seeds_hash_shingles_independently():
    a = shingle_hashes("one two three four five six", seed=1, ngram=2)
    b = shingle_hashes("one two three four five six", seed=2, ngram=2)
    assert len(a) == len(b) == 5 and not set(a.tolist()) & set(b.tolist())


# Pairs of IDs of one length that the module's byte-string hash gives one value.
COLLIDING_IDS = [("uniq10004a", "uniq10089a"), ("user10519@example.com", "user10592@example.com")]


@pytest.mark.parametrize("left, right", COLLIDING_IDS)
@pytest.mark.parametrize("mode", MODES)
def test_documents_of_two_ids_are_as_alike_as_their_shingles(left, right, mode):
    # One shingle each in word and whitespace mode (nothing shared); character 5-grams
    # share the IDs' common parts. The sketches estimate that, not 1.0.
    a, b = set(shingles(left, 5, mode)), set(shingles(right, 5, mode))
    jaccard = len(a & b) / len(a | b)
    assert jaccard < 0.6
    for seed in (0, 42, 7):
        rows, _ = sketch_texts([left, right], seed=seed, shingle=mode)
        assert abs(np.mean(rows[0] == rows[1]) - jaccard) < 0.2, (mode, seed)


def _write(path, texts):
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(texts):
            f.write(json.dumps({"id": f"d{i}", "text": text}) + "\n")
    return path


def id_corpus(first=10_000, last=20_000):
    """Distinct ID-like strings of the colliding kinds, COLLIDING_IDS among them."""
    return [f"uniq{n}a" for n in range(first, last)] + [
        f"user{n}@example.com" for n in range(first, last)
    ]


def test_documents_that_differ_in_an_id_are_not_duplicates(tmp_path):
    ids = id_corpus()
    assert all(t in ids for pair in COLLIDING_IDS for t in pair)
    texts = ids + [ids[7]]  # and one true copy
    out = tmp_path / "out"
    path = _write(tmp_path / "ids.jsonl", texts)
    args = [str(path), "--id-field", "id", "--threshold", "0.97", "--output-dir", str(out)]
    assert cli.main([*args, "--quiet"]) == 0
    clusters = pq.read_table(out / "clusters.parquet").to_pydict()
    removed = [i for i, keep in zip(clusters["id"], clusters["keep"], strict=True) if not keep]
    assert removed == [f"d{len(texts) - 1}"]  # the copy, and nothing else


def test_lines_keeps_every_document_of_a_unique_id_line(tmp_path):
    # Each document: a footer every document shares, then its own ID line. The footer goes,
    # the ID lines stay, and no document is dropped for an ID line "seen" elsewhere.
    ids = id_corpus()
    path = _write(tmp_path / "c.jsonl", [f"Shared footer line\n{t}" for t in ids])
    out = tmp_path / "out"
    assert (
        cli.main(["lines", str(path), "--min-docs", "2", "--output-dir", str(out), "--quiet"]) == 0
    )
    with open(out / "deduplicated" / "c.jsonl", encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    assert [r["text"] for r in records] == ids
    table = pq.read_table(out / "lines.parquet").to_pydict()
    assert list(zip(table["line"], table["documents"], strict=True)) == [
        ("Shared footer line", len(ids))
    ]


@pytest.mark.parametrize(
    "document, item, contaminated",
    [
        ("user10592@example.com", "user10519@example.com", False),
        ("uniq10089a", "uniq10004a", False),
        ("Contact USER10519@example.com today", "user10519@example.com", True),
        ("uniq10004a", "uniq10004a", True),
    ],
)
def test_decontaminate_matches_an_id_only_against_itself(tmp_path, document, item, contaminated):
    corpus = _write(tmp_path / "corpus.jsonl", [document, "unrelated words here"])
    reference = _write(tmp_path / "reference.jsonl", [item])
    out = tmp_path / "out"
    args = ["decontaminate", str(corpus), "--reference", str(reference), "--ngram", "3"]
    assert cli.main([*args, "--output-dir", str(out), "--quiet"]) == 0
    rows = pq.read_table(out / "contamination.parquet").to_pylist()
    assert len(rows) == int(contaminated), rows

"""Removal by representative against the sequential visit it must equal."""

from __future__ import annotations

import numpy as np
import pytest

from rep_model import visit
from velmora_dedup.decide import representatives as rep_module
from velmora_dedup.decide.representatives import keep_ranks, representatives

LEVELS = np.array([0.3, 0.6, 0.8, 0.85, 0.9, 1.0])  # repeated values make ties


def _graph(seed: int, n_new: int, n_saved: int, bands: int, alphabet: int):
    rng = np.random.default_rng(seed)
    n = n_new + n_saved
    keys = rng.integers(0, alphabet, size=(bands, n)).astype(np.uint64)
    sim = LEVELS[rng.integers(0, len(LEVELS), size=(n, n))]
    sim = np.triu(sim, 1)
    sim = sim + sim.T
    np.fill_diagonal(sim, 1.0)
    return rng, keys, sim


def _similarity(sim):
    return lambda a, b: sim[a, b]


@pytest.mark.parametrize(
    ("seed", "n_new", "n_saved", "bands", "alphabet", "rule"),
    [
        (1, 12, 0, 1, 2, "first"),  # two big buckets
        (2, 30, 0, 3, 6, "first"),
        (3, 40, 0, 4, 10, "longest"),
        (4, 40, 0, 2, 4, "field"),
        (5, 25, 8, 3, 5, "first"),  # with a saved corpus
        (6, 25, 8, 2, 3, "longest"),
        (7, 60, 0, 6, 30, "field"),  # sparse: mostly singletons
        (8, 1, 3, 2, 2, "first"),
    ],
)
@pytest.mark.parametrize("no_confirm", [False, True])
def test_rounds_equal_the_sequential_visit(seed, n_new, n_saved, bands, alphabet, rule, no_confirm):
    rng, keys, sim = _graph(seed, n_new, n_saved, bands, alphabet)
    words = rng.integers(0, 4, size=n_new)  # few values: many ties
    values = rng.choice([1.0, 2.0, np.nan, -3.0], size=n_new)
    rank = keep_ranks(n_new, rule, words=words, values=values)
    got = representatives(keys, n_new, rank, None if no_confirm else _similarity(sim), 0.8)
    dup, score = visit(keys, n_new, rank, sim, 0.8, no_confirm)
    np.testing.assert_array_equal(got.duplicate_of, dup)
    np.testing.assert_array_equal(got.similarity, score)
    # every confirmed pair reported reaches the threshold, and each removal is one of them
    a, b, s = got.pairs
    assert (a < b).all()
    if not no_confirm:
        np.testing.assert_array_equal(s, sim[a, b])
        assert (s >= 0.8).all()
    found = set(zip(a.tolist(), b.tolist(), strict=True))
    for d, k in enumerate(got.duplicate_of.tolist()):
        if k >= 0:
            assert (min(d, k), max(d, k)) in found


def test_saved_copies_need_no_comparison():
    # saved items 3..5: 4 and 5 are copies of 3 (same keys, same similarities)
    keys = np.array([[7, 7, 1, 7, 7, 7], [2, 2, 2, 9, 9, 9]], dtype=np.uint64)
    sim = np.full((6, 6), 0.9)
    skip = np.array([False, True, True])
    seen = []

    def similarity(a, b):
        seen.extend(zip(a.tolist(), b.tolist(), strict=True))
        return sim[a, b]

    got = representatives(keys, 3, np.arange(3), similarity, 0.8, saved_skip=skip)
    dup, _ = visit(keys, 3, np.arange(3), sim, 0.8)
    np.testing.assert_array_equal(got.duplicate_of, dup)
    assert not any(k in (4, 5) for pair in seen for k in pair)


def test_a_bucket_of_copies_costs_one_comparison_per_copy():
    n = 5000
    keys = np.zeros((4, n), dtype=np.uint64)
    got = representatives(keys, n, np.arange(n), lambda a, b: np.ones(len(a)), 0.8)
    assert got.compared == n - 1
    assert got.rounds == 1
    assert (got.duplicate_of[1:] == 0).all() and got.duplicate_of[0] == -1


def test_chain_removes_only_documents_alike_to_their_kept_one():
    # A0 ~ A1 ~ ... ~ A20: neighbours 0.85 alike, all in one bucket, others 0.1
    n = 21
    sim = np.full((n, n), 0.1)
    for i in range(n - 1):
        sim[i, i + 1] = sim[i + 1, i] = 0.85
    got = representatives(np.zeros((1, n), np.uint64), n, np.arange(n), _similarity(sim), 0.8)
    # A0 kept, A1 removed for it, A2 kept (unlike A0), A3 removed for A2 ...
    assert got.duplicate_of.tolist() == [-1 if i % 2 == 0 else i - 1 for i in range(n)]


@pytest.mark.parametrize(
    ("rule", "words", "values", "order"),
    [
        ("first", None, None, [0, 1, 2, 3]),
        ("longest", [3, 5, 5, 0], None, [1, 2, 0, 3]),
        ("field", None, [np.nan, 2.0, -1.0, 2.0], [1, 3, 2, 0]),
        ("field", None, [np.inf, np.nan, np.nan, -np.inf], [0, 3, 1, 2]),
    ],
)
def test_keep_ranks(rule, words, values, order):
    rank = keep_ranks(4, rule, words=words, values=values)
    assert np.argsort(rank).tolist() == order


@pytest.mark.parametrize(
    ("rule", "kwargs"),
    [("size", {}), ("longest", {}), ("field", {"values": [1.0]})],
)
def test_keep_ranks_refuses(rule, kwargs):
    with pytest.raises(ValueError):
        keep_ranks(3, rule, **kwargs)


@pytest.mark.parametrize("seed", [2, 3, 5])
def test_small_expansion_blocks_give_the_same_answer_and_comparisons(monkeypatch, seed):
    # blocks of a few pairs: a pair found in several bands must still be compared once
    _, keys, sim = _graph(seed, 40, 6, 4, 5)
    whole = representatives(keys, 40, np.arange(40), _similarity(sim), 0.8)
    monkeypatch.setattr(rep_module, "EXPAND_BLOCK", 2)
    blocks = representatives(keys, 40, np.arange(40), _similarity(sim), 0.8)
    np.testing.assert_array_equal(blocks.duplicate_of, whole.duplicate_of)
    np.testing.assert_array_equal(blocks.similarity, whole.similarity)
    assert blocks.compared == whole.compared
    a, b, _ = blocks.pairs
    assert len(set(zip(a.tolist(), b.tolist(), strict=True))) == len(a)

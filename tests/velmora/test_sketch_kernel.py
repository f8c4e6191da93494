"""The two-phase fill and prehashing, bit for bit against the Python model."""

import random

import numpy as np
import pytest

import sketch_model as model
from Velmora import FastSimilaritySketch

M64 = (1 << 64) - 1


class TestModelCheckValues:
    """The model's building blocks reproduce published check values."""

    def test_mt19937_64_standard_check_value(self):
        # The C++ standard: the 10000th output of a default-seeded
        # (5489) std::mt19937_64 is 9981545732273789042.
        engine = model.MT19937_64(5489)
        for _ in range(9999):
            engine()
        assert engine() == 9981545732273789042

    def test_splitmix64_reference_outputs(self):
        # Published SplitMix64 outputs for a generator seeded with 0: the
        # generator adds the increment first, so output k is the step at
        # state (k - 1) * gamma.
        gamma = 0x9E3779B97F4A7C15
        outputs = [model.splitmix64((k * gamma) & M64) for k in range(3)]
        assert outputs == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F]

    @pytest.mark.parametrize(
        "text, expected",
        [(b"", 0), (b"abc", 0x8C41A58AF3920C75), (b"abcdefghi", 0x5549A2D1FB0673F9)],
    )
    def test_byte_hash_check_values(self, text, expected):
        assert model.byte_hash(text) == expected


@pytest.mark.parametrize("size", [1, 4, 128, 4096])
@pytest.mark.parametrize("seed", [42, 0, M64])
def test_prehashed_fill_matches_model(model_cache, size, seed):
    rng = random.Random(size * 31 + seed % 1000)
    ref = model_cache(size, seed)
    sk = FastSimilaritySketch(size, seed)
    for n in (1, 3, 17, 300):
        values = [rng.getrandbits(64) for _ in range(n)]
        assert sk(values, prehashed=True) == ref.prehashed(values), (size, seed, n)


@pytest.mark.parametrize("size", [1, 4, 128, 4096])
def test_token_fill_matches_model(model_cache, size):
    rng = random.Random(size)
    ref = model_cache(size, 7)
    sk = FastSimilaritySketch(size, 7)
    for n in (1, 5, 64, 2000):
        tokens = [rng.getrandbits(32) for _ in range(n)]
        expected = ref.tokens(tokens)
        assert sk(tokens) == expected
        assert sk(np.array(tokens, dtype=np.uint32)) == expected


def test_large_set_fills_in_phase_one(model_cache):
    # 10,000 tokens fill all 128 bins in the first round or two; every slot
    # then carries a small round number.
    rng = random.Random(5)
    tokens = rng.sample(range(1 << 32), 10_000)
    result = FastSimilaritySketch()(np.array(tokens, dtype=np.uint32))
    assert result == model_cache().tokens(tokens)
    assert max(v >> 52 for v in result) <= 2


@pytest.mark.parametrize("size", [1, 4, 128])
def test_text_fill_matches_model(model_cache, size):
    rng = random.Random(size)
    words = ["", "a", "é", "naïve café", "x" * 23, "日本語テキスト", "\x00"]
    words += [
        "".join(rng.choice("abcdefgh") for _ in range(rng.randrange(1, 20))) for _ in range(40)
    ]
    sk = FastSimilaritySketch(size, 3)
    assert sk(words) == model_cache(size, 3).strings(words)


def test_published_byte_hashes_enter_the_fill_unchanged():
    sk = FastSimilaritySketch()
    assert sk(["abc"]) == sk([0x8C41A58AF3920C75], prehashed=True)
    assert sk(["abcdefghi"]) == sk([0x5549A2D1FB0673F9], prehashed=True)
    assert sk([""]) == sk([0], prehashed=True) == sk([b"\x00"])


def test_t1_fills_its_only_bin_in_round_zero(model_cache):
    # Phase-1 candidates compare on the 52-bit hash part (the round field is
    # 0 for all of them), so the bin keeps the smallest hash part.
    ref = model_cache(1, 42)
    values = [11, 22, 33, 44, 55]
    best = min(model.splitmix64(ref.seeds[0] ^ v) & model.LOW52 for v in values)
    assert FastSimilaritySketch(1, 42)(values, prehashed=True) == [best]


def test_single_value_t4_uses_phase_two(model_cache):
    # One value reaches one bin per round: with 4 bins at least one bin is
    # left for phase 2 unless all four rounds hit distinct bins.
    ref = model_cache(4, 42)
    for v in range(20):
        got = FastSimilaritySketch(4, 42)([v], prehashed=True)
        assert got == ref.prehashed([v])
    rounds = {r >> 52 for v in range(20) for r in FastSimilaritySketch(4, 42)([v], prehashed=True)}
    assert rounds & {4, 5, 6, 7}, "some bin should come from a phase-2 round"


def test_order_and_repetition_do_not_matter():
    sk = FastSimilaritySketch()
    assert sk([3, 1, 2, 1, 3], prehashed=True) == sk([1, 2, 3], prehashed=True)
    assert sk([3, 1, 2, 1, 3]) == sk([1, 2, 3])


def test_tokens_are_prehashed_with_splitmix():
    sk = FastSimilaritySketch()
    assert sk([1, 2, 3]) == sk([model.splitmix64(x) for x in (1, 2, 3)], prehashed=True)
    assert sk([5]) != sk([5], prehashed=True)


def test_large_then_small_set_matches_a_fresh_sketcher():
    sk = FastSimilaritySketch()
    sk(np.arange(50_000, dtype=np.uint32))
    assert sk([1, 2, 3]) == FastSimilaritySketch()([1, 2, 3])


def test_same_family_same_sketch_other_seed_unrelated():
    a, b, c = FastSimilaritySketch(64, 9), FastSimilaritySketch(64, 9), FastSimilaritySketch(64, 10)
    items = list(range(100))
    assert a(items) == b(items)
    assert sum(x == y for x, y in zip(a(items), c(items), strict=False)) < 8

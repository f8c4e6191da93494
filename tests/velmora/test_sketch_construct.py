"""Sketcher construction: size validation and argument conversion."""

import pytest

from Velmora import FastSimilaritySketch


def test_defaults_match_explicit_arguments():
    items = list(range(50))
    assert FastSimilaritySketch()(items) == FastSimilaritySketch(128, 42)(items)
    assert FastSimilaritySketch(seed=42, size=128)(items) == FastSimilaritySketch()(items)
    assert len(FastSimilaritySketch()(items)) == 128


@pytest.mark.parametrize("size", [1, 2, 64, 4096])
def test_valid_sizes_give_t_slots(size):
    assert len(FastSimilaritySketch(size)([1])) == size


@pytest.mark.parametrize(
    "size, message",
    [
        (0, "t must be a power of two."),
        (3, "t must be a power of two."),
        (4095, "t must be a power of two."),
        (4097, "t must be a power of two."),
        (2**13, "t can not be larger than 4096."),
        (2**32, "t can not be larger than 4096."),
        (2**63, "t can not be larger than 4096."),
        (2**32 + 128, "t must be a power of two."),
    ],
)
def test_invalid_sizes(size, message):
    with pytest.raises(RuntimeError) as info:
        FastSimilaritySketch(size)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [{"size": -1}, {"size": 128.0}, {"size": 2**64}, {"seed": -1}, {"seed": 2**64}, {"seed": 1.5}],
)
def test_unconvertible_arguments_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        FastSimilaritySketch(**kwargs)


@pytest.mark.parametrize("seed", [0, 2**64 - 1])
def test_extreme_seeds_are_valid(model_cache, seed):
    assert FastSimilaritySketch(8, seed)([1, 2, 3]) == model_cache(8, seed).tokens([1, 2, 3])

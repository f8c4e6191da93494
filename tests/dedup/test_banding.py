"""Band choice for a similarity threshold, against exact error areas."""

from fractions import Fraction
from math import comb

import pytest

from velmora_dedup.banding import choose_bands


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

"""Band choice for a similarity threshold, against exact error areas."""

from fractions import Fraction
from math import comb

import numpy as np
import pytest

from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.decide.banding import BandChoice, choose_bands, choose_recall_bands
from velmora_dedup.decide.pipeline import band_choice
from velmora_dedup.results.summary import banding_block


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


# ---- the recall-first default --------------------------------------------------------


def brute_force_recall_banding(threshold, num_perm, target=0.9, margin=0.1):
    """Every b bands of r rows with b * r <= num_perm, their curves sampled directly.

    Returns (reaches, best value, {(b, r): (probability at threshold, area)}): the
    least area on [0, threshold - margin] among those reaching target, or, when
    none does, the highest probability at the threshold.
    """
    low = max(threshold - margin, 0.0)
    steps = 4000
    grid = np.array([low * k / steps for k in range(steps + 1)])
    table = {}
    for rows in range(1, num_perm + 1):
        for bands in range(1, num_perm // rows + 1):
            at = 1.0 - (1.0 - threshold**rows) ** bands
            # the trapezoid rule on the curve 1 - (1 - s^r)^b
            ys = 1.0 - (1.0 - grid**rows) ** bands
            area = float(((ys[1:] + ys[:-1]) / 2).sum() * (low / steps))
            table[bands, rows] = (at, area)
    reaching = [area for at, area in table.values() if at >= target]
    if reaching:
        return True, min(reaching), table
    return False, max(at for at, _ in table.values()), table


@pytest.mark.parametrize("num_perm", [16, 32, 64, 128, 256])
@pytest.mark.parametrize("threshold", [0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95])
def test_recall_banding_matches_a_brute_force_search(threshold, num_perm):
    choice = choose_recall_bands(threshold, num_perm)
    reaches, best, table = brute_force_recall_banding(threshold, num_perm)
    assert choice.slots == choice.bands * choice.rows <= num_perm
    at, area = table[choice.bands, choice.rows]
    if reaches:
        assert at >= 0.9
        assert area <= best + 1e-6
    else:
        assert at == pytest.approx(best, abs=1e-12)
    fp, fn = exact_areas(threshold, choice.bands, choice.rows)
    assert choice.false_positive == pytest.approx(fp, abs=1e-7)
    assert choice.false_negative == pytest.approx(fn, abs=1e-7)


@pytest.mark.parametrize("threshold, num_perm", [(0.3, 4), (0.2, 8), (0.5, 2)])
def test_recall_banding_short_of_the_target_comes_closest(threshold, num_perm):
    choice = choose_recall_bands(threshold, num_perm)
    reaches, best, table = brute_force_recall_banding(threshold, num_perm)
    assert not reaches
    at, area = table[choice.bands, choice.rows]
    assert at == pytest.approx(best, abs=1e-12)
    # ties at the best probability go to the least area
    assert area <= min(a for p, a in table.values() if p == pytest.approx(best)) + 1e-9


def test_default_banding_at_0_8_catches_pairs_at_the_threshold():
    """The case that motivated the rule: 8 x 16 catches a pair at 0.8 one time in five."""
    old = choose_bands(0.8, 128)
    new = choose_recall_bands(0.8, 128)
    assert (old.bands, old.rows) == (8, 16)
    assert 1 - (1 - 0.8**16) ** 8 < 0.25
    assert 1 - (1 - 0.8**new.rows) ** new.bands >= 0.9
    assert new.slots <= 128


@pytest.mark.parametrize(
    "weights, expected",
    [
        ({}, "recall"),
        ({"fp_weight": 0.5, "fn_weight": 0.5}, "weighted"),
        ({"fp_weight": 0.9}, "weighted"),
        ({"bands": 16}, "given"),
    ],
)
def test_band_choice_of_a_run(weights, expected):
    options = DedupOptions(threshold=0.8, num_perm=128, **weights)
    choice = band_choice(options)
    if expected == "recall":
        assert choice == choose_recall_bands(0.8, 128)
    elif expected == "weighted":
        assert choice == choose_bands(
            0.8, 128, weights.get("fp_weight", 0.5), weights.get("fn_weight", 0.5)
        )
    else:  # the user's bands cut the whole sketch
        assert (choice.bands, choice.rows, choice.slots) == (16, 8, 128)
        assert (choice.false_positive, choice.false_negative) == pytest.approx(
            exact_areas(0.8, 16, 8), abs=1e-7
        )


@pytest.mark.parametrize("threshold", [0.0, 1.0, -0.2, 1.5])
def test_recall_banding_refuses_thresholds_outside_zero_one(threshold):
    with pytest.raises(ValueError):
        choose_recall_bands(threshold, 128)


@pytest.mark.parametrize("threshold, bands, rows", [(0.8, 13, 8), (0.95, 6, 21), (0.05, 45, 1)])
def test_summary_banding_block_follows_the_formula(threshold, bands, rows):
    block = banding_block(BandChoice(bands, rows, 0.0, 0.0), threshold)
    assert (block["bands"], block["rows"], block["slots"]) == (bands, rows, bands * rows)
    curve = block["candidate_probability"]
    sims = [min(max(threshold + d, 0.0), 1.0) for d in (-0.1, -0.05, 0.0, 0.05, 0.1)]
    assert [c["similarity"] for c in curve] == pytest.approx(sims, abs=1e-12)
    for c, s in zip(curve, sims, strict=True):
        assert c["probability"] == pytest.approx(1 - (1 - s**rows) ** bands, abs=1e-12)
        assert 0.0 <= c["probability"] <= 1.0

"""Choosing how an LSH index cuts a sketch into bands for a similarity threshold."""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

__all__ = [
    "BandChoice",
    "RECALL_MARGIN",
    "RECALL_TARGET",
    "banding_errors",
    "candidate_probability",
    "choose_bands",
    "choose_recall_bands",
    "lowest_threshold_reaching",
]

# A pair at the threshold becomes a candidate at least this often under the default banding.
RECALL_TARGET = 0.9
# Candidates are counted (as area under the curve) on [0, threshold - RECALL_MARGIN]: pairs
# just below the threshold are few in real corpora and cheap to reject, the mass far below is not.
RECALL_MARGIN = 0.1


class BandChoice(NamedTuple):
    bands: int
    rows: int
    false_positive: float  # area under the candidate curve below the threshold
    false_negative: float  # area above the curve beyond the threshold

    @property
    def slots(self) -> int:
        """Sketch slots the band keys read: the first bands * rows of each sketch."""
        return self.bands * self.rows


def candidate_probability(s: np.ndarray | float, bands: int, rows: int) -> np.ndarray | float:
    """Chance that two sets of Jaccard similarity s share at least one band."""
    return 1.0 - (1.0 - np.power(s, rows)) ** bands


def lowest_threshold_reaching(
    target: float, bands: int, rows: int, step: float = 0.01
) -> float | None:
    """The lowest threshold on a grid of ``step`` at which a pair becomes a candidate of
    this banding with probability at least ``target``; None when no threshold below 1 does.

    The curve rises with s, so its inverse (1 - (1 - target)^(1/bands))^(1/rows) is the
    exact crossing; rounding it up to the grid gives a threshold a user can type, and the
    check after it guards the rounding of the inverse itself.
    """
    exact = (1.0 - (1.0 - target) ** (1.0 / bands)) ** (1.0 / rows)
    ticks = math.ceil(round(exact / step, 9))
    while ticks * step < 1.0 and candidate_probability(ticks * step, bands, rows) < target:
        ticks += 1
    found = round(ticks * step, 10)
    return found if found < 1.0 else None


def _simpson(f, lo: float, hi: float, intervals: int = 2000) -> float:
    """Composite Simpson's rule; the curves are smooth, so 2000 intervals are plenty."""
    x = np.linspace(lo, hi, intervals + 1)
    y = f(x)
    h = (hi - lo) / intervals
    return float(h / 3.0 * (y[0] + y[-1] + 4.0 * y[1:-1:2].sum() + 2.0 * y[2:-1:2].sum()))


def banding_errors(threshold: float, bands: int, rows: int) -> tuple[float, float]:
    """(false-positive area, false-negative area) of one banding, integrated over s."""
    fp = _simpson(lambda s: candidate_probability(s, bands, rows), 0.0, threshold)
    fn = _simpson(lambda s: 1.0 - candidate_probability(s, bands, rows), threshold, 1.0)
    return fp, fn


def choose_bands(
    threshold: float, num_perm: int, fp_weight: float = 0.5, fn_weight: float = 0.5
) -> BandChoice:
    """The banding of num_perm values with the least weighted error at threshold.

    Only divisors of num_perm are tried: the index cuts every sketch into
    equal bands and uses all of it. On a tie the fewer bands win.
    """
    if not 0.0 < threshold < 1.0:
        raise ValueError("threshold must lie strictly between 0 and 1")
    best = None
    for bands in (b for b in range(1, num_perm + 1) if num_perm % b == 0):
        rows = num_perm // bands
        fp, fn = banding_errors(threshold, bands, rows)
        error = fp_weight * fp + fn_weight * fn
        if best is None or error < best[0]:
            best = (error, BandChoice(bands, rows, fp, fn))
    return best[1]


def _fewest_bands(threshold: float, rows: int, target: float, most: int) -> int:
    """The fewest bands of ``rows`` rows reaching ``target`` at threshold, capped at ``most``."""
    per_band = threshold**rows
    if per_band <= 0.0 or target <= 0.0:
        return most if per_band <= 0.0 else 1
    if target >= 1.0 or per_band >= 1.0:
        return 1 if per_band >= 1.0 else most
    drop = math.log1p(-per_band)
    if drop == 0.0:  # a band so long it (almost) never matches
        return most
    bands = min(max(math.ceil(min(math.log1p(-target) / drop, most)), 1), most)
    # The closed form can be off by one in floating point; settle on the formula itself.
    while bands > 1 and candidate_probability(threshold, bands - 1, rows) >= target:
        bands -= 1
    while bands < most and candidate_probability(threshold, bands, rows) < target:
        bands += 1
    return bands


def choose_recall_bands(
    threshold: float,
    num_perm: int,
    target: float = RECALL_TARGET,
    margin: float = RECALL_MARGIN,
) -> BandChoice:
    """The banding for a pipeline that confirms every candidate against the sketches.

    There a false positive costs one comparison and a false negative leaves a
    duplicate behind, so recall comes first: among the bandings whose candidate
    probability at ``threshold`` is at least ``target``, the one with the least
    area under its curve on ``[0, threshold - margin]`` (the fewest far-off
    candidates). When none reaches ``target``, the one that comes closest (ties:
    least area). Any ``b`` bands of ``r`` rows with ``b * r <= num_perm`` is
    tried, not only divisors: the band keys then read the first ``b * r`` slots,
    and the finer grid gives curves the divisors of a power of two cannot.
    Remaining ties go to fewer slots, then fewer bands.
    """
    if not 0.0 < threshold < 1.0:
        raise ValueError("threshold must lie strictly between 0 and 1")
    low = max(threshold - margin, 0.0)
    options = []
    for rows in range(1, num_perm + 1):
        # For fixed rows both the probability at the threshold and the area grow
        # with the bands, so only the fewest bands reaching the target (or, short
        # of it, the most that fit) can win.
        bands = _fewest_bands(threshold, rows, target, num_perm // rows)
        at = float(candidate_probability(threshold, bands, rows))
        # Reaching the target outranks everything; short of it, nearer is better.
        options.append((0.0 if at >= target else target - at, bands, rows))
    shortfall = min(o[0] for o in options)
    best = None
    for miss, bands, rows in options:
        if miss != shortfall:
            continue  # the area is needed only among the best at the threshold
        area = (
            _simpson(lambda s, b=bands, r=rows: candidate_probability(s, b, r), 0.0, low)
            if low > 0.0
            else 0.0
        )
        key = (area, bands * rows, bands)
        if best is None or key < best[0]:
            best = (key, bands, rows)
    _, bands, rows = best
    return BandChoice(bands, rows, *banding_errors(threshold, bands, rows))

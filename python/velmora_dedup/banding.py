"""Choosing how an LSH index cuts a sketch into bands for a similarity threshold."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

__all__ = ["BandChoice", "banding_errors", "candidate_probability", "choose_bands"]


class BandChoice(NamedTuple):
    bands: int
    rows: int
    false_positive: float  # area under the candidate curve below the threshold
    false_negative: float  # area above the curve beyond the threshold


def candidate_probability(s: np.ndarray | float, bands: int, rows: int) -> np.ndarray | float:
    """Chance that two sets of Jaccard similarity s share at least one band."""
    return 1.0 - (1.0 - np.power(s, rows)) ** bands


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

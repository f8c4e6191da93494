"""The strata a reviewer samples removed pairs from, against a plain model of the rule."""

from __future__ import annotations

import numpy as np
import pytest

from velmora_dedup.report.measures import similarity_bins, stratified_pick


def _model(sim, edges, per_bin):
    # the rule written out one value at a time: bin by edges (last bin closed), order by
    # (similarity, position), then the evenly spaced ranks
    out = []
    for b in range(len(edges) - 1):
        lo, hi = edges[b], edges[b + 1]
        last = b == len(edges) - 2
        members = [
            i for i, s in enumerate(sim) if s == s and lo <= s and (s < hi or last and s <= hi)
        ]
        members.sort(key=lambda i: (sim[i], i))
        if len(members) > per_bin:
            ranks = sorted(
                {round(k * (len(members) - 1) / (per_bin - 1)) for k in range(per_bin)}
                if per_bin > 1
                else {0}
            )
            members = [members[r] for r in ranks]
        out.append(members)
    return out


@pytest.mark.parametrize(
    "sim, low, bins, per_bin",
    [
        (np.random.default_rng(1).uniform(0.7, 1.0, 500), 0.8, 10, 3),
        (np.array([0.8, 1.0, 1.0, 0.9, np.nan, 0.5, 0.85]), 0.8, 2, 2),
        (np.full(40, 1.0), 0.9, 4, 5),  # exact copies: all in the top bin
        (np.array([], dtype=float), 0.5, 5, 3),
        (np.random.default_rng(2).uniform(0.5, 1.0, 50), 0.5, 3, 1),
    ],
)
def test_picks_follow_the_rule(sim, low, bins, per_bin):
    edges = similarity_bins(low, bins)
    assert len(edges) == bins + 1 and edges[0] == low and edges[-1] == 1.0
    got = [list(x) for x in stratified_pick(sim, edges, per_bin)]
    assert got == _model(list(sim), list(edges), per_bin)
    for picked in got:
        assert len(picked) <= per_bin


def test_picks_span_each_bin():
    sim = np.linspace(0.8, 1.0, 1001)
    picks = stratified_pick(sim, similarity_bins(0.8, 4), 3)
    for b, picked in enumerate(picks):
        lo, hi = 0.8 + 0.05 * b, 0.8 + 0.05 * (b + 1)
        assert sim[picked[0]] == pytest.approx(lo, abs=1e-3)
        assert sim[picked[-1]] == pytest.approx(hi, abs=1e-3)


@pytest.mark.parametrize("low, bins", [(-0.1, 5), (1.5, 5), (0.5, 0)])
def test_bad_bins_are_refused(low, bins):
    with pytest.raises(ValueError, match="similarity bins"):
        similarity_bins(low, bins)

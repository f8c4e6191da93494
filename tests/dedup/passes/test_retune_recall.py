"""What ``retune`` says of the saved banding at its new threshold.

The chance that a pair of similarity s shares a band of b bands of r rows is
computed here again from its definition, 1 - (1 - s^r)^b, in plain Python, and
the threshold to run at instead by walking the grid of hundredths from below.
"""

from __future__ import annotations

import json
import os
import random

import pytest

from velmora_dedup.cli import main
from velmora_dedup.decide.banding import lowest_threshold_reaching

TARGET = 0.9


def _probability(s: float, bands: int, rows: int) -> float:
    return 1.0 - (1.0 - s**rows) ** bands


def _lowest_on_grid(bands: int, rows: int) -> float | None:
    for k in range(1, 100):
        if _probability(k / 100, bands, rows) >= TARGET:
            return k / 100
    return None


@pytest.mark.parametrize(
    ("bands", "rows"),
    [(1, 128), (2, 64), (4, 32), (8, 16), (16, 8), (32, 4), (64, 2), (128, 1), (9, 13), (20, 6)],
)
def test_lowest_threshold_reaching_the_target_is_the_first_grid_point_above_it(bands, rows):
    expected = _lowest_on_grid(bands, rows)
    assert lowest_threshold_reaching(TARGET, bands, rows) == expected
    if expected is not None and expected > 0.01:
        below = round(expected - 0.01, 2)
        assert _probability(below, bands, rows) < TARGET <= _probability(expected, bands, rows)


def _corpus(path, seed=3):
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(2000)]
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(25):
            base = [rng.choice(vocab) for _ in range(rng.randrange(40, 90))]
            for _ in range(rng.randrange(1, 4)):
                d = list(base)
                for _ in range(rng.randrange(0, 10)):
                    d[rng.randrange(len(d))] = rng.choice(vocab)
                f.write(json.dumps({"text": " ".join(d)}) + "\n")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("recall") / "c.jsonl"
    _corpus(path)
    return str(path)


def _json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# (the saved run's flags, the thresholds it is retuned to): each base run's table has
# thresholds its banding serves and thresholds it does not
CASES = [
    ([], ["0.65", "0.7", "0.75", "0.8", "0.85", "0.95"]),
    (["--threshold", "0.6", "--bands", "16"], ["0.5", "0.6", "0.7", "0.8", "0.9"]),
    (["--threshold", "0.9", "--bands", "8"], ["0.8", "0.9", "0.95"]),
]


@pytest.mark.parametrize(("flags", "thresholds"), CASES)
@pytest.mark.parametrize("quiet", [False, True])
def test_retune_reports_the_saved_bandings_probability_and_warns_below_target(
    corpus, tmp_path, capsys, flags, thresholds, quiet
):
    base = str(tmp_path / "base")
    assert main([corpus, *flags, "--output-dir", base, "--quiet"]) == 0
    saved = _json(os.path.join(base, "summary.json"))
    bands, rows = saved["bands"], saved["rows"]
    warned = []
    for threshold in thresholds:
        out = str(tmp_path / f"re{threshold}")
        capsys.readouterr()
        argv = ["retune", base, "--threshold", threshold, "--output-dir", out]
        assert main(argv + (["--quiet"] if quiet else [])) == 0
        captured = capsys.readouterr()
        p = _probability(float(threshold), bands, rows)
        recall = _json(os.path.join(out, "summary.json"))["retuned_from"]["banding_recall"]
        assert recall["probability"] == pytest.approx(p, rel=1e-12, abs=1e-15)
        assert recall["target"] == TARGET
        assert recall["below_target"] is (p < TARGET)
        assert recall["lowest_threshold"] == _lowest_on_grid(bands, rows)
        warnings = [line for line in captured.err.splitlines() if "warning" in line]
        if p < TARGET:
            assert len(warnings) == 1, captured.err
            line = warnings[0]
            assert line.startswith("velmora-dedup: warning: ")
            assert f"probability {p:.2f}" in line and f"fresh run at {float(threshold):g}" in line
            lowest = _lowest_on_grid(bands, rows)
            assert lowest is None or f"retune at {lowest:g} or above" in line
            assert lowest is None or lowest > float(threshold)
        else:
            assert warnings == [], captured.err
        if quiet:
            assert captured.out == ""
        else:
            shown = f"a pair at {float(threshold):g} with probability {p:.3f}"
            assert shown in captured.out and f"{bands} bands of {rows} rows" in captured.out
        warned.append(p < TARGET)
    # each table crosses the target, so both answers are checked
    assert any(warned) and not all(warned), warned

"""Stage times add up per name, and the heap is trimmed once per outermost stage."""

from __future__ import annotations

import pytest

from velmora_dedup.results import stages


@pytest.mark.parametrize(
    ("plan", "trims"),
    [
        (["a"], 1),
        (["a", "a"], 2),  # a stage entered again adds up, trimmed each time it ends
        ([("a", ["b", "b", "b"])], 1),  # the inner ones (a visit's rounds) leave it to a
        ([("a", [("b", ["c"])]), "d"], 2),
    ],
)
def test_stage_timer_trims_when_the_outermost_stage_ends(monkeypatch, plan, trims):
    calls = []
    monkeypatch.setattr(stages, "give_back_freed_memory", lambda: calls.append(1))
    timer = stages.StageTimer()
    entered = []

    def run(steps):
        for step in steps:
            name, inner = step if isinstance(step, tuple) else (step, [])
            with timer(name):
                entered.append(name)
                run(inner)

    run(plan)
    assert len(calls) == trims
    assert sorted(timer.stages) == sorted(set(entered))
    assert all(seconds >= 0 for seconds in timer.stages.values())

"""How a run's stages are timed (:class:`StageTimer`) and the stage table of its summary."""

from __future__ import annotations

import time
from collections.abc import Iterator, Mapping
from contextlib import contextmanager

from velmora_dedup.results.resources import give_back_freed_memory

__all__ = ["StageTimer", "stage_table"]


class StageTimer:
    """Seconds spent per named stage; a stage entered again adds up."""

    def __init__(self) -> None:
        self.stages: dict[str, float] = {}
        self._open = 0  # stages entered and not left

    @contextmanager
    def __call__(self, name: str) -> Iterator[None]:
        start = time.perf_counter()
        self._open += 1
        try:
            yield
        finally:
            self._open -= 1
            self.stages[name] = self.stages.get(name, 0.0) + time.perf_counter() - start
            # a stage timed within another (the comparisons of each round of a visit)
            # leaves the heap to the outer one: trimmed every round, a long chain of
            # rounds spent more time there than comparing
            if not self._open:
                give_back_freed_memory()


def stage_table(
    stages: Mapping[str, float],
    documents: int,
    text_bytes: int,
    rated: tuple[str, ...] | None = None,
) -> dict:
    """Seconds per stage, with documents per second for the ``rated`` stages (all when
    ``None``) and MB of text per second for reading, and the total."""
    table = {}
    for name, seconds in stages.items():
        entry = {"seconds": round(seconds, 4)}
        if seconds > 0 and (rated is None or name in rated):
            entry["documents_per_s"] = round(documents / seconds, 1)
        if seconds > 0 and name == "read + sketch":
            entry["mb_per_s"] = round(text_bytes / seconds / 1e6, 2)
        table[name] = entry
    table["total"] = {"seconds": round(sum(stages.values()), 4)}
    return table

"""Bad input: warn, count, go on (or stop at the first under --strict)."""

from __future__ import annotations

import logging
from collections import Counter

from velmora_dedup.errors import BadInputError

__all__ = ["Problems"]

log = logging.getLogger("velmora_dedup")


class Problems:
    """Collects warnings about input that could not be used as documents.

    Every problem is counted by kind; the first ``shown_per_source`` of each
    source are logged, so a file of a million broken lines does not flood the
    terminal while the count in the summary stays exact.
    """

    def __init__(self, strict: bool = False, shown_per_source: int = 20, silent: bool = False):
        self.strict = strict
        self.shown_per_source = shown_per_source
        self.silent = silent
        self.counts: Counter[str] = Counter()
        self._shown: Counter[str] = Counter()
        self._once: set[tuple[str, str]] = set()

    def warn(self, kind: str, where: str, message: str, source: str | None = None) -> None:
        """One problem of ``kind`` at ``where`` (a file, or file:line / file:row)."""
        self.counts[kind] += 1
        if self.strict:
            raise BadInputError(f"{where}: {message}")
        if self.silent:
            return
        key = source if source is not None else where
        self._shown[key] += 1
        if self._shown[key] <= self.shown_per_source:
            log.warning("%s: %s", where, message)
        elif self._shown[key] == self.shown_per_source + 1:
            log.warning("%s: further problems in this source are counted but not shown", key)

    def warn_once(self, kind: str, where: str, message: str) -> None:
        """A problem of the run rather than of one file: warned and counted the first
        time only (``where`` names the file it was met in)."""
        if (kind, message) in self._once:
            return
        self._once.add((kind, message))
        self.warn(kind, where, message)

    @property
    def once(self) -> list[tuple[str, str]]:
        """The ``(kind, message)`` of the problems warned once, for an engine that
        gathers the problems of several readers into one run."""
        return sorted(self._once)

    @property
    def total(self) -> int:
        return sum(self.counts.values())

"""Bad input: warn, count, go on (or stop at the first under --strict)."""

from __future__ import annotations

import logging
from collections import Counter

from velmora_dedup.errors import BadInputError

__all__ = ["Problems"]

log = logging.getLogger("velmora_dedup")


class Problems:
    """Collects warnings about input that could not be used as documents.

    Every problem is counted by kind; the first ``shown_per_source`` of each kind
    in each source are logged, and the first ``shown_per_kind`` of each kind over
    all sources, so that a file of a million broken lines, or a tree of a thousand
    unreadable files, does not flood the terminal. :meth:`finish` then says how
    many of each kind were not shown and sums the skipped inputs up by reason,
    while the counts in the summary stay exact.
    """

    def __init__(
        self,
        strict: bool = False,
        shown_per_source: int = 5,
        silent: bool = False,
        shown_per_kind: int | None = 20,
    ):
        self.strict = strict
        self.shown_per_source = shown_per_source
        self.shown_per_kind = shown_per_kind
        self.silent = silent
        self.counts: Counter[str] = Counter()
        self._shown: Counter[tuple[str, str]] = Counter()
        self._shown_of_kind: Counter[str] = Counter()
        self._once: set[tuple[str, str]] = set()

    def warn(self, kind: str, where: str, message: str, source: str | None = None) -> None:
        """One problem of ``kind`` at ``where`` (a file, or file:line / file:row)."""
        self.counts[kind] += 1
        if self.strict:
            raise BadInputError(f"{where}: {message}")
        if not self.silent:
            self.show(kind, source if source is not None else where, f"{where}: {message}")

    def show(self, kind: str, source: str, text: str) -> bool:
        """Logs ``text``, a problem of ``kind`` in ``source``, unless its kind has been
        shown enough there or in all; True when shown. (An engine that reads on
        workers counts there and shows here, in input order.)"""
        self._shown[kind, source] += 1
        if self._shown[kind, source] > self.shown_per_source:
            return False
        if self.shown_per_kind is not None:
            if self._shown_of_kind[kind] >= self.shown_per_kind:
                return False
        self._shown_of_kind[kind] += 1
        # the kind and source go with the record for a log that shows them elsewhere
        log.warning("%s", text, extra={"problem": (kind, source)})
        return True

    def finish(self) -> None:
        """At the end of the reading: one line per kind counting the problems not shown,
        then the skipped inputs by reason (when more than one was skipped)."""
        if self.silent or not self.counts:
            return
        for kind, n in sorted(self.counts.items()):
            rest = n - self._shown_of_kind[kind]
            if rest > 0:
                log.warning("%d more %s problems not shown", rest, kind)
        if self.total > 1:
            reasons = ", ".join(f"{n} {kind}" for kind, n in sorted(self.counts.items()))
            log.warning("%d bad inputs skipped, by reason: %s", self.total, reasons)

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

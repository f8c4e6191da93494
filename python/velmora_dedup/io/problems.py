"""Bad input: warn, count, go on (or stop at the first under --strict); and a read that
gave nothing, or a field that no record has, refused once the reading is done."""

from __future__ import annotations

import logging
from collections import Counter
from collections.abc import Iterable

from velmora_dedup.config.fields import flag_of
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import BadInputError

__all__ = ["FIELDS", "Problems", "flags_of"]

# The read options that name a field (JSON Lines) or a column (Parquet) the records
# are read by, and whether it is a field or a column.
FIELDS = {"text_field": "field", "id_field": "field", "column": "column", "id_column": "column"}
# Where a read option's default is looked for, not required: records without the default
# id field are named by their position, so a corpus with no ids at all is no mistake.
_LOOKED_FOR = {"id_field": ReadOptions.id_field}
# Names of other fields kept for the refusal's message: a corpus whose records each
# have fields of their own names must not grow the tally without bound.
_NAMES_KEPT = 1000
# Of those, how many the message names.
_NAMES_SHOWN = 8
# The records a format's records are, for the messages.
_RECORDS = {"field": "JSON Lines records", "column": "Parquet files"}


def flags_of(read: ReadOptions, **flags: str) -> dict[str, tuple[str, str | None]]:
    """``(flag, name)`` of each of :data:`FIELDS`: the command's flag (``flags``
    gives a command's own spelling) and the field or column it names."""
    return {
        option: (flags.get(option, flag_of(read, option)), getattr(read, option))
        for option in FIELDS
    }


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
        # What the readers met, for a read that gives nothing: the records read
        # (documents or not), and per option of FIELDS how many records did not
        # hold its field, with the names those had instead, and how many did (a
        # count where it is cheap, at least 1 where any did: a refusal asks no more).
        self.records = 0
        self.held: Counter[str] = Counter()
        self.lacked: Counter[str] = Counter()
        self.names: dict[str, Counter[str]] = {}
        self._before: Counter[str] = Counter()  # problems of inputs read before the restart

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

    # ---- what the reading gave -------------------------------------------------------

    def has(self, option: str, n: int = 1) -> None:
        """``n`` records (or files) held the field or column of read option ``option``."""
        self.held[option] += n

    def lacks(self, option: str, names: Iterable[str], n: int = 1) -> None:
        """``n`` records (or files) lacked it, holding ``names`` instead (each once)."""
        self.lacked[option] += n
        seen = self.names.setdefault(option, Counter())
        for name in names:
            if name in seen or len(seen) < _NAMES_KEPT:
                seen[name] += n

    def wants_names(self, option: str) -> bool:
        """Whether the names of a record lacking ``option`` still matter: only while
        no record has held it (once one has, no refusal will name them)."""
        return not self.held[option]

    def restart_reading(self) -> None:
        """Tallies from here on the reading of other inputs (a pass that reads a
        reference and then a corpus checks each read on its own)."""
        self.records = 0
        self.held, self.lacked, self.names = Counter(), Counter(), {}
        self._before = Counter(self.counts)

    def reading(self) -> dict:
        """What :meth:`add_reading` takes: this reader's tallies, for an engine that
        reads on workers and checks on the client."""
        return {
            "records": self.records,
            "held": dict(self.held),
            "lacked": dict(self.lacked),
            "names": {k: dict(v) for k, v in self.names.items()},
        }

    def add_reading(self, reading: dict) -> None:
        self.records += reading["records"]
        self.held.update(reading["held"])
        self.lacked.update(reading["lacked"])
        for option, names in reading["names"].items():
            seen = self.names.setdefault(option, Counter())
            for name, n in names.items():
                if name in seen or len(seen) < _NAMES_KEPT:
                    seen[name] += n

    def check_read(
        self, documents: int, inputs: int, flags: dict[str, tuple[str, str | None]]
    ) -> None:
        """Refuses a read none of whose records held a field (or column) it was told
        to read by, naming those the records had, and a read that gave no document,
        saying why. ``flags`` is :func:`flags_of` the read options."""
        for option, kind in FIELDS.items():
            lacked = self.lacked[option]
            if option in _LOOKED_FOR and flags[option][1] == _LOOKED_FOR[option]:
                continue
            if lacked and not self.held[option]:
                raise BadInputError(self._missing(option, kind, lacked, flags[option]))
        if documents:
            return
        counts = self.counts - self._before
        why = ", ".join(f"{n} {kind}" for kind, n in sorted(counts.items()))
        said = f"{inputs} input file{'s' if inputs != 1 else ''}, "
        said += f"{self.records} record{'s' if self.records != 1 else ''}"
        if self.records:
            said += ", none of them a document"
        raise BadInputError(f"no document read: {said} ({why or 'the inputs are empty'})")

    def _missing(self, option: str, kind: str, lacked: int, flag: tuple[str, str | None]) -> str:
        seen = self.names.get(option, Counter())
        # most often seen first, then by name, so the message is the same every time
        top = sorted(seen.items(), key=lambda item: (-item[1], item[0]))
        listed = ", ".join(f"{name!r} ({n})" for name, n in top[:_NAMES_SHOWN])
        more = f" and {len(top) - _NAMES_SHOWN} more" if len(top) > _NAMES_SHOWN else ""
        found = f"; the {kind}s they have: {listed}{more}" if listed else f"; they have no {kind}s"
        return f"{flag[0]} {flag[1]!r} is in none of the {lacked} {_RECORDS[kind]} read{found}"

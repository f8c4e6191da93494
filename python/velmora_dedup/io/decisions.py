"""A reviewer's decisions on a run's documents, kept in ``RUN_DIR/decisions.jsonl``.

One JSON object per line: ``{"id": ..., "decision": "keep" | "remove", "time": ..., "note": ...}``
(``note`` only when one was given). The file only grows: a later line for the same id overrides
an earlier one, so the history of a review stays readable and a decision taken back is one more
line, never an edit.

An append is acknowledged only once its line is on disk (``fsync``), under an exclusive lock of
the file, so two writers never interleave their lines. A machine that stops halfway through a
write leaves at most one unterminated last line; that line was never acknowledged, so a reader
skips it (with a warning) and the next append cuts it off before writing. Any other line that is not
a decision is refused with its line number: a review is not silently shortened.
"""

from __future__ import annotations

import fcntl
import json
import logging
import os
from dataclasses import dataclass
from datetime import UTC, datetime

from velmora_dedup.errors import BadInputError

__all__ = ["DECISIONS", "DECISIONS_NAME", "Decision", "append_decision", "read_decisions"]

DECISIONS_NAME = "decisions.jsonl"
DECISIONS = ("keep", "remove")
# a note is a reviewer's sentence, not a document: bounded so a line stays small
MAX_NOTE_CHARS = 10_000

log = logging.getLogger("velmora_dedup")


@dataclass(frozen=True)
class Decision:
    """One reviewer's verdict on one document."""

    id: str
    decision: str
    time: str
    note: str | None = None

    def to_json(self) -> dict[str, str]:
        out = {"id": self.id, "decision": self.decision, "time": self.time}
        if self.note is not None:
            out["note"] = self.note
        return out


def _checked(id: object, decision: object, time: object, note: object) -> Decision:
    if not isinstance(id, str) or not id:
        raise BadInputError(f"a decision needs a non-empty string id, not {id!r}")
    if decision not in DECISIONS:
        raise BadInputError(f"a decision is 'keep' or 'remove', not {decision!r}")
    if not isinstance(time, str):
        raise BadInputError(f"a decision's time is an ISO 8601 string, not {time!r}")
    if note is not None and not isinstance(note, str):
        raise BadInputError(f"a decision's note is a string, not {note!r}")
    if note is not None and len(note) > MAX_NOTE_CHARS:
        raise BadInputError(f"a decision's note is at most {MAX_NOTE_CHARS} characters")
    return Decision(id, str(decision), time, note)


def _drop_unfinished_line(fd: int) -> None:
    # a last line without its newline is a write that never finished, so never acknowledged:
    # cut it off, or it would sit in the middle of the file as damage
    size = end = os.fstat(fd).st_size
    while end > 0:
        start = max(0, end - 65536)
        block = os.pread(fd, end - start, start)
        at = block.rfind(b"\n")
        if at >= 0:
            if start + at + 1 < size:
                os.ftruncate(fd, start + at + 1)
            return
        end = start
    if size:
        os.ftruncate(fd, 0)


def append_decision(
    path: str, id: object, decision: object, note: object = None, *, time: str | None = None
) -> Decision:
    """Append one decision to the file at ``path`` and return it once it is on disk."""
    when = time or datetime.now(UTC).isoformat(timespec="seconds")
    made = _checked(id, decision, when, note)
    line = json.dumps(made.to_json(), ensure_ascii=False, separators=(",", ":")) + "\n"
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        _drop_unfinished_line(fd)
        data = line.encode("utf-8")
        while data:
            data = data[os.write(fd, data) :]
        os.fsync(fd)
    finally:
        os.close(fd)  # releases the lock
    return made


def read_decisions(path: str) -> dict[str, Decision]:
    """Every document's latest decision in the file at ``path``, by id."""
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except FileNotFoundError:
        raise BadInputError(f"{path}: no such decisions file") from None
    except OSError as error:
        raise BadInputError(f"{path}: cannot read the decisions ({error.strerror})") from None
    last = len(lines) - 1  # after the final newline: b"" when the file ends cleanly
    decisions: dict[str, Decision] = {}
    for number, raw in enumerate(lines, 1):
        if not raw.strip():
            continue
        try:
            item = json.loads(raw)
            if not isinstance(item, dict):
                raise BadInputError("not a JSON object")
            made = _checked(
                item.get("id"), item.get("decision"), item.get("time"), item.get("note")
            )
        except (ValueError, BadInputError) as error:
            if number - 1 == last:
                log.warning("%s:%d: an unfinished last line is skipped (%s)", path, number, error)
                continue
            raise BadInputError(f"{path}:{number}: not a decision ({error})") from None
        decisions.pop(made.id, None)  # the latest decision is also the last in order
        decisions[made.id] = made
    return decisions

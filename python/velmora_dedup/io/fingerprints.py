"""Each input file as a run read it, and the check every later re-read makes.

A run with ``--output-dir`` records in its ``summary.json`` (key
``input_files``) every input file it opened: its size and modification time,
taken before the first read, and a SHA-256 of its bytes, computed once the
read is done (on a thread of its own, beside the run's later stages) and
vouched for by a second look at the size and time. Whatever reads the inputs
again for that run (``retune --write-deduplicated``, the report's sample
texts, a review tool) checks them against the record first, so that a line
inserted since is never copied or shown as one of the run's documents.

The rule, for a local file: another size, or other bytes, is a change; a new
modification time alone is not (a ``touch``, a copy without ``-p``): the bytes
are hashed again, and the same hash means the same documents. A ``quick``
check trusts an unchanged size and time without hashing. A file at a URL is
not downloaded a second time to be hashed: its size and the store's version
of the object (ETag, generation or time) stand for its content, and another
version is a change. A file that changed while the run read it is recorded so,
and every later re-read refuses it.
"""

from __future__ import annotations

import hashlib
import os
import stat
import threading
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from velmora_dedup.io.base import Source, shown, stand_in
from velmora_dedup.io.remote import is_url
from velmora_dedup.io.remote import snapshot as remote_snapshot

__all__ = [
    "HASH",
    "RECORD",
    "InputChange",
    "InputRecorder",
    "check_entry",
    "check_record",
    "file_hash",
    "record_entries",
]

RECORD = "input_files"  # the summary's key
LOOKS_AT_ONCE = 16  # requests in flight while files at URLs are looked at
HASH = "sha256"  # on hardware with SHA extensions about as fast as the disk cache


@dataclass(frozen=True)
class InputChange:
    """An input file that is not what the run read: ``what`` says how."""

    path: str
    what: str

    def __str__(self) -> str:
        return f"{shown(self.path)} {self.what}"


def file_hash(path: str) -> str:
    """The hex digest of a local file's bytes."""
    with open(path, "rb") as f:
        return hashlib.file_digest(f, HASH).hexdigest()


def _look(path: str) -> dict:
    """What a glance at a file gives: size and time (locally) or version (at a URL)."""
    if is_url(path):
        size, version = remote_snapshot(path)
        return {"size": size, "version": version}
    st = os.stat(path)
    entry = {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
    if not stat.S_ISREG(st.st_mode):
        entry["regular"] = False  # never opened: a FIFO would block the hash for ever
    return entry


def _reason(error: OSError) -> str:
    return error.strerror or str(error) or type(error).__name__


def _look_or_why(path: str) -> dict:
    try:
        return _look(path)
    except OSError as error:
        # unreadable now: the read warns about it, and it gives no document
        return {"unreadable": _reason(error)}


class InputRecorder:
    """The record of a run's input files: a look at each before the read
    (:meth:`__init__`), the hashes after it (:meth:`start`), the entries at the
    end (:meth:`entries`)."""

    def __init__(self, sources: Iterable[Source]):
        paths = [source.path for source in sources]
        if sum(map(is_url, paths)) > 1:
            # a request each: many at once, not one round trip after another
            with ThreadPoolExecutor(min(LOOKS_AT_ONCE, len(paths))) as pool:
                looks = list(pool.map(_look_or_why, paths))
        else:
            looks = [_look_or_why(p) for p in paths]
        self._before: list[tuple[str, dict]] = list(zip(paths, looks, strict=True))
        self._entries: list[dict] | None = None
        self._error: BaseException | None = None
        self._thread: threading.Thread | None = None

    def snapshots(self) -> dict[str, tuple[int, int | str]]:
        """The looks taken before the read as :func:`.writers.snapshot_sources` gives them."""
        out = {}
        for path, look in self._before:
            if "size" in look:
                out[path] = (look["size"], look.get("mtime_ns", look.get("version")))
        return out

    def start(self) -> None:
        """Hash the local files on a thread (hashlib leaves the interpreter lock while
        it hashes), once the run has read them; a file at a URL keeps its first look."""
        if self._thread is None and self._entries is None:
            self._thread = threading.Thread(target=self._hash_all, daemon=True)
            self._thread.start()

    def _hash_all(self) -> None:
        try:
            self._entries = [self._entry(path, look) for path, look in self._before]
        except BaseException as error:  # handed to entries(), on the run's thread
            self._error = error

    @staticmethod
    def _entry(path: str, look: dict) -> dict:
        # (a file standing for standard input is recorded by that name, not its spool's)
        entry = {"path": stand_in(path) or path, **look}
        if "size" not in look or look.get("regular") is False or is_url(path):
            # (a file at a URL changed during the read has another version than the
            # one recorded before it: every later check refuses it)
            return entry
        try:
            entry[HASH] = file_hash(path)
            after = _look(path)
        except OSError as error:
            after = {"unreadable": _reason(error)}
        if after != look:
            # The bytes hashed need not be those the run read: no later re-read
            # can be vouched for.
            entry.pop(HASH, None)
            entry["changed_while_read"] = True
        return entry

    def entries(self) -> list[dict]:
        """The record, for the summary (waits for the hashes)."""
        self.start()
        assert self._thread is not None or self._entries is not None
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        if self._error is not None:
            raise self._error
        return list(self._entries or [])


def check_entry(entry: dict, quick: bool = False) -> str | None:
    """How the file of one record entry differs from what the run read (a phrase
    following its name), or None when it is the same."""
    path = entry["path"]
    if "size" not in entry:
        return None  # the run could not read it: it gave no document to read again
    if entry.get("changed_while_read"):
        return "changed while the run read it"
    try:
        now = _look(path)
    except FileNotFoundError:
        return "was deleted or moved since the run read it"
    except OSError as error:
        return f"cannot be read ({_reason(error)})"
    if now["size"] != entry["size"]:
        return f"is {now['size']} bytes, the run read {entry['size']}"
    if is_url(path):
        if now.get("version") != entry.get("version"):
            return (
                f"is another version in its store ({now.get('version')}) "
                f"than the run read ({entry.get('version')})"
            )
        return None
    if entry.get("regular") is False or HASH not in entry:
        return None if now.get("mtime_ns") == entry.get("mtime_ns") else "was modified"
    if quick and now["mtime_ns"] == entry.get("mtime_ns"):
        return None
    try:
        digest = file_hash(path)
    except OSError as error:
        return f"cannot be read ({_reason(error)})"
    if digest != entry[HASH]:
        return "holds other bytes than the run read (same size)"
    return None


def record_entries(summary: dict) -> dict[str, dict] | None:
    """The record of a run's summary by the path as the output tables give it
    (:func:`~.base.shown`); None for a summary without one (an earlier version's)."""
    entries = summary.get(RECORD)
    if entries is None:
        return None
    return {shown(e["path"]): e for e in entries}


def check_record(
    summary: dict, labels: Iterable[str] | None = None, quick: bool = False
) -> list[InputChange] | None:
    """The input files of ``summary``'s run (those named in ``labels``, as the output
    tables name them, when given) that are not what the run read; None when the
    summary records none (a run of an earlier version)."""
    record = record_entries(summary)
    if record is None:
        return None
    wanted = record if labels is None else {k: record[k] for k in labels if k in record}
    changes = []
    for entry in wanted.values():
        what = check_entry(entry, quick)
        if what is not None:
            changes.append(InputChange(entry["path"], what))
    return changes

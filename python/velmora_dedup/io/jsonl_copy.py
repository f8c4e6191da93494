"""JSON Lines copies: a file walked line by line beside its copy, and a record rewritten only in the bytes of its text value."""

from __future__ import annotations

import json
import os
import re
import shutil
import tempfile
from collections.abc import Iterator
from contextlib import ExitStack
from json.decoder import scanstring

import numpy as np

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.base import Source, regular_file, shown
from velmora_dedup.io.compression import STREAM_ERRORS, open_compressed
from velmora_dedup.io.jsonl_lines import SKIP_PIECE, open_lines, parse_line
from velmora_dedup.io.problems import Problems

__all__ = ["LineCopy", "copy", "replace_text", "text_span"]


class _Output:
    """A copy's output file, created at its first write (or by :meth:`close` when it
    must exist), so that a source with nothing to copy leaves no file behind."""

    def __init__(self, target: str, must_exist: bool):
        self.target = target
        self.must_exist = must_exist
        self._f = None

    def write(self, data: bytes) -> None:
        if self._f is None:
            # the copy keeps its input's compression (its name's ending)
            self._f = open_compressed(self.target, "wb")
        self._f.write(data)

    def copy_from(self, f) -> None:
        self.write(b"")
        shutil.copyfileobj(f, self._f)

    def close(self) -> None:
        if self._f is None and self.must_exist:
            self.write(b"")
        if self._f is not None:
            f, self._f = self._f, None
            f.close()


class LineCopy:
    """A JSON Lines file walked line by line beside its copy at ``target``.

    The caller says what becomes of each document's line (:meth:`line`, then
    :meth:`write`, or nothing to drop it); every other line it passes over is
    no document, and is copied byte for byte where it stood (``drop_bad``
    False) or dropped, and counted in :attr:`bad` either way. A line too long
    to be a document is copied through a temporary file beside the target, in
    bounded pieces, never held whole; one that a damaged stream cuts short is
    not copied at all, so no record is invented from half of one.

    ``must_exist``: the copy is written even when it holds no line (a source
    with documents, all of them dropped); otherwise a source with nothing to
    copy gets no file, and one that cannot be opened (which the first pass
    warned about) gets none either.
    """

    def __init__(
        self, path: str, target: str, limit: int, drop_bad: bool = False, must_exist: bool = True
    ):
        self.limit = limit
        self.drop_bad = drop_bad
        self.bad = 0
        self._spool_dir = os.path.dirname(target) or "."
        self._out = _Output(target, must_exist)
        # (a file at a URL opens as a context manager rather than as a file)
        self._open = ExitStack()
        self._in = None
        if not regular_file(path, shown(path), Problems(silent=True)):
            if must_exist:
                raise OSError(f"{shown(path)}: not a regular file")
            self.numbered: Iterator = iter(())
            return
        try:
            self._in = self._open.enter_context(open_lines(path))
        except OSError:
            if must_exist:
                raise
            self.numbered = iter(())
            return
        # ``(number, (raw, spool))`` of each line not yet passed over, from 1; raw
        # None for a line too long to be a document
        self.numbered = enumerate(self._read(), 1)

    def _read(self) -> Iterator[tuple[bytes | None, object]]:
        """``(raw, None)`` for each line up to the bound, ``(None, spool)`` for a
        longer one (``spool`` None when the copy drops bad records)."""
        f, limit = self._in, self.limit
        try:
            while raw := f.readline(limit + 1):
                if len(raw) <= limit or raw.endswith(b"\n"):
                    yield raw, None
                    continue
                if self.drop_bad:
                    while raw and not raw.endswith(b"\n"):
                        raw = f.readline(SKIP_PIECE)
                    yield None, None
                    continue
                with tempfile.TemporaryFile(dir=self._spool_dir) as spool:
                    while True:
                        spool.write(raw)
                        if raw.endswith(b"\n"):
                            break
                        raw = f.readline(SKIP_PIECE)
                        if not raw:
                            spool.write(b"\n")
                            break
                    spool.seek(0)
                    yield None, spool
        except STREAM_ERRORS:
            # A damaged stream: the first pass met the fault too, and read no record
            # past it (a line cut short by it stays out, spool and all).
            return

    def write(self, raw: bytes) -> None:
        """One line of the copy, given a break when the file's last line had none."""
        self._out.write(raw if raw.endswith(b"\n") else raw + b"\n")

    def not_document(self, raw: bytes | None, spool) -> None:
        """A line that is no document: blank ones are no record and go; others are
        counted, and copied unless bad records are dropped."""
        if raw is not None and not raw.strip():
            return
        self.bad += 1
        if self.drop_bad:
            return
        if raw is None:
            self._out.copy_from(spool)
        else:
            self.write(raw)

    def line(self, number: int) -> bytes:
        """The raw bytes of document line ``number``, the lines before it passed over
        as no documents."""
        for at, (raw, spool) in self.numbered:
            if at == number and raw is not None:
                return raw
            self.not_document(raw, spool)
        raise RuntimeError(f"line {number} not found on the second read")

    def close(self) -> None:
        """Passes over the lines after the last document, then closes both files."""
        try:
            for _, (raw, spool) in self.numbered:
                self.not_document(raw, spool)
        finally:
            self._open.close()
            self._out.close()


def _pairs(positions: np.ndarray, keep: np.ndarray, size: int = 1 << 16):
    """``(position, keep)`` of each document, a chunk of Python values at a time."""
    for start in range(0, len(positions), size):
        stop = start + size
        yield from zip(positions[start:stop].tolist(), keep[start:stop].tolist(), strict=True)


def copy(
    source: Source,
    target: str,
    keep: np.ndarray,
    options: ReadOptions,
    positions: np.ndarray | None = None,
    drop_bad: bool = False,
) -> int:
    """The kept lines, byte for byte, each ending in a break (compressed as
    ``target``'s name says, as its source is), and the lines that are no documents as :class:`LineCopy` copies
    them; returns how many of those it met.

    With ``positions`` (the documents' line numbers) the kept lines are copied by
    number, sparing a second parse; without, the file is parsed again.
    """
    walk = LineCopy(
        source.path, target, options.max_document_bytes, drop_bad, must_exist=len(keep) > 0
    )
    try:
        if positions is not None:
            # (one loop over the lines, not a call per document: most lines are)
            docs = _pairs(positions, keep)
            wanted, kept = next(docs, (0, False))
            for number, (raw, spool) in walk.numbered:
                if number != wanted or raw is None:
                    walk.not_document(raw, spool)
                    continue
                if kept:
                    walk.write(raw)
                wanted, kept = next(docs, (0, False))
            if wanted:
                raise RuntimeError(f"line {wanted} not found on the second read")
        else:
            where, quiet, k = shown(source.path), Problems(silent=True), 0
            for number, (raw, spool) in walk.numbered:
                text = None
                if raw is not None:
                    text = parse_line(raw, number, where, options, quiet)[0]
                if text is None:
                    walk.not_document(raw, spool)
                    continue
                if keep[k]:
                    walk.write(raw)
                k += 1
    finally:
        walk.close()
    return walk.bad


_SPACE = re.compile(r"[ \t\n\r]*")  # JSON's whitespace, as the json module skips it


_BLANK = " \t\n\r"


_DECODER = json.JSONDecoder()


def text_span(line: str, field: str) -> tuple[int, int] | None:
    """Where, in the JSON object ``line``, the value of its key ``field`` is: the
    ``[start, end)`` of its characters, or None when the line has no such key.

    A key written more than once is the last one written, the one ``json.loads``
    keeps (and so the text the documents were read with); keys are compared as
    decoded, so ``"\\u0074ext"`` is ``text``. Only top-level keys count. Values
    are passed over with the json module's own scanner, so what it reads as one
    value (``NaN``, ``1e400``, nested objects) is one here.
    """
    space, scan, n = _SPACE.match, _DECODER.scan_once, len(line)
    i = space(line, 0).end()
    if i >= n or line[i] != "{":
        return None
    i = space(line, i + 1).end()
    found = None
    while i < n and line[i] == '"':
        key, i = scanstring(line, i + 1)
        if i < n and line[i] in _BLANK:
            i = space(line, i).end()
        if i >= n or line[i] != ":":
            return None
        start = space(line, i + 1).end()
        try:
            _, i = scan(line, start)
        except StopIteration:
            return None
        if key == field:
            found = (start, i)
        if i < n and line[i] in _BLANK:
            i = space(line, i).end()
        if i < n and line[i] == "}":
            return found
        if i >= n or line[i] != ",":
            return None
        i = space(line, i + 1).end()
    return None


def replace_text(raw: bytes, field: str, text: str) -> bytes:
    """The record ``raw`` (one JSON Lines line, a JSON object) with its ``field``
    value replaced by the JSON string of ``text``, and nothing else changed: every
    other byte (numbers as written, escapes, spacing, key order, repeated keys, the
    line break) stays as it was."""
    line = raw.decode("utf-8")
    span = text_span(line, field)
    if span is None:
        raise ValueError(f"no {field!r} key in the record")
    start, end = span
    if len(line) != len(raw):  # not all ASCII: characters are no bytes
        start = len(line[:start].encode("utf-8"))
        end = start + len(line[span[0] : span[1]].encode("utf-8"))
    value = json.dumps(text, ensure_ascii=False).encode("utf-8")
    return raw[:start] + value + raw[end:]

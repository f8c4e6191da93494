"""Progress of a run's stages, on a terminal and in a log: the one helper every stage uses.

A stage's progress is shown as a bar (tqdm) on a terminal, and as plain lines
when stderr is a file or a pipe (a batch job's log): one when the stage starts,
one every few seconds while it runs and one when it ends, with no carriage
returns to garble the log. Totals come from what is known before the work:
the input files' count and sizes for reading (for a compressed file the
compressed bytes consumed, from the position of the file being read), the
document or task counts for the later stages.
"""

from __future__ import annotations

import os
import sys
import time
import weakref
from collections.abc import Sequence
from typing import IO

from tqdm import tqdm

__all__ = [
    "LOG_EVERY",
    "Progress",
    "ReadProgress",
    "SourceBytes",
    "progress_mode",
    "shown_mode",
    "watch_position",
]

LOG_EVERY = 5.0  # seconds between two log lines of a running stage

# The raw (still compressed) file each local input is being read from, by path:
# its position is the bytes consumed so far. Weak, so that a closed and dropped
# file leaves nothing behind.
_reading: weakref.WeakValueDictionary[str, IO[bytes]] = weakref.WeakValueDictionary()


def watch_position(path: str, raw: IO[bytes]) -> IO[bytes]:
    """Records ``raw`` as the file ``path`` is read from; returns it."""
    try:
        _reading[path] = raw
    except TypeError:  # an object without weak references: no position shown
        pass
    return raw


def _position(path: str) -> int | None:
    raw = _reading.get(path)
    if raw is None:
        return None
    try:
        return raw.tell()
    except (OSError, ValueError):  # closed, or not seekable
        return None


def progress_mode(mode: str | bool, out: IO[str] | None = None) -> str:
    """The mode a stage shows on ``out`` (stderr): ``auto`` becomes ``bar`` on a
    terminal, ``log`` otherwise. True and False (what a caller once passed) are
    ``auto`` and ``none``."""
    mode = shown_mode(mode)
    if mode != "auto":
        return mode
    isatty = getattr(sys.stderr if out is None else out, "isatty", None)
    return "bar" if isatty is not None and isatty() else "log"


def shown_mode(mode: str | bool) -> str:
    """``mode`` as one of :data:`PROGRESS_MODES` (True: auto, False: none)."""
    if mode is True:
        return "auto"
    if mode is False or mode is None:
        return "none"
    return mode


class SourceBytes:
    """The bytes of a list of input files consumed so far, as batches of their
    documents arrive in order: every file before the one being read, and the
    position reached in that one (at most its size)."""

    def __init__(self, paths: Sequence[str]):
        self.paths = list(paths)
        self.sizes: list[int] = []
        known = True
        for path in self.paths:
            try:
                self.sizes.append(os.path.getsize(path))
            except OSError:  # a URL, or a file gone: no byte total
                self.sizes.append(0)
                known = False
        self.total: int | None = sum(self.sizes) if known else None
        self._before = 0  # bytes of the files wholly read
        self._current = 0
        self._text = 0  # text bytes read from the current file
        self.done = 0

    def advance(self, source: int, text_bytes: int) -> int:
        """The bytes consumed once a batch whose last document came from file
        ``source`` is read (``text_bytes`` of input text in it)."""
        while self._current < min(source, len(self.sizes)):
            self._before += self.sizes[self._current]
            self._current += 1
            self._text = 0
        self._text += text_bytes
        if self._current < len(self.sizes):
            at = _position(self.paths[self._current])
            # The file's position runs ahead of its documents by the reader's last
            # block, and its documents' text ahead of its compressed bytes: what is
            # consumed is at most either. (Parquet is read by pyarrow, whose position
            # is not seen: its text read stands for it.)
            within = self._text if at is None else min(at, self._text)
            self.done = self._before + min(within, self.sizes[self._current])
        return self.done


def _terminal_size(out) -> os.terminal_size | None:
    """The size of the terminal ``out`` writes to; None when it is none."""
    try:
        return os.get_terminal_size(out.fileno())
    except (AttributeError, OSError, ValueError):
        return None


def _size(n: int) -> str:
    return f"{n / 1e6:,.1f} MB"


def _clock(seconds: float) -> str:
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class Progress:
    """One stage's progress (a context manager): ``update(n)`` as ``n`` more
    items are done; ``nbytes`` the bytes consumed so far when the total is in
    bytes (``total_bytes``), which then decides the percentage and the ETA.

    ``mode`` is that of :func:`progress_mode`; ``files`` the number of input
    files, said when the stage starts. ``out`` is where lines go (stderr).
    """

    def __init__(
        self,
        mode: str | bool,
        stage: str,
        *,
        total: int | None = None,
        unit: str = "doc",
        total_bytes: int | None = None,
        files: int | None = None,
        out: IO[str] | None = None,
    ):
        self.out = out if out is not None else sys.stderr
        self.mode = progress_mode(mode, self.out)
        self.stage = stage
        self.total = total
        self.unit = unit
        self.total_bytes = total_bytes
        self.files = files
        self.count = 0
        self.nbytes = 0
        self.start = self._last = time.monotonic()
        self._bar = None
        if self.mode == "bar":
            self._bar = self._new_bar()
        elif self.mode == "log":
            self._line(f"{stage}: start, {self._totals()}")

    def _new_bar(self):
        # A terminal that gives no size (a fresh pseudo-terminal, some CI runners)
        # would have tqdm cut its bar to nothing, or hide it below the last line:
        # it is drawn as on an 80 by 24 one there.
        size = _terminal_size(self.out)
        ncols = 80 if size is not None and size.columns == 0 else None
        nrows = 24 if size is not None and size.lines == 0 else None
        # measured in bytes when they are known (the docs done beside them), else
        # in the stage's own items
        counted = (
            {"total": self.total_bytes, "unit": "B", "unit_scale": True}
            if self.total_bytes is not None
            else {"total": self.total, "unit": self.unit}
        )
        return tqdm(
            desc=self.stage,
            file=self.out,
            leave=False,
            disable=False,
            ncols=ncols,
            nrows=nrows,
            **counted,
        )

    def _totals(self) -> str:
        said = []
        if self.files is not None:
            said.append(f"{self.files:,} file{'s' if self.files != 1 else ''}")
        if self.total_bytes is not None:
            said.append(f"{self.total_bytes:,} bytes")
        if self.total is not None:
            said.append(f"{self.total:,} {self.unit}s")
        return ", ".join(said) or "total not known"

    def _line(self, text: str) -> None:
        print(text, file=self.out, flush=True)

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, kind, error, trace) -> None:
        self.close(finished=kind is None)

    def update(self, n: int = 1, nbytes: int | None = None) -> None:
        self.count += n
        if self.mode == "none":
            return
        if self._bar is not None:
            if self.total_bytes is not None and nbytes is not None:
                self._bar.update(max(0, nbytes - self.nbytes))
                self._bar.set_postfix_str(f"{self.count:,} {self.unit}s", refresh=False)
            elif self.total_bytes is None:
                self._bar.update(n)
        if nbytes is not None:
            self.nbytes = nbytes
        if self.mode == "log":
            now = time.monotonic()
            if now - self._last >= LOG_EVERY:
                self._last = now
                self._line(self._running(now - self.start))

    def _running(self, elapsed: float) -> str:
        """The line of a running stage: done, of how much, rate and ETA."""
        done = f"{self.count:,} {self.unit}s"
        fraction = None
        if self.total_bytes is not None:
            fraction = self.nbytes / self.total_bytes if self.total_bytes else 1.0
            done += f", {self.nbytes / 1e6:,.1f} of {_size(self.total_bytes)} ({fraction:.0%})"
        elif self.total is not None:
            fraction = self.count / self.total if self.total else 1.0
            done = f"{self.count:,} of {self.total:,} {self.unit}s ({fraction:.0%})"
        parts = [f"{self.stage}: {done}"]
        rate = self.count / elapsed if elapsed > 0 else 0.0
        parts.append(f"{rate:,.0f} {self.unit}/s")
        if fraction is not None and 0 < fraction < 1:
            parts.append(f"ETA {_clock(elapsed * (1 - fraction) / fraction)}")
        return ", ".join(parts)

    def close(self, finished: bool = True) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        elif self.mode == "log":
            self.mode = "closed"
            if finished and self.total_bytes is not None:
                self.nbytes = self.total_bytes  # every file read to its end
            said = "done" if finished else "stopped"
            done = []
            if self.count or self.total is not None or self.total_bytes is not None:
                done.append(f"{self.count:,} {self.unit}s")
            if self.total_bytes is not None:
                done.append(f"{self.nbytes:,} bytes")
            took = time.monotonic() - self.start
            self._line(f"{self.stage}: {', '.join([said, *done])} in {took:.1f} s")


class ReadProgress(Progress):
    """The progress of a stage that reads ``sources`` (:class:`~velmora_dedup.io.base.Source`):
    its total the files' bytes, known before they are read; :meth:`batch` as each
    batch of their documents arrives."""

    def __init__(
        self,
        mode: str | bool,
        stage: str,
        sources: Sequence,
        unit: str = "doc",
        out: IO[str] | None = None,
    ):
        self.meter = SourceBytes([source.path for source in sources])
        total, files = self.meter.total, len(self.meter.paths)
        super().__init__(mode, stage, unit=unit, total_bytes=total, files=files, out=out)

    def batch(self, batch) -> None:
        if len(batch) == 0:
            return
        done = self.meter.advance(int(batch.source[-1]), batch.text_bytes)
        self.update(len(batch), done if self.total_bytes is not None else None)

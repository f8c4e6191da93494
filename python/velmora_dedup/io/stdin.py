"""Standard input as an input: ``-`` (or ``/dev/stdin``) among a run's inputs.

A run reads its sources more than once (exact confirmation, the deduplicated
copy, the fingerprints of its inputs, the second pass of ``lines``), and a
stream can be read only once. So standard input is first copied, in bounded
pieces, to a file of the run's own (its spool, in the run's work directory),
and the run reads that file as it reads any other. Its documents, tables and
warnings name it ``-``, whichever way it was given: the spool's path is the
run's business, not the user's. The spool goes when the run ends.

A stream has no name to tell its format or compression by: the format is the
one ``--format`` forces (:func:`~velmora_dedup.config.read.check_stdin`
refuses ``auto``), and a gzip, zstd, bz2 or xz stream is told by its magic bytes
and read decompressed, as a file of that name would be. The spool is named
``stdin`` with the format's ending (``stdin.jsonl``, ``stdin.txt.gz``, ...),
which is also the name of its deduplicated copy.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
from typing import IO

from velmora_dedup.config.read import STDIN, ReadOptions, is_stdin
from velmora_dedup.errors import RunError
from velmora_dedup.io.base import named
from velmora_dedup.io.compression import ending_of, sniff_compression

__all__ = ["StdinSpool"]

# The spool's name ending for each format a stream can be read as.
_ENDINGS = {"jsonl": ".jsonl", "text": ".txt", "parquet": ".parquet"}
# Bytes copied at a time: the spool never holds more of the stream in memory.
_PIECE = 1 << 20
# Enough bytes to tell every compression by its magic.
_HEAD = 8


class StdinSpool:
    """The inputs of a run with standard input spooled to a file.

    ``inputs`` are the arguments as given, with the spool's path in place of
    ``-``; without standard input among them they are the arguments themselves
    and nothing is read. ``directory`` is where the spool goes (the run's work
    directory); None makes a temporary directory for it. :meth:`close` removes
    the spool (and that directory) and stops naming it ``-``.
    """

    def __init__(
        self,
        inputs: list[str],
        read: ReadOptions,
        directory: str | None = None,
        stream: IO[bytes] | None = None,
    ):
        self.inputs = list(inputs)
        self.path: str | None = None
        self._made: str | None = None
        if not any(is_stdin(arg) for arg in inputs):
            return
        if stream is None and sys.stdin is None:
            # (a process started without one: a service, pythonw)
            raise RunError("standard input (-) is closed: there is nothing to read")
        if directory is None:
            directory = self._made = tempfile.mkdtemp(prefix="velmora-dedup-stdin-")
        try:
            self.path = _spool(stream or sys.stdin.buffer, read.format, directory)
        except BaseException:
            self.close()
            raise
        named(self.path, STDIN)
        self.inputs = [self.path if is_stdin(arg) else arg for arg in inputs]

    def close(self) -> None:
        if self.path is not None:
            named(self.path, None)
            try:
                os.remove(self.path)
            except FileNotFoundError:
                pass
            self.path = None
        if self._made is not None:
            shutil.rmtree(self._made, ignore_errors=True)
            self._made = None

    def __enter__(self) -> StdinSpool:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _spool(stream: IO[bytes], fmt: str, directory: str) -> str:
    """Copies ``stream`` to a new file in ``directory``, named for its format and
    compression; its path."""
    head = stream.read(_HEAD)
    while len(head) < _HEAD and (more := stream.read(_HEAD - len(head))):
        head += more  # a pipe can give fewer bytes than asked before its end
    name = "stdin" + _ENDINGS.get(fmt, "")
    kind = sniff_compression(head)
    if kind is not None and fmt != "parquet":
        # (a Parquet file is never wrapped in a compressed stream: its pages are)
        name += ending_of(kind)
    path = os.path.join(directory, name)
    with open(path, "xb") as out:
        out.write(head)
        shutil.copyfileobj(stream, out, _PIECE)
    return path

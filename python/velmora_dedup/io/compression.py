"""Compressed files: gzip, zstd, bz2 and xz, chosen by the name's ending and checked
by the stream's first bytes.

Every reader here is a file object read in bounded pieces, as ``gzip.open`` gives:
a line read with a bound never holds more than that bound of decompressed bytes,
however far a stream expands (a decompression bomb is one endless line). A stream
that is not what its name says, or that breaks or ends early, raises one of
:data:`STREAM_ERRORS` at the point the fault is met, after the bytes before it.
"""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
import zlib
from typing import IO

import zstandard

from velmora_dedup.io.progress import watch_position

__all__ = [
    "STREAM_ERRORS",
    "compression_of",
    "ending_of",
    "open_compressed",
    "sniff_compression",
    "strip_compression",
    "wrap_reader",
]

# Name endings, lowest case, and the compression each stands for.
_ENDINGS = {".gz": "gzip", ".zst": "zstd", ".zstd": "zstd", ".bz2": "bz2", ".xz": "xz"}
# The first bytes of each kind of stream.
_MAGIC = {
    "gzip": b"\x1f\x8b",
    "zstd": b"\x28\xb5\x2f\xfd",
    "bz2": b"BZh",
    "xz": b"\xfd7zXZ\x00",
}

# What reading a damaged, truncated or mislabelled stream raises.
STREAM_ERRORS = (OSError, EOFError, zlib.error, lzma.LZMAError, zstandard.ZstdError)

# Compressed bytes handed to the zstd decoder at a time. zstd expands at most about
# 32768 times (a run-length block of 128 KiB from four bytes), so one step holds
# at most about 32 MiB, whatever the stream.
_ZSTD_STEP = 1 << 10


def compression_of(path: str) -> str | None:
    """The compression ``path``'s name says (``"gzip"``, ``"zstd"``, ``"bz2"``,
    ``"xz"``), None for a plain file."""
    name = path.lower()
    for ending, kind in _ENDINGS.items():
        if name.endswith(ending):
            return kind
    return None


def sniff_compression(head: bytes) -> str | None:
    """The compression whose magic bytes ``head`` starts with, None for none: for a
    stream (standard input) that has no name to say it."""
    for kind, magic in _MAGIC.items():
        if head.startswith(magic):
            return kind
    return None


def ending_of(kind: str) -> str:
    """The name ending of compression ``kind`` (``"gzip"`` gives ``".gz"``)."""
    return next(ending for ending, named in _ENDINGS.items() if named == kind)


def strip_compression(path: str) -> str:
    """``path`` without its compression ending: what names the format inside."""
    name = path.lower()
    for ending in _ENDINGS:
        if name.endswith(ending):
            return path[: -len(ending)]
    return path


def wrap_reader(raw: IO[bytes], kind: str | None, where: str = "") -> IO[bytes]:
    """A file object giving the decompressed bytes of ``raw`` (which it closes when
    closed); ``raw`` itself when ``kind`` is None."""
    if kind is None:
        return raw
    if kind == "gzip":
        # gzip checks its own magic, with the message users of earlier releases know
        return _Closing(gzip.GzipFile(fileobj=raw, mode="rb"), raw)
    head = _peek(raw, len(_MAGIC[kind]))
    if head != _MAGIC[kind] and head:
        raise OSError(f"not a {kind} file (starts {head[:8]!r})")
    if kind == "zstd":
        return io.BufferedReader(_ZstdReader(raw), buffer_size=1 << 20)
    opened = bz2.BZ2File(raw, "rb") if kind == "bz2" else lzma.LZMAFile(raw, "rb")
    return _Closing(opened, raw)


def open_compressed(path: str, mode: str = "rb") -> IO[bytes]:
    """The local file ``path`` opened for reading (``"rb"``) or writing (``"wb"``)
    bytes, through the compression its name says."""
    kind = compression_of(path)
    if mode == "rb":
        # its position is the compressed bytes consumed, which progress shows
        raw = watch_position(path, open(path, "rb"))
        try:
            return wrap_reader(raw, kind, path)
        except BaseException:
            raw.close()
            raise
    if kind is None:
        return open(path, mode)
    if kind == "gzip":
        return gzip.open(path, mode)
    if kind == "bz2":
        return bz2.open(path, mode)
    if kind == "xz":
        return lzma.open(path, mode)
    out = open(path, mode)
    return _Closing(zstandard.ZstdCompressor().stream_writer(out), out)


def _peek(raw: IO[bytes], size: int) -> bytes:
    """The first ``size`` bytes of ``raw``, left in place (the stream is rewound, or
    read through a buffer that keeps them)."""
    if hasattr(raw, "peek"):
        return raw.peek(size)[:size]
    head = raw.read(size)
    raw.seek(0)
    return head


class _Closing(io.RawIOBase):
    """A decompressing (or compressing) file object that also closes the file it reads
    (the stdlib and zstandard leave a file object they were given open)."""

    def __init__(self, inner, raw):
        self._inner = inner
        self._raw = raw

    def readable(self) -> bool:
        return self._inner.readable()

    def writable(self) -> bool:
        return self._inner.writable()

    def read(self, size: int = -1) -> bytes:
        return self._inner.read(size)

    def readline(self, size: int = -1) -> bytes:
        return self._inner.readline(size)

    def readinto(self, buffer) -> int:
        return self._inner.readinto(buffer)

    def write(self, data) -> int:
        return self._inner.write(data)

    def close(self) -> None:
        if self.closed:
            return
        try:
            self._inner.close()
        finally:
            try:
                self._raw.close()
            finally:
                super().close()


class _ZstdReader(io.RawIOBase):
    """The decompressed bytes of a zstd stream of one or more frames.

    zstandard's own stream reader treats input that ends inside a frame as a clean
    end; this one says so (EOFError), as gzip, bz2 and lzma do. The decoder is fed
    small steps so that what one step gives stays bounded."""

    def __init__(self, raw: IO[bytes]):
        self._raw = raw
        self._decoder = zstandard.ZstdDecompressor().decompressobj()
        self._pending = b""
        self._at = 0  # bytes of ``_pending`` already handed out
        self._started = False  # whether the current frame has had any input

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        while self._at == len(self._pending):
            if not self._fill():
                return 0
        size = min(len(buffer), len(self._pending) - self._at)
        buffer[:size] = memoryview(self._pending)[self._at : self._at + size]
        self._at += size
        return size

    def _fill(self) -> bool:
        """Decode one more step into the pending bytes; False at the stream's end."""
        data = self._raw.read(_ZSTD_STEP)
        self._pending, self._at = b"", 0
        if not data:
            if self._started and not self._decoder.eof:
                raise EOFError("zstd stream ended before the end of its frame")
            return False
        while data:
            if self._decoder.eof:
                # one frame done: the next starts a decoder of its own
                self._decoder = zstandard.ZstdDecompressor().decompressobj()
            self._started = True
            self._pending += self._decoder.decompress(data)  # one frame's end, rarely two
            data = self._decoder.unused_data if self._decoder.eof else b""
        return True

    def close(self) -> None:
        if not self.closed:
            try:
                self._raw.close()
            finally:
                super().close()

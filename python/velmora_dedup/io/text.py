"""Text files: each file is one document, copied whole when it is kept.

A name ending in .gz, .zst/.zstd, .bz2 or .xz is read decompressed (and its copy
stays compressed: a kept file is copied byte for byte). Binary (NUL bytes), undecodable, unreadable, special and oversized files are
warned about and skipped; in a copy, those that could be read are passed
through unchanged (or dropped, when asked). A text document has no position in its file, and no
keep value.
"""

from __future__ import annotations

import os
import shutil
from collections.abc import Iterator

import numpy as np

from velmora_dedup.config.fields import flag_of
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.base import (
    NO_KEEP_FIELD,
    Document,
    Format,
    Source,
    regular_file,
    shown,
    too_large,
)
from velmora_dedup.io.compression import STREAM_ERRORS, compression_of, open_compressed
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.remote import download, is_url, open_binary

__all__ = ["FORMAT", "NAME", "read_text_file"]

NAME = "text"


def read_text_file(path: str, problems: Problems, options: ReadOptions | None = None) -> str | None:
    """The file's text, or None (with a warning) when it is not readable UTF-8 text
    or longer than ``options.max_document_bytes``."""
    options = options or ReadOptions()
    limit = options.max_document_bytes
    where = shown(path)
    if is_url(path):
        data = _read_remote(path, limit, where, problems)
    elif regular_file(path, where, problems):
        data = _read_local(path, limit, where, problems)
    else:
        return None
    if data is False:
        return None
    if data is None or len(data) > limit:
        too_large(where, where, "file", options, problems)
        return None
    if b"\0" in data:
        problems.warn("binary file", where, "binary file (contains NUL bytes)")
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        problems.warn(
            "undecodable text", where, f"not UTF-8 text ({error.reason} at byte {error.start})"
        )
        return None


def _read_remote(url: str, limit: int, where: str, problems: Problems) -> bytes | bool:
    """Up to ``limit + 1`` bytes of a file at a URL (decompressed, when its name says
    it is compressed); False (warned) when it cannot be read."""
    try:
        with open_binary(url, compression_of(url)) as f:
            return f.read(limit + 1)
    except STREAM_ERRORS as error:
        _unreadable(error, where, problems)
        return False


def _unreadable(error: BaseException, where: str, problems: Problems) -> None:
    reason = getattr(error, "strerror", None) or str(error) or type(error).__name__
    problems.warn("unreadable file", where, reason)


def _read_local(path: str, limit: int, where: str, problems: Problems) -> bytes | bool | None:
    """Up to ``limit + 1`` bytes of a local file, None when its size is over the bound;
    False (warned) when it cannot be read. A compressed one is read decompressed, to one
    byte past the bound, so no stream however large is held whole."""
    try:
        if compression_of(path) is not None:
            with open_compressed(path) as f:
                return f.read(limit + 1)
        with open(path, "rb") as f:
            # Read one byte past the bound, never more: the size on disk can be
            # stale (a growing file) or zero (files under /proc).
            return f.read(limit + 1) if os.fstat(f.fileno()).st_size <= limit else None
    except STREAM_ERRORS as error:
        _unreadable(error, where, problems)
        return False


def read(
    source: Source, index: int, options: ReadOptions, problems: Problems
) -> Iterator[Document]:
    """The file as one document, named by its path; nothing when it cannot be used."""
    problems.records += 1
    text = read_text_file(source.path, problems, options)
    if text is not None:
        if options.keep_field is not None:
            # Said once for the run: every text file would say the same.
            problems.warn_once(
                NO_KEEP_FIELD,
                shown(source.path),
                f"text files have no fields, so no keep value "
                f"({flag_of(options, 'keep_field')}); their documents are read with none",
            )
        yield Document(text, shown(source.path), -1, len(text.encode()))


def copy(
    source: Source,
    target: str,
    keep: np.ndarray,
    options: ReadOptions,
    positions: np.ndarray | None = None,
    drop_bad: bool = False,
) -> int:
    """The file itself when its one document is kept; nothing when it is removed.

    A file that was no document though it could be read (binary, not UTF-8,
    over the size bound) is copied unchanged, byte for byte, unless ``drop_bad``;
    it counts as one record passed through (or dropped). One that cannot be
    read at all (which the first pass warned about) gets no copy."""
    if len(keep):
        if keep[0]:
            _copy_file(source.path, target)
        return 0
    if not _readable(source.path):
        return 0
    if not drop_bad:
        _copy_file(source.path, target)
    return 1


def _copy_file(path: str, target: str) -> None:
    if is_url(path):
        download(path, target)
    else:
        shutil.copyfile(path, target)


def _readable(path: str) -> bool:
    """Whether the file can be opened for reading, as a regular file (a FIFO would
    block the open)."""
    if not is_url(path) and not regular_file(path, shown(path), Problems(silent=True)):
        return False
    try:
        with open_binary(path) if is_url(path) else open(path, "rb"):
            return True
    except OSError:
        return False


# Any name no other format claims is a text file.
FORMAT = Format(NAME, (), None, read, copy)

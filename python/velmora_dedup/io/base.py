"""What every input format shares: the sources, the batches of documents, the read options.

Each format (:mod:`.text`, :mod:`.jsonl`, :mod:`.parquet`) is a :class:`Format`:
how its files are recognised by name, how they are read into documents, how
the deduplicated copy of one is written in the same format, and which column
of the cluster table says where in the file a document was.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pyarrow as pa

from velmora_dedup.config.fields import flag_of
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.problems import Problems

__all__ = [
    "KEEP_NOT_NUMBER",
    "NO_KEEP_FIELD",
    "DocBatch",
    "Document",
    "Format",
    "Source",
    "named",
    "regular_file",
    "shown",
    "stand_in",
    "too_large",
    "warn_keep_not_number",
]

# Problem kinds of the keep value. A value of another type (or a Parquet column of
# one) is "not a number"; a file that cannot hold the value at all (a Parquet file
# without the column, text files) has "no keep field". Either way the documents are
# read, with no keep value.
KEEP_NOT_NUMBER = "keep field not a number"
NO_KEEP_FIELD = "no keep field"


@dataclass
class Source:
    """One input file. ``kind`` names its format, which decides whether documents carry a line or a row."""

    path: str
    kind: str
    root: str | None = None  # the directory argument it was found under, if any
    first_doc: int = 0  # number of its first document
    num_docs: int = 0

    @property
    def label(self) -> str:
        """The path as the output tables give it: valid UTF-8 even when the name is not
        (undecodable bytes spelt ``\\xNN``, as in the ids and the warnings)."""
        return shown(self.path)


@dataclass
class DocBatch:
    """Up to ``batch_size`` documents. ``texts`` is a list of str or a pyarrow string array."""

    texts: list[str] | pa.Array
    ids: pa.Array  # string ids
    source: np.ndarray  # int32 index into the run's source list
    position: np.ndarray  # int64 line (JSON Lines, from 1) or row (Parquet, from 0); -1 for none
    text_bytes: int = 0  # input bytes these documents came from
    # float64, one per document, NaN where missing; None when no keep field is read
    # (ReadOptions.keep_field unset). Whoever slices or joins batches keeps it aligned
    # with ``ids``.
    keep_value: np.ndarray | None = None

    def __len__(self) -> int:
        return len(self.ids)


class Document(NamedTuple):
    """One document read as Python text, to be gathered with others into a :class:`DocBatch`."""

    text: str
    id: str
    position: int  # as in DocBatch.position
    nbytes: int  # input bytes it came from
    keep_value: float = math.nan  # as in DocBatch.keep_value; NaN: missing or not read


@dataclass(frozen=True)
class Format:
    """One input format: its files, its reader, its deduplicated copy, its cluster table column."""

    name: str
    # Lowercase name endings that make a file this format when the format is "auto".
    suffixes: tuple[str, ...]
    # The cluster table column holding DocBatch.position for its documents (None: no position).
    position_column: str | None
    # ``read(source, index, options, problems)``: the source's documents in order, as
    # Arrow batches or as single documents; ``index`` is the source's number in the run.
    read: Callable[[Source, int, ReadOptions, Problems], Iterator[DocBatch | Document]]
    # ``copy(source, target, keep, options, positions, drop_bad)``: writes to
    # ``target`` the source's documents for which ``keep`` (one flag per document)
    # is True, and its records that were no documents (the run could not judge
    # them) as they were, where they were, unless ``drop_bad``; returns how many
    # such records it met. ``positions`` are the documents' DocBatch.position
    # values when the caller has them (None otherwise), so a format can copy by
    # position without parsing. A source without documents (``keep`` empty) gets
    # a file only when it has such records to pass through.
    copy: Callable[[Source, str, np.ndarray, ReadOptions, np.ndarray | None, bool], int]
    # Documents come only in Arrow batches of this file's own: the documents
    # gathered from earlier files go out before the file is read.
    batches_only: bool = False


# Files that stand for an input without a path of its own (standard input, spooled to a
# file of the run's): their path, and the name their documents and warnings go by.
_NAMES: dict[str, str] = {}


def shown(path: Path | str) -> str:
    """A path as printable text, even when its name is not valid UTF-8; a file standing
    for another input (:func:`named`) as that input's name."""
    if _NAMES and (name := _NAMES.get(os.fspath(path))) is not None:
        return name
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def stand_in(path: str) -> str | None:
    """The name of the input the file ``path`` stands for (:func:`named`), or None."""
    return _NAMES.get(path) if _NAMES else None


def named(path: str, name: str | None) -> None:
    """From now on ``path`` is shown (in ids, tables and warnings) as ``name``; None
    shows it as itself again."""
    if name is None:
        _NAMES.pop(path, None)
    else:
        _NAMES[path] = name


def regular_file(path: str, where: str, problems: Problems) -> bool:
    """False (with a warning) for a path that exists but is no regular file."""
    if os.path.exists(path) and not os.path.isfile(path):
        # A FIFO would block the read forever, /dev/zero would never end;
        # devices and sockets are no documents.
        problems.warn("unreadable file", where, "not a regular file")
        return False
    return True


def warn_keep_not_number(where: str, count: int, options: ReadOptions, problems: Problems) -> None:
    """One warning for a file in which ``count`` documents' keep values are no number."""
    problems.warn(
        KEEP_NOT_NUMBER,
        where,
        f"{count} document{'s' if count != 1 else ''} with a {options.keep_field!r} value "
        f"that is not a number ({flag_of(options, 'keep_field')}); read with no keep value",
        source=where,
    )


def too_large(at: str, where: str, what: str, options: ReadOptions, problems: Problems) -> None:
    """Warns of a document over the bound: ``at`` a file, line or row of the file ``where``."""
    problems.warn(
        "document too large",
        at,
        f"{what} longer than the largest document size "
        f"({options.max_document_bytes} bytes, --max-document-bytes); skipped",
        source=where,
    )

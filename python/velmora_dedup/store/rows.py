"""Rows read from files by number: scattered rows with ``pread``, values kept in groups.

The sketches of a run (in the work directory) and of a saved index are read
back a few rows at a time, wherever the pairs to confirm fall; the ids of both
are read a group at a time, each group needed once.
"""

from __future__ import annotations

import os

import numpy as np
import pyarrow as pa

from velmora_dedup import _native
from velmora_dedup.errors import SavedIndexError


def take_in_groups(starts: np.ndarray, numbers: np.ndarray, read_groups) -> pa.Array:
    """The values at ``numbers`` of a column kept in groups (group ``g`` holds values
    ``starts[g]..starts[g+1]-1``), in the order asked; ``read_groups(groups)`` yields the
    given groups' values, so that each group needed is read once."""
    group = np.searchsorted(starts, numbers, side="right") - 1
    order = np.argsort(group, kind="stable")
    groups, first = np.unique(group[order], return_index=True)
    ends = np.r_[first[1:], len(order)]
    parts = []
    for values, g, lo, hi in zip(
        read_groups(groups.tolist()), groups.tolist(), first.tolist(), ends.tolist(), strict=True
    ):
        parts.append(values.take(pa.array(numbers[order[lo:hi]] - starts[g])))
    back = np.empty(len(order), dtype=np.int64)
    back[order] = np.arange(len(order), dtype=np.int64)
    return pa.concat_arrays(parts).take(pa.array(back))


# Rows a gather reads at least before it splits them between threads.
SPLIT_ROWS = 4096


def pread_rows(
    fd: int, offset: int, width: int, rows: np.ndarray, pool=None, parts: int = 1
) -> np.ndarray | None:
    """Rows of ``width`` uint64 values of an open file whose first row is at byte
    ``offset``, each distinct row read once with ``pread`` (None: the file is shorter).

    Through a memory map, the kernel maps whole windows around every row touched into
    the process: a few thousand scattered rows of a 10 GB file made a gigabyte of it
    resident. Reads put only the rows asked for in memory. They are made natively,
    without the interpreter lock: a read per row from Python took as long as
    confirming the pairs. Scattered rows cost a system call each, so with a thread
    ``pool`` a large gather is split into ``parts`` read at once.
    """
    unique, inverse = np.unique(np.asarray(rows, dtype=np.int64), return_inverse=True)
    out = pread_unique(fd, offset, width, unique, pool, parts)
    if out is None:
        return None
    return out[inverse.ravel()]


def pread_unique(
    fd: int, offset: int, width: int, unique: np.ndarray, pool=None, parts: int = 1
) -> np.ndarray | None:
    """:func:`pread_rows` of ascending distinct row numbers, in their order."""
    if pool is None or parts < 2 or len(unique) < 2 * SPLIT_ROWS:
        out = _native.read_rows(fd, offset, width, unique)
    else:
        pieces = np.array_split(unique, min(parts, len(unique) // SPLIT_ROWS))
        read = list(pool.map(lambda piece: _native.read_rows(fd, offset, width, piece), pieces))
        out = None if any(r is None for r in read) else np.concatenate(read)
    return out


class RowFile:
    """Rows of a ``.npy`` file read with ``pread`` (see :func:`pread_rows`), the file
    held open."""

    def __init__(self, path: str, offset: int, width: int, count: int, fd: int | None = None):
        # (``fd``: the file already open, its descriptor now this object's to close)
        self.fd = os.open(path, os.O_RDONLY) if fd is None else fd
        self.offset, self.width, self.count = offset, width, count

    def __del__(self) -> None:
        fd, self.fd = getattr(self, "fd", None), None
        if fd is not None:
            os.close(fd)

    def gather(self, rows: np.ndarray) -> np.ndarray:
        out = pread_rows(self.fd, self.offset, self.width, rows)
        if out is None:
            raise SavedIndexError("a saved index's sketch file is shorter than its manifest says")
        return out

    def chunks(self, chunk: int):
        """``(first row, rows)`` in order, one chunk read at a time."""
        for start in range(0, self.count, chunk):
            k = min(chunk, self.count - start)
            data = os.pread(self.fd, k * self.width * 8, self.offset + start * self.width * 8)
            if len(data) != k * self.width * 8:
                raise SavedIndexError(
                    "a saved index's sketch file is shorter than its manifest says"
                )
            yield start, np.frombuffer(data, dtype=np.uint64).reshape(k, self.width)

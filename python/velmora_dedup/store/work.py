"""What only the local engine needs: its sketch file, and the direct forms of the
candidate and exact comparisons.

The sketches of a run go to a file in the work directory (:class:`SketchStore`)
so that memory grows with the documents, not with their sketches;
:func:`candidate_pairs` and :func:`exact_jaccard` are the plain forms of
finding and confirming pairs, for ``--confirm exact``, small sets and checks.
"""

from __future__ import annotations

import os
import queue
import threading
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pyarrow as pa

import Velmora
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.errors import WorkSpaceError
from velmora_dedup.store.rows import pread_rows, pread_unique, take_in_groups
from velmora_dedup.text.tokens import shingles

__all__ = [
    "DocFile",
    "SketchStore",
    "candidate_pairs",
    "exact_jaccard",
    "shingle_set",
]


class SketchStore:
    """Sketch rows appended to a file in a work directory, then read back from it.

    Memory stays bounded by one batch while writing. Afterwards sequential
    passes read chunks into one reused buffer, and scattered rows are read one
    by one with ``pread``: through a memory map, the kernel maps whole windows
    around every touched row into the process, and a pass of scattered reads
    would make the process's resident memory grow with the file.
    """

    def __init__(self, directory: str, num_perm: int, name: str = "sketches.u64", threads: int = 1):
        self.directory = directory
        self.path = os.path.join(directory, name)
        self.num_perm = num_perm
        self.count = 0
        self.threads = threads  # that large gathers are split between
        self._file = open(self.path, "wb")
        self._fd: int | None = None
        self._pool: ThreadPoolExecutor | None = None

    def append(self, rows: np.ndarray) -> None:
        assert rows.dtype == np.uint64 and rows.ndim == 2 and rows.shape[1] == self.num_perm
        data = np.ascontiguousarray(rows).reshape(-1).view(np.uint8)
        try:
            self._file.write(data)
            self._file.flush()  # a full disk shows here, with the rows it concerns
        except OSError as error:
            raise WorkSpaceError(
                error.errno,
                f"cannot write the sketches to the work directory {self.directory}: "
                f"{error.strerror or error} ({self.count * self.num_perm * 8 + len(data)} bytes "
                "needed so far, more as reading goes on); free space there or choose "
                "another --work-dir",
            ) from None
        self.count += len(rows)

    def close(self) -> None:
        if not self._file.closed:
            self._file.close()
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def gather(self, rows: np.ndarray) -> np.ndarray:
        """The ``(len(rows), num_perm)`` sketches of the given row numbers, each read once."""
        return self._read(pread_rows, rows)

    def gather_unique(self, rows: np.ndarray) -> np.ndarray:
        """:meth:`gather` of ascending distinct row numbers."""
        return self._read(pread_unique, rows)

    def _read(self, read, rows: np.ndarray) -> np.ndarray:
        if not self._file.closed:
            self._file.close()
        if self._fd is None:
            self._fd = os.open(self.path, os.O_RDONLY)
        if self._pool is None and self.threads > 1:
            self._pool = ThreadPoolExecutor(self.threads, thread_name_prefix="velmora-gather")
        out = read(self._fd, 0, self.num_perm, rows, self._pool, self.threads)
        if out is None:
            raise OSError(f"{self.path} is shorter than the {self.count} rows written")
        return out

    def chunks(self, chunk: int) -> Iterator[tuple[int, np.ndarray]]:
        """``(first row, rows)`` in order. The rows are a view of one buffer that the next
        chunk overwrites: copy what must outlive the step."""
        self.close()
        buffer = np.empty((min(chunk, self.count), self.num_perm), dtype=np.uint64)
        with open(self.path, "rb", buffering=0) as f:
            for start in range(0, self.count, chunk):
                k = min(chunk, self.count - start)
                view = buffer[:k]
                if f.readinto(memoryview(view).cast("B")) != view.nbytes:
                    raise OSError(f"{self.path} is shorter than the {self.count} rows written")
                yield start, view


def candidate_pairs(
    index: Velmora.LSH, rows: np.ndarray, first_id: int
) -> tuple[np.ndarray, np.ndarray]:
    """Candidate pairs ``(a, b)``, a < b, for the rows of items ``first_id, first_id + 1, ...``.

    Every pair sharing a bucket, from an in-memory index: the count is the
    square of a bucket's size, so the engines link buckets with
    :func:`velmora_dedup.decide.buckets.linked_pairs` instead; this is the direct form,
    for small sets and for checking.

    Every row finds itself and each pair of queried rows is found from both
    ends; a pair is kept from its larger end only. Items inserted before
    ``first_id`` (a saved corpus, never queried itself) are found only from the
    queried end, which is the larger one, so they are kept as well.
    """
    flat, indptr = index.query(rows, format="csr")
    flat = flat.astype(np.int64)
    left = np.repeat(
        np.arange(first_id, first_id + len(rows), dtype=np.int64), np.diff(indptr).astype(np.int64)
    )
    keep = flat < left
    return flat[keep], left[keep]


def exact_jaccard(a: set[str], b: set[str]) -> float:
    """Jaccard similarity of two shingle sets."""
    union = len(a | b)
    return len(a & b) / union if union else 1.0


def shingle_set(text: str, options: DedupOptions) -> set[str]:
    return set(shingles(text, options.ngram, options.shingle))


class _Column:
    """A fixed-width column of a :class:`DocFile`, read back a slice at a time."""

    def __init__(self, path: str, dtype, count: int):
        self.path, self.dtype, self.count = path, np.dtype(dtype), count

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, part: slice) -> np.ndarray:
        start, stop, step = part.indices(self.count)
        if step != 1:
            raise IndexError("only contiguous slices of a spilled column")
        n = max(stop - start, 0)
        return np.fromfile(self.path, dtype=self.dtype, count=n, offset=start * self.dtype.itemsize)


class _Ids:
    """The ids of a :class:`DocFile`: an Arrow IPC file of one record batch per read batch.

    Read through ordinary reads, not a memory map, so what is read is freed when
    done with instead of staying mapped in the process.
    """

    def __init__(self, path: str, starts: np.ndarray, nbytes: int):
        self.path, self.starts, self.nbytes = path, starts, nbytes

    def __len__(self) -> int:
        return int(self.starts[-1])

    def _batches(self, numbers: list[int]) -> Iterator[tuple[int, pa.Array]]:
        with pa.OSFile(self.path) as f:
            reader = pa.ipc.open_file(f)
            for i in numbers:
                yield i, reader.get_batch(i).column(0)

    def slice(self, start: int, length: int | None = None) -> pa.ChunkedArray:
        stop = len(self) if length is None else min(start + length, len(self))
        first = int(np.searchsorted(self.starts, start, side="right")) - 1
        last = int(np.searchsorted(self.starts, max(stop - 1, start), side="right")) - 1
        parts = [a for _, a in self._batches(list(range(first, last + 1)))] if stop > start else []
        joined = pa.chunked_array(parts, type=pa.string())
        return joined.slice(start - int(self.starts[first]) if parts else 0, stop - start)

    def take(self, numbers: pa.Array) -> pa.ChunkedArray:
        """The ids of document numbers, each batch read once."""
        numbers = np.asarray(numbers.to_numpy(zero_copy_only=False), dtype=np.int64)
        if not len(numbers):
            return pa.chunked_array([], type=pa.string())

        def read(batches):
            return (ids for _, ids in self._batches(batches))

        return pa.chunked_array([take_in_groups(self.starts, numbers, read)], type=pa.string())


class DocFile:
    """Each document's id, source number and position, written to the work directory as
    read, so that memory does not grow with them."""

    SCHEMA = pa.schema([("id", pa.string())])

    def __init__(self, directory: str):
        self.directory = directory
        self._ids_path = os.path.join(directory, "ids.arrow")
        self._source_path = os.path.join(directory, "source.i32")
        self._position_path = os.path.join(directory, "position.i64")
        self._sink = pa.OSFile(self._ids_path, "wb")
        self._writer = pa.ipc.new_file(self._sink, self.SCHEMA)
        self._source = open(self._source_path, "wb")
        self._position = open(self._position_path, "wb")
        self._starts = [0]
        self._nbytes = 0

    def append(self, ids: pa.Array, source: np.ndarray, position: np.ndarray) -> None:
        try:
            self._writer.write_batch(pa.record_batch([ids.cast(pa.string())], schema=self.SCHEMA))
            self._source.write(np.ascontiguousarray(source, dtype=np.int32).data)
            self._position.write(np.ascontiguousarray(position, dtype=np.int64).data)
        except OSError as error:
            raise WorkSpaceError(
                error.errno,
                f"cannot write document ids to the work directory {self.directory}: "
                f"{error.strerror or error}; free space there or choose another --work-dir",
            ) from None
        self._starts.append(self._starts[-1] + len(ids))
        self._nbytes += ids.nbytes

    def close(self) -> None:
        if not self._sink.closed:
            try:
                self._writer.close()
            finally:
                self._sink.close()
        self._source.close()
        self._position.close()

    def finish(self) -> None:
        self.close()
        count = self._starts[-1]
        self.ids = _Ids(self._ids_path, np.array(self._starts, dtype=np.int64), self._nbytes)
        self.source = _Column(self._source_path, np.int32, count)
        self.position = _Column(self._position_path, np.int64, count)


class _Failed:
    def __init__(self, error: BaseException):
        self.error = error


_DONE = object()


def prefetched(batches: Iterator, depth: int = 2) -> Iterator:
    """``batches`` read ahead by a thread, at most ``depth`` of them waiting.

    Reading and parsing a batch holds the interpreter only in part, and sketching
    the one before it none at all: on a machine of two cores or more they overlap.
    An error of the reader is raised here, in order, after the batches before it.
    """
    waiting: queue.Queue = queue.Queue(depth)
    stop = threading.Event()

    def put(item) -> bool:
        while not stop.is_set():
            try:
                waiting.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def fill() -> None:
        try:
            for batch in batches:
                if not put(batch):
                    return
            put(_DONE)
        except BaseException as error:  # noqa: BLE001 (handed to the consumer)
            put(_Failed(error))
        finally:
            close = getattr(batches, "close", None)
            if close is not None:
                close()

    reader = threading.Thread(target=fill, name="velmora-reader", daemon=True)
    reader.start()
    try:
        while True:
            item = waiting.get()
            if item is _DONE:
                return
            if isinstance(item, _Failed):
                raise item.error
            yield item
    finally:
        stop.set()
        while reader.is_alive():
            try:
                waiting.get(timeout=0.1)
            except queue.Empty:
                pass
        reader.join()

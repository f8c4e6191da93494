"""Inputs read as a stream: a generator or any iterable of str or of dicts, a
``datasets.IterableDataset``, a ``pyarrow.RecordBatchReader``, a polars
``LazyFrame`` and a DuckDB relation.

Each is turned into Arrow tables of the wanted columns, a batch at a time, and
cut into the engine's batches: only a batch of text is held at once. The local
engine reads its documents once, except to compare shingle sets exactly
(``confirm="exact"``), which reads the documents of the candidate pairs again;
a stream cannot be replayed, so for that the batches are spooled to an Arrow
file in a temporary directory as they are first read, and read back from it.
"""

from __future__ import annotations

import itertools
import os
from collections.abc import Iterable, Iterator, Mapping

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.api.inputs import LABEL, _as_strings, table_of_dicts
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.base import DocBatch, Source
from velmora_dedup.io.problems import Problems

__all__ = ["Stream", "stream_kind", "stream_tables"]

TEXT = "text"  # the column name of a stream of plain texts


def stream_kind(data) -> str | None:
    """The kind of a streamed input, or None when ``data`` is not one."""
    module = type(data).__module__.split(".")[0]
    name = type(data).__name__
    if isinstance(data, pa.RecordBatchReader):
        return "record-batch-reader"
    if module == "datasets" and name == "IterableDataset":
        return "iterable-dataset"
    if module == "polars" and name == "LazyFrame":
        return "polars-lazyframe"
    if module == "duckdb" and name == "DuckDBPyRelation":
        return "duckdb-relation"
    if isinstance(data, (str, bytes, Mapping)):
        return None
    if isinstance(data, Iterable):
        return "iterable"
    return None


def _from_rows(chunk: list, column: str, wanted: list[str]) -> pa.Table:
    """Arrow columns from a list of texts or of dicts (the first decides which)."""
    if isinstance(chunk[0], Mapping):
        return table_of_dicts(chunk, wanted)
    if len(wanted) > 1:
        raise TypeError("a stream of texts has no columns: id_column and keep_column need dicts")
    for t in chunk:
        if t is not None and not isinstance(t, str):
            raise TypeError(f"every text must be a str or None, not {type(t).__name__}")
    return pa.table({column: pa.array(chunk, type=pa.string())})


def _checked(table: pa.Table, wanted: list[str], what: str) -> pa.Table:
    missing = [c for c in wanted if c not in table.column_names]
    if missing:
        raise KeyError(f"the {what} has no column {missing[0]!r} (columns: {table.column_names})")
    return table.select(wanted)


def _lazy_batches(frame, wanted: list[str], batch_size: int) -> Iterator[pa.Table]:
    selected = frame.select(wanted)
    if hasattr(selected, "collect_batches"):  # polars' streaming engine, a batch at a time
        for part in selected.collect_batches(chunk_size=batch_size):
            yield part.to_arrow()
        return
    # older polars: a slice at a time, each collected on its own
    for start in itertools.count(0, batch_size):
        part = selected.slice(start, batch_size).collect()
        if part.height == 0:
            return
        yield part.to_arrow()


def stream_tables(data, kind: str, column: str, wanted: list[str], batch_size: int):
    """Arrow tables of the columns ``wanted``, in input order, a batch at a time."""
    if kind == "record-batch-reader":
        for batch in data:
            yield _checked(pa.Table.from_batches([batch]), wanted, "RecordBatchReader")
    elif kind == "polars-lazyframe":
        names = data.collect_schema().names()
        _checked(pa.table({n: pa.array([], pa.null()) for n in names}), wanted, "LazyFrame")
        yield from _lazy_batches(data, wanted, batch_size)
    elif kind == "duckdb-relation":
        reader_of = getattr(data, "to_arrow_reader", None) or data.fetch_record_batch
        for batch in reader_of(batch_size):
            yield _checked(pa.Table.from_batches([batch]), wanted, "relation")
    elif kind == "iterable-dataset":
        for part in data.iter(batch_size=batch_size):
            missing = [c for c in wanted if c not in part]
            if missing:
                raise KeyError(
                    f"the IterableDataset has no column {missing[0]!r} (columns: {list(part)})"
                )
            yield pa.table({c: pa.array(part[c]) for c in wanted})
    else:
        it = iter(data)
        while chunk := list(itertools.islice(it, batch_size)):
            yield _from_rows(chunk, column, wanted)


class Stream:
    """The documents of a streamed input, for the local engine's ``documents=``.

    Read from the input the first time; again (when the engine asks) from the
    spool file, which exists only when ``spool_dir`` is given.
    """

    def __init__(self, tables: Iterator[pa.Table], column: str, id_column, keep_column, spool_dir):
        self.sources = [Source(LABEL, "parquet")]  # positions are row numbers
        self._tables = tables
        self._column, self._id_column, self._keep_column = column, id_column, keep_column
        self._spool = None if spool_dir is None else os.path.join(spool_dir, "stream.arrow")
        self._read = False
        self.count = 0
        self.id_chunks: list[pa.Array] = []  # of id_column, kept for the pairs

    def batches(self, options: ReadOptions, problems: Problems) -> Iterator[DocBatch]:
        if self._read:
            yield from self._replay(options)
            return
        self._read = True
        writer = None
        try:
            for batch in self._cut(options.batch_size):
                if self._spool is not None:
                    spooled = pa.record_batch([batch.texts], names=[TEXT])
                    if writer is None:
                        writer = pa.ipc.new_file(self._spool, spooled.schema)
                    writer.write_batch(spooled)
                yield batch
        finally:
            if writer is not None:
                writer.close()
        self.sources[0].first_doc, self.sources[0].num_docs = 0, self.count

    def _cut(self, batch_size: int) -> Iterator[DocBatch]:
        """Tables of any length cut into batches of ``batch_size`` rows (the last shorter)."""
        pending: list[pa.Table] = []
        held = 0
        for table in self._tables:
            pending.append(table)
            held += table.num_rows
            while held >= batch_size:
                whole = pa.concat_tables(pending, promote_options="permissive")
                yield self._batch(whole.slice(0, batch_size))
                pending, held = [whole.slice(batch_size)], whole.num_rows - batch_size
        if held:
            yield self._batch(pa.concat_tables(pending, promote_options="permissive"))

    def _batch(self, table: pa.Table) -> DocBatch:
        start, n = self.count, table.num_rows
        self.count += n
        texts = _as_strings(table[self._column], f"column {self._column!r}").combine_chunks()
        ids = _row_ids(start, n)
        if self._id_column is not None:
            ids = pc.cast(table[self._id_column], pa.string()).combine_chunks()
            if ids.null_count:
                raise ValueError(f"id column {self._id_column!r} has null ids")
            self.id_chunks.append(ids)
        keep_values = None
        if self._keep_column is not None:
            values = table[self._keep_column]
            if not (pa.types.is_integer(values.type) or pa.types.is_floating(values.type)):
                raise TypeError(
                    f"keep column {self._keep_column!r} must hold numbers, not {values.type}"
                )
            keep_values = pc.cast(values, pa.float64()).to_numpy(zero_copy_only=False)
        return DocBatch(
            texts,
            ids,
            np.zeros(n, dtype=np.int32),
            np.arange(start, start + n, dtype=np.int64),
            texts.nbytes,
            keep_values,
        )

    def _replay(self, options: ReadOptions) -> Iterator[DocBatch]:
        if self._spool is None:
            raise RuntimeError("a stream is read once; this run needed it again")
        with pa.memory_map(self._spool) as source:
            reader = pa.ipc.open_file(source)
            start = 0
            for i in range(reader.num_record_batches):
                texts = reader.get_batch(i).column(0)
                n = len(texts)
                yield DocBatch(
                    texts,
                    _row_ids(start, n),
                    np.zeros(n, dtype=np.int32),
                    np.arange(start, start + n, dtype=np.int64),
                    texts.nbytes,
                    None,
                )
                start += n

    def ids(self) -> pa.Array | None:
        if self._id_column is None:
            return None
        return pa.chunked_array(self.id_chunks, type=pa.string()).combine_chunks()


def _row_ids(start: int, n: int) -> pa.Array:
    return pa.array(np.arange(start, start + n).astype(str), type=pa.string())

"""Copies of the inputs in their own format with each document's text rewritten.

The deduplicated copy (:func:`.writers.write_deduplicated`) keeps or drops
whole documents; a pass that edits documents (removing boilerplate lines)
writes through a :class:`Rewriter` instead. Documents arrive in reading order
with their new text, and each source's copy is written while its file is read
a second time beside them, so nothing corpus-sized is held:

- a text file is written with its new text (nothing when it is dropped);
- a JSON Lines line is copied byte for byte when its text is unchanged, and
  otherwise parsed and written again with the text field replaced (every
  other field kept, in its order);
- a Parquet file keeps every column, the text column replaced.

Lines and rows that were no documents (warned about when read) are left out,
as in the deduplicated copy.
"""

from __future__ import annotations

import gzip
import json
import os
from collections.abc import Iterator

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from .base import ReadOptions, Source
from .jsonl import NAME as JSONL
from .jsonl import open_lines, read_lines
from .parquet import NAME as PARQUET
from .parquet import parquet_batches
from .problems import Problems

__all__ = ["Rewriter"]


class _TextSink:
    def __init__(self, source: Source, target: str, options: ReadOptions):
        self.target = target
        self.text: str | None = None

    def put(self, position: int, text: str | None, changed: bool) -> None:
        self.text = text

    def close(self) -> None:
        if self.text is not None:
            with open(self.target, "w", encoding="utf-8", newline="") as f:
                f.write(self.text)


class _JsonlSink:
    def __init__(self, source: Source, target: str, options: ReadOptions):
        self.field = options.text_field
        self._in = open_lines(source.path)
        self._lines = enumerate(read_lines(self._in, options.max_document_bytes), 1)
        opener = gzip.open if target.lower().endswith(".gz") else open
        self._out = opener(target, "wb")

    def put(self, position: int, text: str | None, changed: bool) -> None:
        raw = None
        for number, line in self._lines:
            if number == position:
                raw = line
                break
        if raw is None:
            raise RuntimeError(f"line {position} not found on the second read")
        if text is None:
            return
        if not changed:
            self._out.write(raw if raw.endswith(b"\n") else raw + b"\n")
            return
        record = json.loads(raw)
        record[self.field] = text
        self._out.write(json.dumps(record, ensure_ascii=False).encode("utf-8") + b"\n")

    def close(self) -> None:
        self._in.close()
        self._out.close()


class _ParquetSink:
    def __init__(self, source: Source, target: str, options: ReadOptions):
        self.target = target
        self.column = options.column
        self._batches: Iterator = parquet_batches(source.path, options, Problems(silent=True))
        self._writer: pq.ParquetWriter | None = None
        self._schema: pa.Schema | None = None
        self._current: tuple[int, pa.RecordBatch] | None = None
        self._texts: dict[int, str | None] = {}
        self._advance()

    def _advance(self) -> None:
        item = next(self._batches, None)
        self._current = None if item is None else (item[0], item[1])

    def _finish_batch(self) -> None:
        first, batch = self._current
        chosen = np.zeros(len(batch), dtype=bool)
        texts = []
        for row, text in self._texts.items():
            if text is not None:
                chosen[row - first] = True
                texts.append(text)
        self._texts = {}
        if self._writer is None:
            kind = batch.schema.field(self.column).type
            if not (pa.types.is_string(kind) or pa.types.is_large_string(kind)):
                kind = pa.large_string()  # dictionary or view text: written plain
            index = batch.schema.get_field_index(self.column)
            self._schema = batch.schema.set(index, batch.schema.field(index).with_type(kind))
            self._writer = pq.ParquetWriter(self.target, self._schema)
        kept = batch.filter(pa.array(chosen))
        index = self._schema.get_field_index(self.column)
        column = pa.array(texts, type=self._schema.field(index).type)
        columns = [column if i == index else kept.column(i) for i in range(kept.num_columns)]
        self._writer.write_batch(pa.RecordBatch.from_arrays(columns, schema=self._schema))
        self._advance()

    def put(self, position: int, text: str | None, changed: bool) -> None:
        while self._current is not None and position >= self._current[0] + len(self._current[1]):
            self._finish_batch()
        if self._current is None:
            raise RuntimeError(f"row {position} not found on the second read")
        self._texts[position] = text

    def close(self) -> None:
        try:
            while self._current is not None:
                self._finish_batch()
        finally:
            if self._writer is not None:
                self._writer.close()


_SINKS = {JSONL: _JsonlSink, PARQUET: _ParquetSink}


class Rewriter:
    """Writes each source's copy under ``root`` (at ``rel_paths``, as
    :func:`.writers.deduplicated_paths` names them) from the documents given
    to :meth:`put` in reading order."""

    def __init__(
        self, root: str, sources: list[Source], rel_paths: list[str], options: ReadOptions
    ):
        self.root = root
        self.sources = sources
        self.rel_paths = rel_paths
        self.options = options
        self._index = -1
        self._sink = None

    def put(self, source: int, position: int, text: str | None, changed: bool = True) -> None:
        """Document at ``position`` (line, row, or -1) of source number ``source``:
        ``text`` is its new text, None when it is dropped; ``changed`` False
        lets a JSON Lines line be copied as it is."""
        if source != self._index:
            self._close()
            self._open(source)
        self._sink.put(position, text, changed)

    def _open(self, index: int) -> None:
        source = self.sources[index]
        target = os.path.join(self.root, self.rel_paths[index])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self._index = index
        self._sink = _SINKS.get(source.kind, _TextSink)(source, target, self.options)

    def _close(self) -> None:
        if self._sink is not None:
            sink, self._sink = self._sink, None
            sink.close()

    def close(self) -> None:
        """Finishes the copy of the last source."""
        self._close()

"""Copies of the inputs in their own format with each document's text rewritten.

The deduplicated copy (:func:`.writers.write_deduplicated`) keeps or drops
whole documents; a pass that edits documents (removing boilerplate lines)
writes through a :class:`Rewriter` instead. Documents arrive in reading order
with their new text, and each source's copy is written while its file is read
a second time beside them, so nothing corpus-sized is held:

- a text file is written with its new text (nothing when it is dropped);
- a JSON Lines line is copied byte for byte when its text is unchanged, and
  otherwise with only the bytes of its text value replaced by the new text as
  a JSON string (:func:`.jsonl_copy.replace_text`): every other field, number,
  escape, space and key stays as it was written;
- a Parquet file keeps every column, the text column replaced.

Lines, rows and files that were no documents (warned about when read) are no
pass's to change: they are copied as they were, in their place, or dropped and
counted when the pass is asked to drop bad records, as in the deduplicated
copy.
"""

from __future__ import annotations

import os

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import RunError
from velmora_dedup.io import text as text_format
from velmora_dedup.io.base import Source, shown
from velmora_dedup.io.jsonl import NAME as JSONL
from velmora_dedup.io.jsonl_copy import LineCopy, replace_text
from velmora_dedup.io.parquet import NAME as PARQUET
from velmora_dedup.io.parquet import copy_batches

__all__ = ["Rewriter"]


class _TextSink:
    def __init__(self, source: Source, target: str, options: ReadOptions, drop_bad: bool):
        self.source = source
        self.target = target
        self.options = options
        self.drop_bad = drop_bad
        self.text: str | None = None
        self.put_any = False
        self.bad = 0

    def put(self, position: int, text: str | None, changed: bool) -> None:
        self.text = text
        self.put_any = True

    def close(self) -> None:
        if not self.put_any:
            # no document: a file that was no text (binary, undecodable, too large)
            # goes through as it is
            none = np.zeros(0, dtype=bool)
            self.bad = text_format.copy(
                self.source, self.target, none, self.options, None, self.drop_bad
            )
        elif self.text is not None:
            with open(self.target, "w", encoding="utf-8", newline="") as f:
                f.write(self.text)


class _JsonlSink:
    def __init__(self, source: Source, target: str, options: ReadOptions, drop_bad: bool):
        self.field = options.text_field
        self.where = shown(source.path)
        self._walk = LineCopy(
            source.path,
            target,
            options.max_document_bytes,
            drop_bad,
            must_exist=source.num_docs > 0,
        )

    @property
    def bad(self) -> int:
        return self._walk.bad

    def put(self, position: int, text: str | None, changed: bool) -> None:
        raw = self._walk.line(position)
        if text is None:
            return
        if changed:
            try:
                raw = replace_text(raw, self.field, text)
            except ValueError as error:
                # the reader took this line's text; not finding it again is a fault
                raise RunError(
                    f"{self.where}:{position}: cannot rewrite its text ({error})"
                ) from None
        self._walk.write(raw)

    def close(self) -> None:
        self._walk.close()


def _unchecked(column: pa.Array, kind: pa.DataType) -> pa.Array:
    """A text column as the plain string type ``kind`` with its bytes as they are:
    rows that are not UTF-8 (which a checked cast refuses) are passed through too."""
    if pa.types.is_dictionary(column.type):
        column = column.dictionary_decode()
    large = pa.types.is_large_string(column.type) or pa.types.is_large_binary(column.type)
    raw = column.view(pa.large_binary() if large else pa.binary())
    wide = pa.types.is_large_string(kind)
    if wide != large:
        raw = raw.cast(pa.large_binary() if wide else pa.binary())
    return raw.view(kind)


class _ParquetSink:
    def __init__(self, source: Source, target: str, options: ReadOptions, drop_bad: bool):
        self.target = target
        self.column = options.column
        self.drop_bad = drop_bad
        self.must_exist = source.num_docs > 0
        self.bad = 0
        self._batches = copy_batches(source.path, options)
        self._writer: pq.ParquetWriter | None = None
        self._schema: pa.Schema | None = None
        self._text_index: int | None = None  # the text column's, when it holds text
        self._current: tuple[int, pa.RecordBatch, np.ndarray] | None = None
        self._texts: dict[int, str | None] = {}
        self._advance()

    def _advance(self) -> None:
        self._current = next(self._batches, None)

    def _plan(self, batch: pa.RecordBatch) -> None:
        """The copy's schema, from the first batch: the source's, its text column as
        plain strings (dictionary text is written plain); a file without a usable text
        column gave no documents and is written as it is."""
        schema = batch.schema
        names = schema.names
        if names.count(self.column) == 1:
            index = schema.get_field_index(self.column)
            kind = schema.field(index).type
            if pa.types.is_dictionary(kind):
                kind = kind.value_type
            if pa.types.is_string(kind) or pa.types.is_large_string(kind):
                self._text_index = index
                if kind != schema.field(index).type:
                    kind = pa.large_string()
                schema = schema.set(index, schema.field(index).with_type(kind))
        self._schema = schema

    def _finish_batch(self) -> None:
        first, batch, mask = self._current
        if self._schema is None:
            self._plan(batch)
        chosen = np.zeros(len(batch), dtype=bool)
        new = [None] * len(batch)
        for row, text in self._texts.items():
            if text is not None:
                chosen[row - first] = True
                new[row - first] = text
        self._texts = {}
        self.bad += int((~mask).sum())
        if not self.drop_bad:
            chosen |= ~mask
        if self._writer is None and (self.must_exist or chosen.any()):
            self._writer = pq.ParquetWriter(self.target, self._schema)
        if self._writer is not None:
            columns = list(batch.columns)
            index = self._text_index
            if index is not None:
                kind = self._schema.field(index).type
                # the new text where a document is, the row's own value where none is
                columns[index] = pc.if_else(
                    pa.array(mask), pa.array(new, type=kind), _unchecked(columns[index], kind)
                )
            out = pa.RecordBatch.from_arrays(columns, schema=self._schema)
            self._writer.write_batch(out.filter(pa.array(chosen)))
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
    to :meth:`put` in reading order. Every source gets its copy, those without
    a document too (their records pass through, unless ``drop_bad``);
    :attr:`bad` counts the records met that were no documents."""

    def __init__(
        self,
        root: str,
        sources: list[Source],
        rel_paths: list[str],
        options: ReadOptions,
        drop_bad: bool = False,
    ):
        self.root = root
        self.sources = sources
        self.rel_paths = rel_paths
        self.options = options
        self.drop_bad = drop_bad
        self.bad = 0
        self._index = -1
        self._sink = None

    def put(self, source: int, position: int, text: str | None, changed: bool = True) -> None:
        """Document at ``position`` (line, row, or -1) of source number ``source``:
        ``text`` is its new text, None when it is dropped; ``changed`` False
        lets a JSON Lines line be copied as it is."""
        if source < self._index:
            raise RuntimeError(f"source {source} after source {self._index}: not in reading order")
        while source != self._index:
            self._close()
            self._open(self._index + 1)
        self._sink.put(position, text, changed)

    def _open(self, index: int) -> None:
        source = self.sources[index]
        target = os.path.join(self.root, self.rel_paths[index])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self._index = index
        self._sink = _SINKS.get(source.kind, _TextSink)(source, target, self.options, self.drop_bad)

    def _close(self) -> None:
        if self._sink is not None:
            sink, self._sink = self._sink, None
            sink.close()
            self.bad += sink.bad

    def close(self, finish: bool = True) -> None:
        """Finishes the copy of the last source with documents, and (``finish``) of
        every source after it; a failed pass closes without copying the rest."""
        self._close()
        while finish and self._index + 1 < len(self.sources):
            self._open(self._index + 1)
            self._close()

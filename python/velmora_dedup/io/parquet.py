"""Parquet files: one document per row, the string column ``column``.

Names ending in ``.parquet`` or ``.pq`` are Parquet. Files are read in record
batches and handed on as Arrow arrays, never as a Python object per row. A
document's position is its row number, from 0; its id the ``id_column``, or
``file:row``; its keep value, when asked for, the number in the column
``keep_field`` (integer, floating or decimal). The deduplicated copy keeps
every column of the kept rows, and the rows that were no documents as they
were, unless it is asked to drop them.
"""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.base import (
    KEEP_NOT_NUMBER,
    NO_KEEP_FIELD,
    DocBatch,
    Format,
    Source,
    regular_file,
    shown,
    too_large,
)
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.remote import arrow_file, is_url

__all__ = ["FORMAT", "NAME", "copy_batches", "parquet_batches"]

NAME = "parquet"
SUFFIXES = (".parquet", ".pq")


def parquet_batches(
    path: str, options: ReadOptions, problems: Problems
) -> Iterator[tuple[int, pa.RecordBatch, np.ndarray]]:
    """``(first row, record batch, document mask)`` for each record batch of a Parquet file.

    The mask is False for rows that are no document, each warned about: a null
    text, a text or id that is not valid UTF-8, a text longer than
    ``max_document_bytes``. A file that cannot be read, lacks a column, holds it
    twice or holds no strings in it (no strings or numbers for the id) is warned
    about and gives nothing more. Batches hold about ``batch_bytes`` of data at
    most, and never more than ``batch_size`` rows.
    """
    yield from _batches(path, options, problems, every_row=False)


def _batches(
    path: str, options: ReadOptions, problems: Problems, every_row: bool
) -> Iterator[tuple[int, pa.RecordBatch, np.ndarray]]:
    """As :func:`parquet_batches`; with ``every_row``, a file that can be read but
    whose columns give no documents still gives its batches, each with a mask
    all False (what a copy passes through)."""
    where = shown(path)
    remote = is_url(path)
    if not remote and not regular_file(path, where, problems):
        return
    try:
        if remote:
            # Through pyarrow's file system, so that the row groups are fetched as
            # they are read rather than the whole file first.
            filesystem, inner = arrow_file(path)
            reader = pq.ParquetFile(inner, filesystem=filesystem)
        else:
            reader = pq.ParquetFile(path)
        problems.records += reader.metadata.num_rows
        usable = _usable_columns(reader.schema_arrow, where, options, problems)
        if not usable and not every_row:
            return
        row = 0
        meta = reader.metadata
        for group in range(meta.num_row_groups):
            rows = _rows_per_batch(meta.row_group(group), options)
            for batch in reader.iter_batches(batch_size=rows, row_groups=[group]):
                batch = _without_views(batch)
                if usable:
                    mask = _parquet_mask(batch, row, where, options, problems)
                else:
                    mask = np.zeros(len(batch), dtype=bool)
                yield row, batch, mask
                row += len(batch)
    except (OSError, pa.ArrowException) as error:
        problems.warn("unreadable file", where, f"cannot read Parquet: {error}")


def _usable_columns(
    schema: pa.Schema, where: str, options: ReadOptions, problems: Problems
) -> bool:
    """Whether the file's text (and id) column can give documents; warns when not."""
    for option in ("column", "id_column"):
        name = getattr(options, option)
        if name is None:
            continue
        if name not in schema.names:
            problems.lacks(option, schema.names)
            problems.warn("bad record", where, f"no column {name!r}")
            return False
        problems.has(option)
        if schema.names.count(name) > 1:
            problems.warn("bad record", where, f"column {name!r} appears more than once")
            return False
    kind = schema.field(options.column).type
    if _text_type(kind) is None:
        problems.warn("bad record", where, f"column {options.column!r} holds {kind}, not strings")
        return False
    if options.id_column is not None and not _id_type(schema.field(options.id_column).type):
        kind = schema.field(options.id_column).type
        problems.warn(
            "bad record",
            where,
            f"id column {options.id_column!r} holds {kind}, not strings or numbers",
        )
        return False
    return True


def copy_batches(
    path: str, options: ReadOptions
) -> Iterator[tuple[int, pa.RecordBatch, np.ndarray]]:
    """The batches of :func:`parquet_batches` for a copy, read again without a word
    (the first read warned): every batch of a file that can be read, the rows of
    one whose columns give no documents all masked out, all of them passed through."""
    yield from _batches(path, options, Problems(silent=True), every_row=True)


def _rows_per_batch(group, options: ReadOptions) -> int:
    """Rows of a record batch of this row group that keep it near ``batch_bytes``.

    Batches are counted in rows, so rows of large documents would make large
    batches; the row group's size per row (decoded, every column) scales them
    down, to a single row for rows of ``batch_bytes`` or more.
    """
    if group.num_rows == 0:
        return options.batch_size
    per_row = max(1, group.total_byte_size // group.num_rows)
    return max(1, min(options.batch_size, options.batch_bytes // per_row))


def _without_views(batch: pa.RecordBatch) -> pa.RecordBatch:
    """The batch with view columns as plain strings or binaries, which Arrow's
    filter and take kernels (the deduplicated copy) can handle."""
    kinds = batch.schema.types
    if not any(pa.types.is_string_view(k) or pa.types.is_binary_view(k) for k in kinds):
        return batch
    columns = [
        c.cast(pa.string())
        if pa.types.is_string_view(c.type)
        else c.cast(pa.binary())
        if pa.types.is_binary_view(c.type)
        else c
        for c in batch.columns
    ]
    return pa.RecordBatch.from_arrays(columns, names=batch.schema.names)


def _text_type(kind: pa.DataType) -> pa.DataType | None:
    """The string type the native text path reads a column of ``kind`` as, or None.

    Dictionary-encoded and view columns are cast to plain strings (large
    strings stay large: their offsets can pass 2 GiB).
    """
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    if pa.types.is_large_string(kind):
        return pa.large_string()
    if pa.types.is_string(kind) or pa.types.is_string_view(kind):
        return pa.string()
    return None


def _id_type(kind: pa.DataType) -> bool:
    """Whether an id column of ``kind`` has a string form: strings, numbers, times."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return bool(
        _text_type(kind) is not None
        or pa.types.is_integer(kind)
        or pa.types.is_floating(kind)
        or pa.types.is_boolean(kind)
        or pa.types.is_decimal(kind)
        or pa.types.is_temporal(kind)
        or pa.types.is_null(kind)
    )


def _keep_type(kind: pa.DataType) -> bool:
    """Whether a keep column of ``kind`` holds numbers: integers, floats, decimals.
    An all-null column (Arrow's null type) holds none, all of them missing."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return bool(
        pa.types.is_integer(kind)
        or pa.types.is_floating(kind)
        or pa.types.is_decimal(kind)
        or pa.types.is_null(kind)
    )


def _keep_column(schema: pa.Schema, where: str, options: ReadOptions, problems: Problems) -> bool:
    """Whether the file's keep values can be read from its keep column; warns once
    for the file when not (its documents are still read, with no keep value)."""
    name = options.keep_field
    if name not in schema.names:
        problems.warn(NO_KEEP_FIELD, where, f"no keep column {name!r}; read with no keep value")
        return False
    if schema.names.count(name) > 1:
        problems.warn(
            NO_KEEP_FIELD,
            where,
            f"keep column {name!r} appears more than once; read with no keep value",
        )
        return False
    kind = schema.field(name).type
    if not _keep_type(kind):
        problems.warn(
            KEEP_NOT_NUMBER,
            where,
            f"keep column {name!r} holds {kind}, not numbers; read with no keep value",
        )
        return False
    return True


def _keep_values(batch: pa.RecordBatch, usable: bool, options: ReadOptions) -> np.ndarray:
    """The batch's keep values, one per row, NaN for null (and for all rows when the
    column is not ``usable``). Integers past 2**53 lose precision in float64, so
    only values that close together can rank the wrong way round."""
    if not usable:
        return np.full(len(batch), np.nan)
    column = batch.column(options.keep_field)
    # unsafe: the cast refuses integers float64 cannot hold exactly otherwise
    values = pc.cast(column, pa.float64(), safe=False).to_numpy(zero_copy_only=False)
    return np.array(values, dtype=np.float64)


def _as_text(column: pa.Array) -> pa.Array:
    target = _text_type(column.type)
    return column if column.type == target else column.cast(target)


def _bad_utf8_rows(column: pa.Array) -> np.ndarray:
    """Rows of a string column whose bytes are not UTF-8 (Parquet readers do not check)."""
    try:
        column.validate(full=True)
        return np.zeros(len(column), dtype=bool)
    except pa.ArrowInvalid:
        pass
    raw = column.cast(pa.large_binary() if pa.types.is_large_string(column.type) else pa.binary())
    bad = np.zeros(len(column), dtype=bool)
    for r, value in enumerate(raw.to_pylist()):  # a slow pass, for broken batches only
        if value is not None:
            try:
                value.decode("utf-8")
            except UnicodeDecodeError:
                bad[r] = True
    return bad


def _parquet_mask(
    batch: pa.RecordBatch, row: int, where: str, options: ReadOptions, problems: Problems
) -> np.ndarray:
    """True for the rows of a batch that are documents; warns about the others, in row order."""
    texts = _as_text(batch.column(options.column))
    reasons: list[tuple[np.ndarray, str, str]] = []  # rows, kind, message ("" when too large)
    if texts.null_count:
        null = np.asarray(texts.is_null().to_numpy(zero_copy_only=False))
        reasons.append((null, "bad record", "text is null"))
    bad = _bad_utf8_rows(texts)
    if bad.any():
        reasons.append((bad, "undecodable text", "text is not valid UTF-8"))
    lengths = pc.binary_length(texts).to_numpy(zero_copy_only=False)
    big = np.nan_to_num(lengths.astype(np.float64), nan=0.0) > options.max_document_bytes
    if big.any():
        reasons.append((big, "document too large", ""))
    if options.id_column is not None:
        ids = batch.column(options.id_column)
        if _text_type(ids.type) is not None:
            bad = _bad_utf8_rows(_as_text(ids))
            if bad.any():
                reasons.append((bad, "undecodable text", "id is not valid UTF-8"))
    mask = np.ones(len(batch), dtype=bool)
    if not reasons:
        return mask
    for r in range(len(batch)):
        for rows, kind, message in reasons:
            if rows[r]:
                at = f"{where}:row {row + r}"
                if message:
                    problems.warn(kind, at, message, source=where)
                else:
                    too_large(at, where, "text", options, problems)
                mask[r] = False
                break
    return mask


def _parquet_docs(
    batch: pa.RecordBatch,
    row: int,
    mask: np.ndarray,
    source: int,
    path: str,
    options: ReadOptions,
    keep_usable: bool = False,
) -> DocBatch:
    texts = _as_text(batch.column(options.column))
    rows = np.arange(row, row + len(batch), dtype=np.int64)
    values = None if options.keep_field is None else _keep_values(batch, keep_usable, options)
    if options.id_column is not None:
        # every id type _id_type admits casts to string; dictionaries and views too
        ids = batch.column(options.id_column).cast(pa.string())
    else:
        ids = pa.array([f"{shown(path)}:{r}" for r in rows.tolist()], type=pa.string())
    if not mask.all():
        keep = pa.array(mask)
        texts, ids, rows = texts.filter(keep), ids.filter(keep), rows[mask]
        if values is not None:
            values = values[mask]
    if ids.null_count:
        # a null id would leave the document nameless; fall back to file and row
        fallback = pa.array([f"{shown(path)}:{r}" for r in rows.tolist()], type=pa.string())
        ids = pc.if_else(ids.is_null(), fallback, ids)
    return DocBatch(
        texts, ids, np.full(len(rows), source, dtype=np.int32), rows, int(texts.nbytes), values
    )


def read(
    source: Source, index: int, options: ReadOptions, problems: Problems
) -> Iterator[DocBatch]:
    """The file's documents, a batch per record batch that holds any."""
    keep_usable: bool | None = None  # the keep column, checked at the first batch
    for row, batch, mask in parquet_batches(source.path, options, problems):
        if options.keep_field is not None and keep_usable is None:
            keep_usable = _keep_column(batch.schema, shown(source.path), options, problems)
        docs = _parquet_docs(batch, row, mask, index, source.path, options, bool(keep_usable))
        if len(docs):
            yield docs


def copy(
    source: Source,
    target: str,
    keep: np.ndarray,
    options: ReadOptions,
    positions: np.ndarray | None = None,
    drop_bad: bool = False,
) -> int:
    """The kept rows, with every column, in a Parquet file of the source's schema,
    and the rows that were no documents (a null or undecodable text, one over the
    size bound, every row of a file without a usable text column) as they were,
    unless ``drop_bad``; returns how many of those it met."""
    k = bad = 0
    writer = None
    try:
        for _, batch, mask in copy_batches(source.path, options):
            docs = np.flatnonzero(mask)
            chosen = np.zeros(len(batch), dtype=bool)
            chosen[docs] = keep[k : k + len(docs)]
            k += len(docs)
            bad += len(batch) - len(docs)
            if not drop_bad:
                chosen |= ~mask
            if writer is None and (len(keep) or chosen.any()):
                writer = pq.ParquetWriter(target, batch.schema)
            if writer is not None:
                writer.write_batch(batch.filter(pa.array(chosen)))
    finally:
        if writer is not None:
            writer.close()
    return bad


# Arrow batches go on as they are, never gathered with other files' Python documents.
FORMAT = Format(NAME, SUFFIXES, "row", read, copy, batches_only=True)

"""The inputs ``deduplicate`` holds whole: a DataFrame, a dataset or a list of texts.

The texts go through the local engine as they are: an Arrow-backed input (a
pyarrow array or table, a polars frame, a pandas column of Arrow strings, a
Hugging Face ``datasets.Dataset``, whose table is memory-mapped) is handed to
the native sketcher batch by batch as Arrow strings, so no Python ``str`` is
made per document; a list of str is sketched from the list, and a list of dicts
from their ``column`` field (their other fields as columns, as a table's).
Sketches go to a
file in a temporary work directory, as in a run of the command, so memory
grows with the number of rows, not with their text.

Rows are documents in their order: a row's number is its place in the input
(not a pandas index label). A null text is a document without words: too
short, always kept. The text column may be any Arrow text layout (string,
large_string, string_view, chunked) or dictionary-encoded text (a pandas
category, a polars Categorical or Enum); ``deduplicated()`` keeps the
column's own type.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import OptionError
from velmora_dedup.io.base import DocBatch, Source
from velmora_dedup.io.problems import Problems

__all__ = ["LABEL", "table_of_dicts"]

LABEL = "<memory>"  # the source of every row, in the ids the engine forms


class _Rows:
    """The rows of an input as Arrow text, ids and keep values, read a batch at a time."""

    def __init__(self, texts, ids, keep_values):
        self.texts = texts  # pa.ChunkedArray of strings, or a list of str
        self.ids = ids  # pa.Array of strings
        self.keep_values = keep_values  # float64 per row (NaN missing), or None
        self.sources = [Source(LABEL, "parquet")]  # positions are row numbers

    def __len__(self) -> int:
        return len(self.ids)

    def batches(self, options: ReadOptions, problems: Problems) -> Iterator[DocBatch]:
        n = len(self)
        source = self.sources[0]
        source.first_doc, source.num_docs = 0, n
        for start in range(0, n, options.batch_size):
            stop = min(start + options.batch_size, n)
            if isinstance(self.texts, list):
                texts = self.texts[start:stop]
                nbytes = sum(len(t.encode("utf-8", "surrogatepass")) for t in texts)
            else:
                texts = self.texts.slice(start, stop - start).combine_chunks()
                nbytes = texts.nbytes
            yield DocBatch(
                texts,
                self.ids.slice(start, stop - start),
                np.zeros(stop - start, dtype=np.int32),
                np.arange(start, stop, dtype=np.int64),
                nbytes,
                None if self.keep_values is None else self.keep_values[start:stop],
            )


# ---- inputs -------------------------------------------------------------------------


def _kind(data) -> str:
    module = type(data).__module__.split(".")[0]
    name = type(data).__name__
    if isinstance(data, (list, tuple)):
        return "sequence"
    if isinstance(data, (pa.Array, pa.ChunkedArray)):
        return "arrow-array"
    if isinstance(data, (pa.Table, pa.RecordBatch)):
        return "arrow-table"
    if module == "pandas" and name in ("DataFrame", "Series"):
        return f"pandas-{name.lower()}"
    if module == "polars" and name in ("DataFrame", "Series"):
        return f"polars-{name.lower()}"
    if module == "datasets" and name == "Dataset":
        return "dataset"
    raise TypeError(
        "deduplicate takes a list or tuple of str, a pyarrow Array, ChunkedArray, Table or "
        "RecordBatch, a pandas or polars DataFrame or Series, a datasets.Dataset, or a "
        "stream: any iterable of str or of dicts, a datasets.IterableDataset, a "
        "pyarrow.RecordBatchReader, a polars LazyFrame or a DuckDB relation; "
        f"not {type(data).__module__}.{name}"
    )


def _table(data, kind: str, wanted: list[str]) -> pa.Table:
    """The columns ``wanted`` of a tabular input as an Arrow table, without copying
    where the input is Arrow already."""
    if kind == "arrow-table":
        table = data if isinstance(data, pa.Table) else pa.Table.from_batches([data])
    elif kind == "pandas-dataframe":
        _need(data.columns, wanted, "DataFrame")
        table = pa.Table.from_pandas(data[wanted], preserve_index=False)
    elif kind == "polars-dataframe":
        _need(data.columns, wanted, "DataFrame")
        table = data.select(wanted).to_arrow()
    else:  # a Dataset: its Arrow table in place, through its row selection if it has one
        _need(data.column_names, wanted, "Dataset")
        table = data.data.table.select(wanted)
        indices = getattr(data, "_indices", None)
        if indices is not None:
            table = table.take(indices.column(0))
    _need(table.column_names, wanted, "table")
    return table.select(wanted)


def _need(columns, wanted: list[str], what: str) -> None:
    missing = [c for c in wanted if c not in list(columns)]
    if missing:
        raise KeyError(f"the {what} has no column {missing[0]!r} (columns: {list(columns)})")


def _is_text(type_: pa.DataType) -> bool:
    return (
        pa.types.is_string(type_)
        or pa.types.is_large_string(type_)
        or pa.types.is_string_view(type_)
    )


def _decoded(column: pa.ChunkedArray, what: str) -> pa.ChunkedArray:
    """A dictionary-encoded text column (a pandas category, a polars Categorical or
    Enum) as the text of each row. The values go through large_string first: Arrow
    decodes no dictionary of string_view values."""
    if not _is_text(column.type.value_type):
        raise TypeError(f"{what} must hold strings, not {column.type}")
    chunks = [
        pa.DictionaryArray.from_arrays(c.indices, c.dictionary.cast(pa.large_string())).cast(
            pa.large_string()
        )
        for c in column.chunks
    ]
    return pa.chunked_array(chunks, type=pa.large_string())


def _as_strings(column, what: str) -> pa.ChunkedArray:
    if isinstance(column, pa.Array):
        column = pa.chunked_array([column])
    if pa.types.is_dictionary(column.type):
        column = _decoded(column, what)
    if pa.types.is_large_string(column.type) or pa.types.is_string_view(column.type):
        column = column.cast(pa.string())
    if pa.types.is_null(column.type):
        column = column.cast(pa.string())
    if not pa.types.is_string(column.type):
        raise TypeError(f"{what} must hold strings, not {column.type}")
    # a null text is a document without words
    return pc.fill_null(column, "") if column.null_count else column


def table_of_dicts(rows: Sequence, wanted: list[str]) -> pa.Table:
    """The fields ``wanted`` of a list of dicts as Arrow columns; a row that is no dict,
    or lacks one of them, is refused naming what it has."""
    for row in rows:
        if not isinstance(row, Mapping):
            raise TypeError(f"every row must be a dict, not {type(row).__name__}")
        missing = [c for c in wanted if c not in row]
        if missing:
            raise KeyError(f"a row has no field {missing[0]!r} (fields: {list(row)})")
    return pa.table({c: pa.array([row[c] for row in rows]) for c in wanted})


def _rows(data, kind: str, column: str, id_column: str | None, keep_column: str | None) -> _Rows:
    wanted = list(dict.fromkeys([column, *(c for c in (id_column, keep_column) if c)]))
    if kind == "sequence" and len(data) and isinstance(data[0], Mapping):
        return _table_rows(table_of_dicts(data, wanted), column, id_column, keep_column)
    if kind == "sequence":
        if id_column is not None or keep_column is not None:
            raise OptionError(
                "a list of texts has no columns: id_column and keep_column need a table"
            )
        texts = ["" if t is None else t for t in data]
        for t in texts:
            if not isinstance(t, str):
                raise TypeError(f"every text must be a str or None, not {type(t).__name__}")
        return _Rows(texts, _row_ids(len(texts)), None)
    if kind in ("arrow-array", "pandas-series", "polars-series"):
        if id_column is not None or keep_column is not None:
            raise OptionError("a single column has no id or keep column: pass a table")
        if kind == "pandas-series":
            array = pa.chunked_array([pa.array(data, from_pandas=True)])
        elif kind == "polars-series":
            array = data.to_arrow()
        else:
            array = data
        texts = _as_strings(array, "the texts")
        return _Rows(texts, _row_ids(len(texts)), None)
    return _table_rows(_table(data, kind, wanted), column, id_column, keep_column)


def _table_rows(
    table: pa.Table, column: str, id_column: str | None, keep_column: str | None
) -> _Rows:
    texts = _as_strings(table[column], f"column {column!r}")
    ids = _row_ids(len(texts))
    if id_column is not None:
        ids = pc.cast(table[id_column], pa.string()).combine_chunks()
        if ids.null_count:
            raise ValueError(f"id column {id_column!r} has null ids")
    keep_values = None
    if keep_column is not None:
        values = table[keep_column]
        if not (pa.types.is_integer(values.type) or pa.types.is_floating(values.type)):
            raise TypeError(f"keep column {keep_column!r} must hold numbers, not {values.type}")
        # a null value is a missing one: NaN, kept after every number
        keep_values = pc.cast(values, pa.float64()).to_numpy(zero_copy_only=False)
    return _Rows(texts, ids, keep_values)


def _row_ids(n: int) -> pa.Array:
    return pa.array(np.arange(n).astype(str), type=pa.string())


# Arrow has no take for the view layouts (string_view, binary_view): their rows are
# taken in the offset layout of the same values, and put back in their own type.
def _offset_layout(type_: pa.DataType) -> pa.DataType:
    if pa.types.is_string_view(type_):
        return pa.large_string()
    if pa.types.is_binary_view(type_):
        return pa.large_binary()
    return type_


def _take_column(column, indices: pa.Array):
    wide = _offset_layout(column.type)
    if wide == column.type:
        return column.take(indices)
    return column.cast(wide).take(indices).cast(column.type)


def _take_arrow(data, rows: np.ndarray):
    indices = pa.array(rows)
    if isinstance(data, (pa.Array, pa.ChunkedArray)):
        return _take_column(data, indices)
    columns = [_take_column(column, indices) for column in data.columns]
    return type(data).from_arrays(columns, schema=data.schema)


def _take_pandas(data, rows: np.ndarray):
    import pandas as pd

    def is_view(dtype) -> bool:
        return (
            isinstance(dtype, pd.ArrowDtype)
            and _offset_layout(dtype.pyarrow_dtype) != dtype.pyarrow_dtype
        )

    def taken(series):
        # pandas neither takes nor casts these through Arrow: the rows go by Arrow alone
        array = _take_column(pa.array(series, from_pandas=True), pa.array(rows))
        return pd.arrays.ArrowExtensionArray(array)

    if isinstance(data, pd.Series):
        if not is_view(data.dtype):
            return data.iloc[rows]
        return pd.Series(taken(data), index=data.index[rows], name=data.name)
    views = [i for i, dtype in enumerate(data.dtypes) if is_view(dtype)]
    if not views:
        return data.iloc[rows]
    # by position, so that repeated column names are no trouble
    others = [i for i in range(data.shape[1]) if i not in views]
    out = data.iloc[:, others].iloc[rows]
    for i in views:
        out.insert(i, data.columns[i], taken(data.iloc[:, i]), allow_duplicates=True)
    return out


def _drop(data, keep: np.ndarray):
    kind = _kind(data)
    rows = np.flatnonzero(keep)
    if kind == "sequence":
        kept = [data[i] for i in rows.tolist()]
        return type(data)(kept) if isinstance(data, tuple) else kept
    if kind in ("arrow-array", "arrow-table"):
        return _take_arrow(data, rows)
    if kind in ("pandas-dataframe", "pandas-series"):
        return _take_pandas(data, rows)
    if kind in ("polars-dataframe", "polars-series"):
        return data[rows] if kind == "polars-series" else data[rows.tolist()]
    return data.select(rows)

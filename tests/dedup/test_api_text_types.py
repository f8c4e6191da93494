"""deduplicate() on every Arrow layout of a text column, and the frames that hold them.

Each input holds the same texts as a plain ``pa.string()`` column; its answer, and
its deduplicated rows, must be that column's, with the input's own column type.
"""

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

from velmora_dedup import deduplicate

BASE = "the quick brown fox jumps over the lazy dog near the quiet river bank today"
TEXTS = [
    BASE,
    "an unrelated sentence about something else entirely, with its own words here",
    BASE.replace("today", "again"),  # a near copy of row 0
    None,
    BASE,  # an exact copy of row 0
    "another unrelated sentence on a second subject, far from every other row",
    "an unrelated sentence about something else entirely, with its own words here",
]
SCORES = list(range(len(TEXTS)))
SETTINGS = {"threshold": 0.5, "ngram": 3, "num_perm": 128}


def plain_table():
    return pa.table({"text": pa.array(TEXTS, type=pa.string()), "score": SCORES})


def dictionary(index_type, value_type):
    values = sorted({t for t in TEXTS if t is not None})
    indices = [None if t is None else values.index(t) for t in TEXTS]
    return pa.DictionaryArray.from_arrays(
        pa.array(indices, type=index_type), pa.array(values, type=value_type)
    )


def chunked(type_):
    return pa.chunked_array(
        [pa.array(TEXTS[:2], type=type_), pa.array([], type=type_), pa.array(TEXTS[2:], type=type_)]
    )


ARROW_COLUMNS = {
    "string_view": lambda: pa.array(TEXTS, type=pa.string_view()),
    "string_view chunked": lambda: chunked(pa.string_view()),
    "large_string chunked": lambda: chunked(pa.large_string()),
    "dictionary int32 string": lambda: dictionary(pa.int32(), pa.string()),
    "dictionary int8 large_string": lambda: dictionary(pa.int8(), pa.large_string()),
    "dictionary int16 string_view": lambda: dictionary(pa.int16(), pa.string_view()),
    "dictionary chunked": lambda: pa.chunked_array(
        [dictionary(pa.int32(), pa.string()).slice(0, 3), dictionary(pa.int32(), pa.string())[3:]]
    ),
}


@pytest.fixture(scope="module")
def plain():
    return deduplicate(plain_table(), **SETTINGS)


def assert_same_answer(result, plain):
    for name in ("keep", "cluster", "duplicate_of", "similarity", "too_short"):
        np.testing.assert_array_equal(getattr(result, name), getattr(plain, name), err_msg=name)
    assert result.pairs.equals(plain.pairs)


def test_the_plain_answer_removes_the_copies(plain):
    # Row 3 (null) is too short and kept; rows 2, 4 and 6 duplicate earlier rows.
    assert plain.keep.tolist() == [True, True, False, True, False, True, False]
    assert plain.duplicate_of.tolist() == [-1, -1, 0, -1, 0, -1, 1]


# A record batch holds one chunk: the chunked layouts go in tables and as arrays.
ARROW_CASES = [
    (layout, container)
    for layout in ARROW_COLUMNS
    for container in ("table", "record batch", "array")
    if not (container == "record batch" and "chunked" in layout)
]


@pytest.mark.parametrize("layout, container", ARROW_CASES)
def test_arrow_layouts_give_the_plain_answer(plain, layout, container):
    column = ARROW_COLUMNS[layout]()
    if container == "array":
        data = column
    elif container == "record batch":
        data = pa.record_batch({"text": column, "score": pa.array(SCORES)})
    else:
        data = pa.table({"text": column, "score": SCORES})
    result = deduplicate(data, **SETTINGS)
    assert_same_answer(result, plain)
    out = result.deduplicated()
    assert type(out) is type(data)
    kept = [t for t, k in zip(TEXTS, plain.keep, strict=True) if k]
    texts = out if container == "array" else out.column("text")
    assert texts.type == column.type
    assert texts.to_pylist() == kept
    if container != "array":
        assert out.schema == data.schema
        assert out.column("score").to_pylist() == [
            s for s, k in zip(SCORES, plain.keep, strict=True) if k
        ]


PANDAS = {
    "category": lambda: pd.Series(TEXTS, dtype="category"),
    "arrow string_view": lambda: pd.Series(TEXTS, dtype=pd.ArrowDtype(pa.string_view())),
    "arrow dictionary": lambda: pd.Series(
        pd.arrays.ArrowExtensionArray(dictionary(pa.int32(), pa.string()))
    ),
    "string": lambda: pd.Series(TEXTS, dtype="string"),
}


@pytest.mark.parametrize("layout", list(PANDAS))
@pytest.mark.parametrize("container", ["dataframe", "series"])
def test_pandas_columns_give_the_plain_answer(plain, layout, container):
    series = PANDAS[layout]()
    data = pd.DataFrame({"score": SCORES, "text": series}) if container == "dataframe" else series
    result = deduplicate(data, **SETTINGS)
    assert_same_answer(result, plain)
    out = result.deduplicated()
    rows = np.flatnonzero(plain.keep)
    texts = out["text"] if container == "dataframe" else out
    assert texts.dtype == series.dtype
    assert [None if pd.isna(t) else t for t in texts] == [TEXTS[i] for i in rows]
    assert out.index.tolist() == rows.tolist()
    if container == "dataframe":
        assert out["score"].tolist() == rows.tolist()


POLARS = {
    "categorical": pl.Categorical,
    "enum": pl.Enum(sorted({t for t in TEXTS if t is not None})),
    "string": pl.String,
}


@pytest.mark.parametrize("dtype", list(POLARS))
@pytest.mark.parametrize("container", ["dataframe", "series"])
def test_polars_columns_give_the_plain_answer(plain, dtype, container):
    series = pl.Series("text", TEXTS, dtype=POLARS[dtype])
    data = pl.DataFrame({"text": series, "score": SCORES}) if container == "dataframe" else series
    result = deduplicate(data, **SETTINGS)
    assert_same_answer(result, plain)
    out = result.deduplicated()
    texts = out["text"] if container == "dataframe" else out
    assert texts.dtype == series.dtype
    assert texts.to_list() == [t for t, k in zip(TEXTS, plain.keep, strict=True) if k]


def test_a_dictionary_of_numbers_is_refused():
    column = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0]), pa.array([1.5, 2.5]))
    with pytest.raises(TypeError, match="must hold strings, not dictionary"):
        deduplicate(pa.table({"text": column}))

"""``deduplicate`` on every input type it takes, against the command on the same texts."""

from __future__ import annotations

import json
import random

import datasets
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
import velmora_dedup
from velmora_dedup import DedupResult, deduplicate
from velmora_dedup.cli import main
from velmora_dedup.config.dedup import DedupOptions


def _texts() -> list[str | None]:
    """The fixture corpus, with more near copies and a null text among them."""
    t = corpus.texts()
    rng = random.Random(3)
    rows = [t[n] for n in corpus.NAMES]
    for name in ("A", "D", "G"):
        words = t[name].split()
        for _ in range(3):
            copy = list(words)
            for _ in range(rng.randrange(0, 6)):
                copy[rng.randrange(len(copy))] = f"x{rng.randrange(100)}"
            rows.append(" ".join(copy))
    rows.insert(4, None)
    rng.shuffle(rows)
    return rows


TEXTS = _texts()
SETTINGS = {"threshold": corpus.THRESHOLD, "bands": 32}


def _command(tmp_path, texts, *flags):
    """The command's answer on the same texts (a null text is an empty one there)."""
    path = tmp_path / "same.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(texts):
            f.write(json.dumps({"id": str(i), "text": text or "", "score": i % 4}) + "\n")
    out = tmp_path / "out"
    argv = [str(path), "--id-field", "id", "--output-dir", str(out), "--quiet", *flags]
    assert main(argv) == 0
    return pq.read_table(out / "clusters.parquet").to_pandas()


def _frame():
    return {
        "text": TEXTS,
        "doc": [f"d{i}" for i in range(len(TEXTS))],
        "n": list(range(len(TEXTS))),
    }


def _dataset_selected():
    # a Dataset with a row selection (an indices mapping) over its table
    full = datasets.Dataset.from_dict({k: v[::-1] for k, v in _frame().items()})
    return full.select(range(len(TEXTS) - 1, -1, -1))


INPUTS = {
    "list": lambda: list(TEXTS),
    "tuple": lambda: tuple(TEXTS),
    "arrow array": lambda: pa.array(TEXTS),
    "arrow large strings": lambda: pa.array(TEXTS, type=pa.large_string()),
    "chunked array": lambda: pa.chunked_array([pa.array(TEXTS[:5]), pa.array(TEXTS[5:])]),
    "arrow table": lambda: pa.table(_frame()),
    "record batch": lambda: pa.RecordBatch.from_pydict(_frame()),
    "pandas frame": lambda: pd.DataFrame(_frame(), index=[f"r{i}" for i in range(len(TEXTS))]),
    "pandas arrow strings": lambda: pd.DataFrame(_frame()).astype(
        {"text": pd.ArrowDtype(pa.string())}
    ),
    "pandas series": lambda: pd.Series(TEXTS, index=range(100, 100 + len(TEXTS))),
    "polars frame": lambda: pl.DataFrame(_frame()),
    "polars series": lambda: pl.Series("text", TEXTS),
    "dataset": lambda: datasets.Dataset.from_dict(_frame()),
    "dataset with a selection": _dataset_selected,
}
TABLES = {
    "arrow table",
    "record batch",
    "pandas frame",
    "pandas arrow strings",
    "polars frame",
    "dataset",
    "dataset with a selection",
}


def _rows_of(kept, kind):
    """The input rows of what ``deduplicated()`` returned, as row numbers."""
    if kind in ("list", "tuple"):
        return kept
    if kind in TABLES:
        if isinstance(kept, datasets.Dataset):
            return kept["n"]
        if isinstance(kept, (pa.Table, pa.RecordBatch)):
            return kept.column("n").to_pylist()
        return list(kept["n"])
    return list(kept.to_pylist() if hasattr(kept, "to_pylist") else kept)


@pytest.mark.parametrize("kind", list(INPUTS))
def test_every_input_type_gives_the_command_answer(kind, tmp_path):
    data = INPUTS[kind]()
    id_column = "doc" if kind in TABLES else None
    got = deduplicate(data, id_column=id_column, **SETTINGS)
    assert isinstance(got, DedupResult)
    want = _command(tmp_path, TEXTS, "--threshold", str(corpus.THRESHOLD), "--bands", "32")
    np.testing.assert_array_equal(got.keep, want["keep"].to_numpy())
    np.testing.assert_array_equal(got.cluster, want["cluster"].to_numpy())
    np.testing.assert_array_equal(got.too_short, want["too_short"].to_numpy())
    ids = want["id"].tolist()
    dup = [ids.index(x) if isinstance(x, str) else -1 for x in want["duplicate_of"]]
    np.testing.assert_array_equal(got.duplicate_of, dup)
    np.testing.assert_array_equal(np.isnan(got.similarity), want["similarity"].isna())
    assert got.summary["documents_removed"] == int((~want["keep"]).sum()) > 0
    # pairs name rows, and ids when an id column is given
    assert got.pairs.column_names[:3] == ["row_a", "row_b", "similarity"]
    if id_column:
        rows = got.pairs.column("row_a").to_pylist()
        assert got.pairs.column("id_a").to_pylist() == [f"d{r}" for r in rows]
    # the deduplicated input: its own type, the kept rows, every other column
    kept = got.deduplicated()
    assert type(kept) is type(data)
    rows = np.flatnonzero(got.keep).tolist()
    if kind in TABLES:
        assert _rows_of(kept, kind) == rows
        columns = (
            kept.column_names
            if not isinstance(kept, (pd.DataFrame, pl.DataFrame))
            else list(kept.columns)
        )
        assert set(columns) == {"text", "doc", "n"}
        if isinstance(kept, pd.DataFrame):
            assert list(kept.index) == [data.index[r] for r in rows]
    else:
        expected = [TEXTS[r] for r in rows]
        got_texts = _rows_of(kept, kind)
        assert [t if t == t else None for t in got_texts] == expected  # NaN: pandas' null
        if isinstance(kept, pd.Series):
            assert list(kept.index) == [data.index[r] for r in rows]


@pytest.mark.parametrize(
    "data",
    [
        [],
        pa.array([], pa.string()),
        pd.DataFrame({"text": pd.Series([], dtype=object)}),
        ["one text only here"],
        [None],
    ],
    ids=["empty list", "empty array", "empty frame", "one row", "one null"],
)
def test_empty_and_single_row_inputs(data):
    got = deduplicate(data)
    assert len(got.keep) == len(data) and got.keep.all()
    assert got.pairs.num_rows == 0
    assert type(got.deduplicated()) is type(data) and len(got.deduplicated()) == len(data)


def test_keep_field_and_options_object(tmp_path):
    frame = pd.DataFrame({"text": TEXTS, "score": [i % 4 for i in range(len(TEXTS))]})
    got = deduplicate(frame, keep="field", keep_column="score", **SETTINGS)
    want = _command(
        tmp_path,
        TEXTS,
        "--threshold",
        str(corpus.THRESHOLD),
        "--bands",
        "32",
        "--keep",
        "field",
        "--keep-field",
        "score",
    )
    np.testing.assert_array_equal(got.keep, want["keep"].to_numpy())
    # one options object for the call and the command
    options = DedupOptions(keep="field", **SETTINGS)
    again = deduplicate(frame, keep_column="score", options=options)
    np.testing.assert_array_equal(again.keep, got.keep)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: deduplicate({"text": ["a"]}), TypeError, "deduplicate takes"),
        (lambda: deduplicate(["a", 3]), TypeError, "must be a str or None"),
        (lambda: deduplicate(pa.array([1, 2])), TypeError, "must hold strings"),
        (lambda: deduplicate(pd.DataFrame({"body": ["a"]})), KeyError, "no column 'text'"),
        (
            lambda: deduplicate(["a"], thresold=0.5),
            TypeError,
            "unexpected keyword argument 'thresold'",
        ),
        (lambda: deduplicate(["a"], threshold=1.5), ValueError, "--threshold"),
        (lambda: deduplicate(["a"], id_column="id"), ValueError, "no columns"),
        (
            lambda: deduplicate(pa.table({"text": ["a"]}), keep="field"),
            ValueError,
            "needs keep_column",
        ),
        (
            lambda: deduplicate(
                pa.table({"text": ["a"], "k": ["x"]}), keep="field", keep_column="k"
            ),
            TypeError,
            "must hold numbers",
        ),
        (
            lambda: deduplicate(
                pa.table({"text": ["a"], "i": pa.array([None], pa.string())}), id_column="i"
            ),
            ValueError,
            "null ids",
        ),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_exported_from_the_package():
    assert velmora_dedup.deduplicate is deduplicate

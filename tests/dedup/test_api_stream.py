"""``deduplicate`` on streamed inputs against the list form; the result's views."""

from __future__ import annotations

import json
import random
import subprocess
import sys

import datasets
import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from velmora_dedup import deduplicate
from velmora_dedup.cli import main


def _texts() -> list[str]:
    """Forty base texts and a few near copies of some, shuffled."""
    rng = random.Random(11)
    words = [f"w{i}" for i in range(400)]
    base = [" ".join(rng.choice(words) for _ in range(40)) for _ in range(40)]
    rows = list(base)
    for text in base[:12]:
        copy = text.split()
        for _ in range(rng.randrange(0, 4)):
            copy[rng.randrange(len(copy))] = f"x{rng.randrange(100)}"
        rows.append(" ".join(copy))
    rng.shuffle(rows)
    return rows


TEXTS = _texts()
N = len(TEXTS)
SETTINGS = {"threshold": 0.7, "bands": 32}


def _frame() -> dict[str, list]:
    return {"text": TEXTS, "doc": [f"d{i}" for i in range(N)], "score": [i % 5 for i in range(N)]}


def _reader() -> pa.RecordBatchReader:
    table = pa.table(_frame())
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=7))


def _iterable_dataset():
    return datasets.Dataset.from_dict(_frame()).to_iterable_dataset(num_shards=3)


STREAMS = {
    "generator of str": lambda: (t for t in TEXTS),
    "map object": lambda: map(str, TEXTS),
    "generator of dicts": lambda: ({"text": t, "doc": f"d{i}"} for i, t in enumerate(TEXTS)),
    "iterable dataset": _iterable_dataset,
    "record batch reader": _reader,
    "polars lazy frame": lambda: pl.LazyFrame(_frame()),
    "duckdb relation": lambda: duckdb.from_arrow(pa.table(_frame())),
}


@pytest.mark.parametrize("name", sorted(STREAMS))
@pytest.mark.parametrize(
    "extra",
    [{}, {"batch_size": 5}, {"confirm": "exact"}, {"cluster": "connected", "batch_size": 3}],
    ids=["default", "small batches", "exact (spooled)", "connected"],
)
def test_every_stream_answers_as_the_list(name, extra):
    want = deduplicate(list(TEXTS), **SETTINGS, **extra)
    got = deduplicate(STREAMS[name](), **SETTINGS, **extra)
    assert (~want.keep).sum() > 0  # the corpus has duplicates to find
    np.testing.assert_array_equal(got.keep, want.keep)
    np.testing.assert_array_equal(got.cluster, want.cluster)
    np.testing.assert_array_equal(got.duplicate_of, want.duplicate_of)
    np.testing.assert_array_equal(got.similarity, want.similarity)
    assert got == want


@pytest.mark.parametrize(
    "make",
    [
        lambda: ({"text": t, "doc": f"d{i}", "score": i % 5} for i, t in enumerate(TEXTS)),
        lambda: [{"text": t, "doc": f"d{i}", "score": i % 5} for i, t in enumerate(TEXTS)],
        _reader,
        lambda: pl.LazyFrame(_frame()),
        lambda: duckdb.from_arrow(pa.table(_frame())),
    ],
    ids=["dicts", "list of dicts", "reader", "lazy frame", "duckdb"],
)
def test_streams_carry_ids_and_keep_values_as_a_table(make):
    settings = dict(SETTINGS, keep="field")
    want = deduplicate(pa.table(_frame()), id_column="doc", keep_column="score", **settings)
    got = deduplicate(make(), id_column="doc", keep_column="score", **settings)
    assert got == want
    assert got.pairs.column("id_a").to_pylist() == want.pairs.column("id_a").to_pylist()


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: ({"body": t} for t in TEXTS), "no field 'text'"),
        (lambda: [{"body": t} for t in TEXTS], r"no field 'text' \(fields: \['body'\]\)"),
        (lambda: [{"text": TEXTS[0]}, "a text"], "every row must be a dict"),
        (lambda: iter([1, 2, 3]), "must be a str"),
        (lambda: pl.LazyFrame({"body": TEXTS}), "no column 'text'"),
        (lambda: duckdb.from_arrow(pa.table({"body": TEXTS})), "no column 'text'"),
        (lambda: 42, "not builtins.int"),
    ],
    ids=[
        "dict field",
        "list of dicts field",
        "list of dicts and str",
        "not text",
        "lazy frame column",
        "duckdb column",
        "not iterable",
    ],
)
def test_streams_refuse_what_they_cannot_read(make, message):
    with pytest.raises((KeyError, TypeError), match=message):
        deduplicate(make(), **SETTINGS)


def _command_keep(tmp_path) -> np.ndarray:
    path = tmp_path / "same.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(TEXTS):
            f.write(json.dumps({"id": str(i), "text": text}) + "\n")
    out = tmp_path / "out"
    argv = [str(path), "--id-field", "id", "--output-dir", str(out), "--quiet", "--bands", "32"]
    assert main([*argv, "--threshold", str(SETTINGS["threshold"])]) == 0
    return pq.read_table(out / "clusters.parquet").column("keep").to_numpy()


REMOVED_INPUTS = {
    "list": (lambda: list(TEXTS), list),
    "pandas": (lambda: pd.DataFrame(_frame()), pd.DataFrame),
    "polars": (lambda: pl.DataFrame(_frame()), pl.DataFrame),
    "dataset": (lambda: datasets.Dataset.from_dict(_frame()), datasets.Dataset),
    "arrow": (lambda: pa.table(_frame()), pa.Table),
    "generator": (lambda: iter(TEXTS), pa.Table),
}


@pytest.mark.parametrize("name", sorted(REMOVED_INPUTS))
def test_removed_rows_stand_beside_their_kept_partner(tmp_path, name):
    make, kind = REMOVED_INPUTS[name]
    result = deduplicate(make(), **SETTINGS)
    keep = _command_keep(tmp_path)
    assert result.duplicate_ratio == pytest.approx(float((~keep).sum()) / N)
    removed = result.removed()
    assert isinstance(removed, kind)
    table = pa.Table.from_pylist(removed) if isinstance(removed, list) else removed
    if isinstance(removed, pd.DataFrame):
        table = pa.Table.from_pandas(removed)
    elif isinstance(removed, pl.DataFrame):
        table = removed.to_arrow()
    elif isinstance(removed, datasets.Dataset):
        table = removed.data.table
    rows = table.column("row").to_pylist()
    assert rows == np.flatnonzero(~keep).tolist()
    kept = table.column("kept_row").to_pylist()
    assert all(keep[k] for k in kept)  # a partner is a kept row
    pairs = {
        (a, b): s
        for a, b, s in zip(
            *(result.pairs.column(c).to_pylist() for c in ("row_a", "row_b", "similarity")),
            strict=True,
        )
    }
    for row, partner, sim in zip(rows, kept, table.column("similarity").to_pylist(), strict=True):
        assert pairs[(min(row, partner), max(row, partner))] == sim
    if name != "generator":
        assert table.column("text").to_pylist() == [TEXTS[r] for r in rows]
        assert table.column("kept_text").to_pylist() == [TEXTS[k] for k in kept]
    else:
        assert "text" not in table.column_names


def test_a_list_of_dicts_gives_back_its_kept_dicts():
    rows = [{"text": t, "doc": f"d{i}"} for i, t in enumerate(TEXTS)]
    got = deduplicate(rows, **SETTINGS)
    want = deduplicate(list(TEXTS), **SETTINGS)
    np.testing.assert_array_equal(got.keep, want.keep)
    assert got.deduplicated() == [r for r, k in zip(rows, want.keep, strict=True) if k]
    removed = got.removed()
    assert isinstance(removed, list) and len(removed) == int((~want.keep).sum())


def test_results_compare_and_show_briefly():
    one = deduplicate(list(TEXTS), **SETTINGS)
    again = deduplicate(iter(TEXTS), **SETTINGS)
    other = deduplicate(list(TEXTS), threshold=0.95, bands=32)
    assert one == again and not (one != again)
    assert (one == other) is bool((one.keep == other.keep).all() and one.pairs.equals(other.pairs))
    assert (one == "a result") is False
    shown = repr(one)
    removed = int((~one.keep).sum())
    assert shown == (
        f"DedupResult(rows={N}, removed={removed}, "
        f"duplicate_ratio={removed / N:.4f}, threshold=0.7)"
    )
    with pytest.raises(TypeError, match="read once"):
        again.deduplicated()


MEMORY = """
import resource, sys
from velmora_dedup import deduplicate
import pyarrow, numpy
rows = int(sys.argv[1])
def stream():
    for i in range(rows):
        yield f"row {i} of a stream, words {i % 997} and {i % 1009}"
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = deduplicate(stream(), threshold=0.8)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(len(result.keep), (after - before) // 1024)
"""


def test_a_million_rows_stream_in_bounded_memory():
    out = subprocess.run(
        [sys.executable, "-c", MEMORY, "1000000"], capture_output=True, text=True, check=True
    )
    rows, grown_mb = map(int, out.stdout.split())
    assert rows == 1_000_000
    # The engine holds a few hundred bytes per document (about 680 MB here);
    # the texts, had they been held, would add their own share on top.
    assert grown_mb < 1200, out.stdout


def _command_retuned(tmp_path, threshold: float, cluster: str) -> pa.Table:
    """The command's retune of its own run over the same texts."""
    path = tmp_path / "same.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(TEXTS):
            f.write(json.dumps({"id": str(i), "text": text}) + "\n")
    run, out = tmp_path / "run", tmp_path / "retuned"
    flags = ["--id-field", "id", "--quiet", "--bands", "32", "--cluster", cluster]
    assert main([str(path), *flags, "--threshold", "0.8", "--output-dir", str(run)]) == 0
    argv = ["retune", str(run), "--threshold", str(threshold), "--output-dir", str(out)]
    assert main([*argv, "--quiet"]) == 0
    return pq.read_table(out / "clusters.parquet")


@pytest.mark.parametrize("threshold", [0.7, 0.8, 0.9])
@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize("stream", [False, True], ids=["list", "generator"])
def test_retune_answers_as_the_command_retune(tmp_path, threshold, cluster, stream):
    data = iter(TEXTS) if stream else list(TEXTS)
    first = deduplicate(data, threshold=0.8, bands=32, cluster=cluster)
    got = first.retune(threshold)
    want = _command_retuned(tmp_path, threshold, cluster)
    np.testing.assert_array_equal(got.keep, want.column("keep").to_numpy())
    np.testing.assert_array_equal(got.cluster, want.column("cluster").to_numpy())
    ids = [str(i) if i >= 0 else None for i in got.duplicate_of.tolist()]
    assert ids == want.column("duplicate_of").to_pylist()
    assert got.summary["threshold"] == threshold
    # a retune's answer is retuned from the same candidates
    assert got.retune(0.8) == first


def test_retune_refuses_under_the_floor_and_without_candidates():
    result = deduplicate(list(TEXTS), **SETTINGS)
    with pytest.raises(ValueError, match="under the floor"):
        result.retune(0.1)
    exact = deduplicate(list(TEXTS), confirm="exact", **SETTINGS)
    with pytest.raises(ValueError, match="kept no candidates"):
        exact.retune(0.8)

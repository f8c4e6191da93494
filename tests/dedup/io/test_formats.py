"""The input formats: every registered format reads back its own deduplicated copy.

Each format writes sample files of the same documents, in its own way and with
records that are no documents among them; the files are read, copied with
every document kept, and the copy read again. Both reads must give the
documents written (texts and ids, in order), and the copy must hold nothing
else when bad records are dropped (reading it under ``strict`` meets no bad
input), and those records again when they are passed through.
"""

import gzip
import json
import os
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.formats import FORMATS, POSITION_COLUMNS, detect_format
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import expand_inputs, read_batches
from velmora_dedup.io.tables import CLUSTER_SCHEMA, DEDUPLICATED
from velmora_dedup.io.writers import write_deduplicated

DOCS = [
    ("d0", "the first document, plain words"),
    ("d1", "ünïcødé text — 文字 and émojis 🙂"),
    ("d2", "two\nlines\r\nand a tab\there"),
    ("d3", ""),
    ("d4", "a document after the empty one"),
    ("d5", "the last document " * 50),
]
OPTIONS = dict(id_field="id", id_column="id", batch_size=2)


def write_text(top: Path) -> int:
    """One file per document, named by its id; a binary file among them is no document."""
    for doc_id, text in DOCS:
        (top / f"{doc_id}.txt").write_bytes(text.encode())
    (top / "d2b.bin").write_bytes(b"\0binary")
    return 1


def write_jsonl(top: Path) -> int:
    """Two files, the second compressed, with blank, broken and textless lines among the documents."""
    lines = [json.dumps({"id": i, "text": t, "other": [1]}, ensure_ascii=False) for i, t in DOCS]
    junk = ["", "{not json", json.dumps({"id": "x", "text": 7})]
    first = [lines[0], junk[0], lines[1], junk[1], lines[2]]
    second = [junk[2], lines[3], lines[4], lines[5]]
    (top / "a.jsonl").write_text("\n".join(first) + "\n", encoding="utf-8")
    with gzip.open(top / "b.jsonl.gz", "wt", encoding="utf-8") as f:
        f.write("\n".join(second))  # no break after the last line
    return 2  # a blank line is no document, but no problem either


def write_parquet(top: Path) -> int:
    """Rows in small row groups, with a null text among them and a column besides text and id."""
    ids = [i for i, _ in DOCS]
    texts: list[str | None] = [t for _, t in DOCS]
    ids.insert(2, "null")
    texts.insert(2, None)
    table = pa.table({"id": ids, "text": texts, "n": list(range(len(ids)))})
    pq.write_table(table, top / "docs.parquet", row_group_size=3)
    return 1


WRITERS = {"text": write_text, "jsonl": write_jsonl, "parquet": write_parquet}


def read_all(inputs: list[str], problems: Problems) -> list[tuple[str, str]]:
    options = ReadOptions(**OPTIONS)
    docs = []
    for batch in read_batches(expand_inputs(inputs, options, problems), options, problems):
        texts = batch.texts if isinstance(batch.texts, list) else batch.texts.to_pylist()
        docs.extend(zip(batch.ids.to_pylist(), texts, strict=True))
    return docs


def expected(top: Path, name: str) -> list[tuple[str, str]]:
    # A text file's id is its path; the other formats carry the ids written.
    if name == "text":
        return [(os.path.join(top, f"{i}.txt"), t) for i, t in DOCS]
    return DOCS


def test_every_format_has_a_sample_writer():
    assert set(WRITERS) == set(FORMATS)


@pytest.mark.parametrize("drop_bad", [True, False], ids=["bad dropped", "bad passed through"])
@pytest.mark.parametrize("by_position", [True, False], ids=["by position", "parsed again"])
@pytest.mark.parametrize("name", list(FORMATS))
def test_every_format_reads_back_its_copy_of_all_documents(tmp_path, name, by_position, drop_bad):
    top = tmp_path / "corpus"
    top.mkdir()
    bad = WRITERS[name](top)
    problems = Problems()
    options = ReadOptions(**OPTIONS)
    sources = expand_inputs([str(top)], options, problems)
    assert {s.kind for s in sources} == {name}
    docs, positions = [], []
    for batch in read_batches(sources, options, problems):
        texts = batch.texts if isinstance(batch.texts, list) else batch.texts.to_pylist()
        docs.extend(zip(batch.ids.to_pylist(), texts, strict=True))
        positions.extend(batch.position.tolist())
    assert docs == expected(top, name)
    assert problems.total == bad

    out = tmp_path / "out"
    keep = np.ones(len(docs), dtype=bool)
    pos = np.array(positions, dtype=np.int64) if by_position else None
    written = write_deduplicated(str(out), sources, keep, options, positions=pos, drop_bad=drop_bad)
    assert written.documents == len(DOCS)
    assert (written.dropped_bad, written.passed_through) == ((bad, 0) if drop_bad else (0, bad))

    copy = out / DEDUPLICATED / "corpus"
    # Dropped, the copy holds nothing but the documents; passed through, the same
    # bad records again besides them.
    again_problems = Problems(strict=drop_bad)
    again = read_all([str(copy)], again_problems)
    assert again == expected(copy, name)
    assert again_problems.total == (0 if drop_bad else bad)
    # the copy keeps each source's format: the same names, so the same kinds
    copied = sorted(p.name for p in copy.iterdir())
    held = [s for s in sources if s.num_docs or not drop_bad]
    assert copied == sorted(s.path.rsplit(os.sep, 1)[1] for s in held)


@pytest.mark.parametrize("name", list(FORMATS))
def test_every_format_keeps_only_the_kept_documents(tmp_path, name):
    top = tmp_path / "corpus"
    top.mkdir()
    WRITERS[name](top)
    options = ReadOptions(**OPTIONS)
    problems = Problems(silent=True)
    sources = expand_inputs([str(top)], options, problems)
    count = sum(len(b) for b in read_batches(sources, options, problems))
    keep = np.arange(count) % 2 == 0
    write_deduplicated(str(tmp_path / "out"), sources, keep, options, drop_bad=True)
    again = read_all([str(tmp_path / "out" / DEDUPLICATED / "corpus")], Problems(strict=True))
    want = expected(tmp_path / "out" / DEDUPLICATED / "corpus", name)
    assert again == want[::2]


def test_position_columns_are_columns_of_the_cluster_table():
    named = [f.position_column for f in FORMATS.values() if f.position_column is not None]
    assert sorted(named) == sorted(POSITION_COLUMNS)
    # the cluster table holds them in this order, right after id and source
    assert CLUSTER_SCHEMA.names[2:4] == list(POSITION_COLUMNS)


@pytest.mark.parametrize(
    "path, forced, kind",
    [
        ("a.txt", "auto", "text"),
        ("README", "auto", "text"),
        ("dir.jsonl/a.md", "auto", "text"),
        ("a.parquet.gz", "auto", "text"),
        ("A.JSONL", "auto", "jsonl"),
        ("a.ndjson.gz", "auto", "jsonl"),
        ("a.json", "auto", "jsonl"),
        ("a.pq", "auto", "parquet"),
        ("A.Parquet", "auto", "parquet"),
        ("a.parquet", "jsonl", "jsonl"),
        ("a.txt", "parquet", "parquet"),
    ],
)
def test_format_by_name(path, forced, kind):
    assert detect_format(path, forced) == kind

"""Records no pass could judge go through its copy unchanged, in their place.

Each case is one kind of bad record (a line that is not JSON, no text, a null,
number or list text, a record over ``--max-document-bytes``, bytes that are
not UTF-8) in one input format, run through one pass that writes a copy of
the corpus: the deduplication (``--write-deduplicated``), ``lines`` and
``decontaminate --write-clean``. The corpus is built so that each pass's
decisions are known without running it (exact copies are removed, a shared
header line is boilerplate, a planted reference passage contaminates), and
the expected copy is put together from the input records and those
decisions: every bad record as it was, where it was, or none of them under
``--drop-bad``, with the summary counting them either way.
"""

from __future__ import annotations

import gzip
import json
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from velmora_dedup import cli

LIMIT = 1000  # --max-document-bytes of every run
HEADER = "shared notice seen on every page"
REFERENCE = " ".join(f"ref{i}" for i in range(15))


def _words(seed: int, n: int = 30) -> str:
    rng = np.random.default_rng(seed)
    return " ".join(f"w{k}" for k in rng.integers(0, 1_000_000, n))


# The documents, in input order: two exact copies (2 of 0, 5 of 1), a header line
# in all but one, the reference passage in 1 and 5.
TEXTS = [
    f"{HEADER}\n{_words(0)}",
    f"{HEADER}\n{_words(1)} {REFERENCE}",
    f"{HEADER}\n{_words(0)}",
    f"{HEADER}\n{_words(3)}",
    _words(4),
    f"{HEADER}\n{_words(1)} {REFERENCE}",
]


def dedup_decisions(texts: list[str]) -> list[str | None]:
    """The first copy of each text is kept (None: removed)."""
    seen: set[str] = set()
    out: list[str | None] = []
    for text in texts:
        out.append(None if text in seen else text)
        seen.add(text)
    return out


def lines_decisions(texts: list[str]) -> list[str | None]:
    """The header is in five documents, over --min-docs 3: its line goes."""
    return [t.replace(HEADER + "\n", "") for t in texts]


def decontaminate_decisions(texts: list[str]) -> list[str | None]:
    return [None if REFERENCE in t else t for t in texts]


DECISIONS = {
    "dedup": dedup_decisions,
    "lines": lines_decisions,
    "decontaminate": decontaminate_decisions,
}
SUBDIR = {"dedup": "deduplicated", "lines": "deduplicated", "decontaminate": "clean"}


def run_pass(name: str, inputs: list[Path], out: Path, drop_bad: bool, tmp_path: Path) -> dict:
    common = ["--max-document-bytes", str(LIMIT), "--quiet", "--output-dir", str(out)]
    common += ["--drop-bad"] if drop_bad else []
    paths = [str(p) for p in inputs]
    if name == "dedup":
        argv = [*paths, "--write-deduplicated", *common]
    elif name == "lines":
        argv = ["lines", *paths, "--min-docs", "3", *common]
    else:
        reference = tmp_path / "reference.jsonl"
        reference.write_text(json.dumps({"text": REFERENCE}) + "\n")
        argv = ["decontaminate", *paths, "--reference", str(reference), "--ngram", "5"]
        argv += ["--write-clean", *common]
    assert cli.main(argv) == 0
    return json.loads((out / "summary.json").read_text())


# ---- JSON Lines ---------------------------------------------------------------------------

# Each bad record kind as a line; the numbers, escapes and spacing are there to
# be kept as written.
JSONL_BAD = {
    "not JSON": [b"{not json at all, 1e400}\n"],
    "no text field": [b'{"id": "x",  "body": "words here", "n": 1e400}\n'],
    "null text": [b'{"text": null, "n": 12345678901234567890123.5}\n'],
    "number text": [b'{"text": 12345678901234567890123.5}\n', b'{"text":-0.0 }\n'],
    "list text": [b'{"text": ["a", "b"],"n":1}\n'],
    "too long": [b'{"text": "' + b"long words " * 120 + b'"}\n'],
    "invalid UTF-8": [b'{"text": "caf\xe9 au lait"}\n', b'{"text": "\xff\xfe"}\n'],
}


def jsonl_document(k: int, text: str) -> tuple[bytes, bytes]:
    """The record of document ``k`` as (before its text value, after it)."""
    return f'{{"id": "d{k}", "text": '.encode(), f', "n": 1e400, "k": {k}}}\n'.encode()


@dataclass
class Line:
    raw: bytes  # as written
    doc: int | None = None  # number of the document it is, None for a bad record
    prefix: bytes = b""
    suffix: bytes = b""


def jsonl_inputs(tmp_path: Path, bad: list[bytes], gz: bool) -> tuple[list[Path], list[list[Line]]]:
    """A file of the documents with the ``bad`` records first, among and after them,
    and a second file of nothing but those bad records."""
    main: list[Line] = [Line(b) for b in bad]
    for k, text in enumerate(TEXTS):
        prefix, suffix = jsonl_document(k, text)
        main.append(Line(prefix + json.dumps(text).encode() + suffix, k, prefix, suffix))
        if k == 2:
            main += [Line(b) for b in bad]
    main += [Line(b) for b in reversed(bad)]
    only_bad = [Line(b) for b in bad]
    suffix = ".jsonl.gz" if gz else ".jsonl"
    paths = []
    for name, lines in (("main", main), ("only-bad", only_bad)):
        data = b"".join(line.raw for line in lines)
        path = tmp_path / "in" / (name + suffix)
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(gzip.compress(data) if gz else data)
        paths.append(path)
    return paths, [main, only_bad]


def read_copy(path: Path) -> bytes:
    data = path.read_bytes()
    return gzip.decompress(data) if path.name.endswith(".gz") else data


def check_jsonl_copies(
    inputs: list[Path], files: list[list[Line]], copy: Path, decided: list, drop_bad: bool
) -> int:
    """Each input's copy under ``copy`` against the one put together from its lines
    and the decisions; returns the bad records met."""
    bad_count = 0
    for path, lines in zip(inputs, files, strict=True):
        expected: list[Line | tuple[Line, str]] = []
        for line in lines:
            if line.doc is None:
                bad_count += 1
                if not drop_bad:
                    expected.append(line)
            elif decided[line.doc] is not None:
                expected.append((line, decided[line.doc]))
        target = copy / path.name
        if not expected and all(line.doc is None for line in lines):
            assert not target.exists()  # nothing to copy: no file
            continue
        got = read_copy(target).splitlines(keepends=True)
        assert len(got) == len(expected)
        for out, want in zip(got, expected, strict=True):
            if isinstance(want, Line):
                assert out == want.raw  # a bad record as it was
                continue
            line, text = want
            if text == TEXTS[line.doc]:
                assert out == line.raw  # a document whose text stays, byte for byte
            else:
                # only the text value changed
                assert out.startswith(line.prefix) and out.endswith(line.suffix)
                assert json.loads(out[len(line.prefix) : len(out) - len(line.suffix)]) == text
    return bad_count


@pytest.mark.parametrize("drop_bad", [False, True], ids=["passed through", "dropped"])
@pytest.mark.parametrize("pass_name", list(DECISIONS))
@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gz"])
@pytest.mark.parametrize("kind", list(JSONL_BAD))
def test_jsonl_bad_records_pass_through(tmp_path, kind, gz, pass_name, drop_bad):
    inputs, files = jsonl_inputs(tmp_path, JSONL_BAD[kind], gz)
    summary = run_pass(pass_name, inputs, tmp_path / "out", drop_bad, tmp_path)
    copy = tmp_path / "out" / SUBDIR[pass_name]
    bad_count = check_jsonl_copies(inputs, files, copy, DECISIONS[pass_name](TEXTS), drop_bad)
    passed = (summary["records_passed_through"], summary["records_dropped_bad"])
    assert passed == ((0, bad_count) if drop_bad else (bad_count, 0))


def test_dask_engine_passes_bad_records_through(tmp_path):
    pytest.importorskip("dask.dataframe")
    distributed = pytest.importorskip("distributed")
    from velmora_dedup.config.engines import DaskOptions
    from velmora_dedup.config.read import ReadOptions
    from velmora_dedup.config.run import RunOptions
    from velmora_dedup.engines import dask as dask_engine

    # every kind of bad record in one file, and a file of nothing else
    every = [raw for lines in JSONL_BAD.values() for raw in lines]
    inputs, files = jsonl_inputs(tmp_path, every, gz=False)
    with (
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        options = RunOptions(
            inputs=[str(p) for p in inputs],
            read=ReadOptions(max_document_bytes=LIMIT),
            output_dir=str(tmp_path / "out"),
            write_deduplicated=True,
            progress=False,
            dask=DaskOptions(files_per_partition=1),  # a partition per file
        )
        summary = dask_engine.run(options, client).summary
    copy = tmp_path / "out" / "deduplicated"
    bad_count = check_jsonl_copies(inputs, files, copy, dedup_decisions(TEXTS), False)
    assert bad_count == 4 * len(every)  # three times in one file, once in the other
    assert (summary["records_passed_through"], summary["records_dropped_bad"]) == (bad_count, 0)


# ---- Parquet ------------------------------------------------------------------------------


def _text_rows(values: list[bytes | None]) -> pa.Array:
    """A string column holding these bytes as they are (not all UTF-8)."""
    return pa.array(values, pa.binary()).view(pa.string())


# Rows of a document file (the kind's bad values among the documents), or a file
# whose text column holds no strings at all, every row of it a bad record.
PARQUET_ROW_BAD = {
    "null text": [None],
    "too long": [b"long words " * 120],
    "invalid UTF-8": [b"caf\xe9 au lait", b"\xff\xfe"],
}
PARQUET_FILE_BAD = {
    "no text field": pa.table({"id": ["x", "y"], "body": ["words here", "more"]}),
    "number text": pa.table({"id": ["x", "y"], "text": [1, 2]}),
    "list text": pa.table({"id": ["x", "y"], "text": [["a", "b"], []]}),
}


def _rows(path: Path) -> list[tuple]:
    """A Parquet file's rows with the text as bytes (None for null)."""
    table = pq.read_table(path)
    columns = []
    for name in table.column_names:
        column = table.column(name).combine_chunks()
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            column = column.view(
                pa.large_binary() if pa.types.is_large_string(column.type) else pa.binary()
            )
        columns.append(column.to_pylist())
    return list(zip(*columns, strict=True))


def parquet_inputs(tmp_path: Path, kind: str) -> tuple[list[Path], list[list[tuple]]]:
    """The document file (rows of ``(id, text bytes, n)``, ``doc`` number or None) and a
    file of bad rows only, with the rows each holds."""
    folder = tmp_path / "in"
    folder.mkdir()
    ids, values, docs = [], [], []
    bad = PARQUET_ROW_BAD.get(kind, [])
    for k, text in enumerate(TEXTS):
        if k in (0, 3):
            ids += [f"bad{k}-{j}" for j in range(len(bad))]
            values += bad
            docs += [None] * len(bad)
        ids.append(f"d{k}")
        values.append(text.encode())
        docs.append(k)
    ids += [f"bad-last-{j}" for j in range(len(bad))]
    values += bad
    docs += [None] * len(bad)
    main = pa.table({"id": ids, "text": _text_rows(values), "n": list(range(len(ids)))})
    pq.write_table(main, folder / "main.parquet", row_group_size=4)
    if kind in PARQUET_FILE_BAD:
        other = PARQUET_FILE_BAD[kind]
    else:
        other = pa.table({"id": ["only"] * len(bad), "text": _text_rows(bad)})
    pq.write_table(other, folder / "only-bad.parquet")
    paths = [folder / "main.parquet", folder / "only-bad.parquet"]
    return paths, [docs, [None] * other.num_rows]


@pytest.mark.parametrize("drop_bad", [False, True], ids=["passed through", "dropped"])
@pytest.mark.parametrize("pass_name", list(DECISIONS))
@pytest.mark.parametrize("kind", [*PARQUET_ROW_BAD, *PARQUET_FILE_BAD])
def test_parquet_bad_rows_pass_through(tmp_path, kind, pass_name, drop_bad):
    inputs, docs_of = parquet_inputs(tmp_path, kind)
    originals = [_rows(p) for p in inputs]
    summary = run_pass(pass_name, inputs, tmp_path / "out", drop_bad, tmp_path)
    decided = DECISIONS[pass_name](TEXTS)
    bad_count = 0
    for path, rows, docs in zip(inputs, originals, docs_of, strict=True):
        expected = []
        for row, doc in zip(rows, docs, strict=True):
            if doc is None:
                bad_count += 1
                if not drop_bad:
                    expected.append(row)
            elif decided[doc] is not None:
                text_at = pq.read_schema(path).names.index("text")
                new = list(row)
                new[text_at] = decided[doc].encode()
                expected.append(tuple(new))
        target = tmp_path / "out" / SUBDIR[pass_name] / path.name
        if not expected and all(d is None for d in docs):
            assert not target.exists()
            continue
        assert _rows(target) == expected
        # the same columns, of the same types (text as plain strings)
        assert pq.read_schema(target).names == pq.read_schema(path).names
    passed = (summary["records_passed_through"], summary["records_dropped_bad"])
    assert passed == ((0, bad_count) if drop_bad else (bad_count, 0))


# ---- text files -----------------------------------------------------------------------------

TEXT_BAD = {
    "binary": b"\x00\x01 binary bytes",
    "invalid UTF-8": b"caf\xe9 au lait",
    "too long": b"long words " * 120,
}


@pytest.mark.parametrize("drop_bad", [False, True], ids=["passed through", "dropped"])
@pytest.mark.parametrize("pass_name", list(DECISIONS))
@pytest.mark.parametrize("kind", list(TEXT_BAD))
def test_text_files_that_are_no_documents_pass_through(tmp_path, kind, pass_name, drop_bad):
    folder = tmp_path / "docs"
    folder.mkdir()
    for k, text in enumerate(TEXTS):
        (folder / f"d{k}.txt").write_text(text)
    (folder / "d2-bad.txt").write_bytes(TEXT_BAD[kind])  # read in name order, before d2.txt
    summary = run_pass(pass_name, [folder], tmp_path / "out", drop_bad, tmp_path)
    decided = DECISIONS[pass_name](TEXTS)
    expected = {f"d{k}.txt": t.encode() for k, t in enumerate(decided) if t is not None}
    if not drop_bad:
        expected["d2-bad.txt"] = TEXT_BAD[kind]
    copy = tmp_path / "out" / SUBDIR[pass_name] / "docs"
    assert {p.name: p.read_bytes() for p in copy.iterdir()} == expected
    passed = (summary["records_passed_through"], summary["records_dropped_bad"])
    assert passed == ((0, 1) if drop_bad else (1, 0))


# ---- what stays a warning -----------------------------------------------------------------


@pytest.mark.parametrize("pass_name", list(DECISIONS))
def test_a_file_that_cannot_be_read_gets_no_copy(tmp_path, pass_name):
    folder = tmp_path / "in"
    folder.mkdir()
    good = folder / "good.jsonl"
    good.write_text("".join(json.dumps({"text": t}) + "\n" for t in TEXTS))
    broken = folder / "broken.parquet"
    broken.write_bytes(b"PAR1 this is no Parquet file PAR1")
    damaged = folder / "damaged.jsonl.gz"
    damaged.write_bytes(b"not gzip at all\n")
    summary = run_pass(pass_name, [good, broken, damaged], tmp_path / "out", False, tmp_path)
    copy = tmp_path / "out" / SUBDIR[pass_name]
    assert sorted(p.name for p in copy.iterdir()) == ["good.jsonl"]
    assert summary["records_passed_through"] == 0
    assert summary["bad_input_kinds" if pass_name != "dedup" else "bad_input_by_kind"] == {
        "unreadable file": 2
    }


@pytest.mark.parametrize(
    ("flags", "said"),
    [([], "passed through to the copy"), (["--drop-bad"], "left out of the copy (--drop-bad)")],
)
def test_the_command_says_what_became_of_the_bad_records(tmp_path, capsys, flags, said):
    inputs, _ = jsonl_inputs(tmp_path, JSONL_BAD["null text"] + JSONL_BAD["not JSON"], False)
    argv = [*map(str, inputs), "--write-deduplicated", "--output-dir", str(tmp_path / "out")]
    assert cli.main([*argv, *flags]) == 0
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    count = summary["records_dropped_bad" if flags else "records_passed_through"]
    assert count > 0
    assert f"{count} records no document was made of {said}" in capsys.readouterr().out


@pytest.mark.parametrize(
    "argv",
    [
        ["IN", "--drop-bad", "--output-dir", "OUT"],
        ["decontaminate", "IN", "--reference", "IN", "--drop-bad", "--output-dir", "OUT"],
    ],
    ids=["dedup without --write-deduplicated", "decontaminate without --write-clean"],
)
def test_drop_bad_without_a_copy_is_a_usage_error(tmp_path, argv, capsys):
    path = tmp_path / "in.jsonl"
    path.write_text(json.dumps({"text": "a b c"}) + "\n")
    argv = [str(path) if a == "IN" else str(tmp_path / "o") if a == "OUT" else a for a in argv]
    with pytest.raises(SystemExit) as stop:
        cli.main(argv)
    assert stop.value.code == 2
    assert "--drop-bad needs" in capsys.readouterr().err


@pytest.mark.parametrize("drop_bad", [False, True], ids=["passed through", "dropped"])
def test_retune_copy_passes_bad_records_through(tmp_path, drop_bad):
    every = [raw for lines in JSONL_BAD.values() for raw in lines]
    inputs, files = jsonl_inputs(tmp_path, every, gz=False)
    run = tmp_path / "run"
    argv = [*map(str, inputs), "--max-document-bytes", str(LIMIT), "--quiet"]
    assert cli.main([*argv, "--output-dir", str(run)]) == 0
    again = tmp_path / "again"
    argv = ["retune", str(run), "--threshold", "0.9", "--output-dir", str(again)]
    argv += ["--write-deduplicated", "--quiet", *(["--drop-bad"] if drop_bad else [])]
    assert cli.main(argv) == 0
    # exact copies go at any threshold
    copy = again / "deduplicated"
    bad_count = check_jsonl_copies(inputs, files, copy, dedup_decisions(TEXTS), drop_bad)
    summary = json.loads((again / "summary.json").read_text())
    passed = (summary["records_passed_through"], summary["records_dropped_bad"])
    assert passed == ((0, bad_count) if drop_bad else (bad_count, 0))


def test_a_long_line_cut_by_a_damaged_stream_is_not_passed_through(tmp_path):
    """Of a bad record that a broken gzip stream ends inside, no half is copied."""
    first = json.dumps({"text": TEXTS[0]}).encode() + b"\n"
    long_line = json.dumps({"text": _words(9, 40_000)}).encode() + b"\n"  # over LIMIT
    data = gzip.compress(first + long_line)
    path = tmp_path / "cut.jsonl.gz"
    path.write_bytes(data[: len(data) // 2])
    summary = run_pass("dedup", [path], tmp_path / "out", False, tmp_path)
    assert summary["bad_input_by_kind"] == {"document too large": 1, "unreadable file": 1}
    assert read_copy(tmp_path / "out" / "deduplicated" / path.name) == first
    assert summary["records_passed_through"] == 0
    # no temporary file is left beside the copy
    assert [p.name for p in (tmp_path / "out" / "deduplicated").iterdir()] == [path.name]

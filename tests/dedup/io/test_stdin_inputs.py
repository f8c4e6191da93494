"""Standard input (``-`` or ``/dev/stdin``) as an input of dedup, lines and decontaminate.

A run that reads one of its inputs from standard input gives what the run over
the same file by its path gives: the same tables (the source named ``-``
instead of the file's path) and the same deduplicated copy (named ``stdin``
with the format's ending). A compressed stream is told by its magic bytes.
Where standard input cannot be read (no --format, given twice, the Dask engine,
a decontaminate reference) the command says so with exit code 2, and a retune
that would have to read the stream again refuses with exit code 1.
"""

from __future__ import annotations

import gzip
import io
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import pyarrow.parquet as pq
import pytest
import zstandard

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup.io import base

BASE = ["--threshold", str(corpus.THRESHOLD), "--min-words", "10", "--quiet"]
# The name standard input's documents and tables go by, however it is given.
STDIN = "-"
TEXT_NAMES = ["A", "C", "D", "E", "F", "G"]  # the tree; "B" is the file given on its own


def feed(monkeypatch, data: bytes) -> None:
    """Makes ``data`` the process's standard input."""
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))


def write_inputs(top: Path, fmt: str) -> tuple[list[str], Path]:
    """``(other inputs, the file to give by path or as standard input)``. JSON Lines: the
    whole corpus in one file. Text: a tree of text files beside one more text file
    (the partner of one of them), so that a cluster joins standard input and a file."""
    top.mkdir()
    if fmt == "jsonl":
        return [], corpus.write_jsonl(top / "corpus.jsonl", corpus.NAMES)
    tree = corpus.write_tree(top / "tree", TEXT_NAMES)
    single = top / "b.txt"
    single.write_text(corpus.texts()["B"])
    return [str(tree)], single


def tables(out: Path, names: list[str], renamed: str | None) -> dict[str, list[dict]]:
    """The output tables of a run, with the path ``renamed`` spelt as standard input's
    name (in ids, sources and the copy's file names)."""

    def spelt(value):
        if isinstance(value, str) and renamed is not None:
            return value.replace(renamed, STDIN)
        return value

    found = {}
    for name in names:
        rows = pq.read_table(out / name).to_pylist()
        found[name] = [{k: spelt(v) for k, v in row.items()} for row in rows]
    return found


def copies(root: Path, renamed: str | None) -> dict[str, bytes]:
    """The files of a deduplicated copy by name (the file given on its own as ``stdin``
    with its ending), each decompressed."""
    found = {}
    for path in sorted(p for p in root.rglob("*") if p.is_file()):
        data = path.read_bytes()
        if path.name.endswith(".gz"):
            data = gzip.decompress(data)
        name = str(path.relative_to(root)).removesuffix(".gz")
        if renamed is not None and name == renamed:
            name = "stdin" + Path(renamed).suffix
        found[name] = data
    return found


# pass -> (arguments before the inputs, arguments after, tables compared, copy directory)
PASSES = {
    "dedup": (
        [],
        [*BASE, "--id-field", "id", "--write-deduplicated"],
        ["clusters.parquet", "pairs.parquet"],
        "deduplicated",
    ),
    "lines": (["lines"], ["--min-docs", "2", "--quiet"], ["lines.parquet"], "deduplicated"),
    "decontaminate": (
        ["decontaminate"],
        # positions for ids, so that the table names the stream
        ["--quiet", "--write-clean", "--min-overlap", "0.5", "--id-field", ""],
        ["contamination.parquet"],
        "clean",
    ),
}


def run(kind: str, inputs: list[str], out: Path, fmt: str, reference: Path) -> int:
    before, after, _, _ = PASSES[kind]
    extra = ["--reference", str(reference)] if kind == "decontaminate" else []
    return cli.main([*before, *inputs, "--format", fmt, *extra, *after, "--output-dir", str(out)])


@pytest.mark.parametrize("spelling", ["-", "/dev/stdin"])
@pytest.mark.parametrize("fmt", ["jsonl", "text"])
@pytest.mark.parametrize("kind", list(PASSES))
def test_standard_input_gives_the_answer_of_the_same_file_by_path(
    tmp_path, monkeypatch, kind, fmt, spelling
):
    others, single = write_inputs(tmp_path / "in", fmt)
    reference = corpus.write_jsonl(tmp_path / "ref.jsonl", ["B", "F"])
    by_path = run(kind, [*others, str(single)], tmp_path / "by-path", fmt, reference)
    feed(monkeypatch, single.read_bytes())
    streamed = run(kind, [*others, spelling], tmp_path / "streamed", fmt, reference)
    assert by_path == streamed == 0
    _, _, names, copy_dir = PASSES[kind]
    # the file by path as standard input names it: its path in ids and sources
    path_tables = tables(tmp_path / "by-path", names, str(single))
    assert tables(tmp_path / "streamed", names, None) == path_tables
    values = [v for rows in path_tables.values() for row in rows for v in row.values()]
    # (the lines table holds texts and counts only: its copy names the stream)
    assert kind == "lines" or any(
        isinstance(v, str) and (v == STDIN or v.startswith(STDIN + ":")) for v in values
    )
    path_copy = copies(tmp_path / "by-path" / copy_dir, single.name)
    stream_copy = copies(tmp_path / "streamed" / copy_dir, None)
    assert stream_copy == path_copy
    assert path_copy, "the comparison must have files to compare"
    summaries = [
        json.loads((tmp_path / d / "summary.json").read_text()) for d in ("by-path", "streamed")
    ]
    assert summaries[0]["documents"] == summaries[1]["documents"] > 0
    if kind == "dedup":
        assert summaries[1]["inputs"] == [*others, spelling]
        # what the run read is recorded by the stream's name, not its spool's path
        recorded = [entry["path"] for entry in summaries[1]["input_files"]]
        assert (
            recorded[-1] == STDIN
            and recorded[:-1] == [entry["path"] for entry in summaries[0]["input_files"]][:-1]
        )


@pytest.mark.parametrize(
    ("ending", "pack"),
    [
        (".gz", lambda d: gzip.compress(d, mtime=0)),
        (".zst", zstandard.ZstdCompressor().compress),
    ],
)
def test_a_compressed_stream_is_read_by_its_magic_bytes(tmp_path, monkeypatch, ending, pack):
    plain = corpus.write_jsonl(tmp_path / "corpus.jsonl", corpus.NAMES)
    assert run("dedup", [str(plain)], tmp_path / "plain", "jsonl", plain) == 0
    feed(monkeypatch, pack(plain.read_bytes()))
    assert run("dedup", ["-"], tmp_path / "packed", "jsonl", plain) == 0
    names = ["clusters.parquet", "pairs.parquet"]
    assert tables(tmp_path / "packed", names, None) == tables(tmp_path / "plain", names, str(plain))
    # the copy stays compressed as the stream was, under the name its magic gave
    copy = tmp_path / "packed" / "deduplicated" / f"stdin.jsonl{ending}"
    assert copy.is_file()
    if ending == ".zst":
        reader = zstandard.ZstdDecompressor().stream_reader(copy.read_bytes())
        kept = reader.read()
    else:
        kept = gzip.decompress(copy.read_bytes())
    assert kept == (tmp_path / "plain" / "deduplicated" / "corpus.jsonl").read_bytes()


def test_a_pipe_is_read_as_the_file_is(tmp_path):
    """Through a real pipe, in a process of its own: what ``cat corpus.jsonl |`` gives."""
    plain = corpus.write_jsonl(tmp_path / "corpus.jsonl", corpus.NAMES)
    command = [sys.executable, "-m", "velmora_dedup", *BASE, "--id-field", "id"]
    done = subprocess.run(
        [*command, "-", "--format", "jsonl", "--output-dir", str(tmp_path / "piped")],
        input=plain.read_bytes(),
        capture_output=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert (
        cli.main([str(plain), *BASE, "--id-field", "id", "--output-dir", str(tmp_path / "file")])
        == 0
    )
    names = ["clusters.parquet"]
    assert tables(tmp_path / "piped", names, None) == tables(tmp_path / "file", names, str(plain))


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["-"], "standard input (-) has no file name to tell its format by: say --format"),
        (["/dev/stdin"], "standard input (/dev/stdin) has no file name"),
        (
            ["-", "/dev/stdin", "--format", "jsonl"],
            "standard input (- and /dev/stdin) can be read only once",
        ),
        (["-", "-", "--format", "text"], "standard input (- and -) can be read only once"),
        (
            ["-", "--format", "jsonl", "--engine", "dask"],
            "--engine dask cannot read standard input (-)",
        ),
        (["lines", "-", "--min-docs", "2"], "standard input (-) has no file name"),
        (["decontaminate", "-", "--reference", "{ref}"], "standard input (-) has no file name"),
        (
            ["decontaminate", "{ref}", "--reference", "-"],
            "--reference cannot be standard input (-)",
        ),
    ],
)
def test_standard_input_where_it_cannot_be_read_is_a_usage_error(tmp_path, capsys, argv, message):
    if "dask" in argv:
        pytest.importorskip("distributed")
    reference = corpus.write_jsonl(tmp_path / "ref.jsonl", ["B"])
    argv = [a.replace("{ref}", str(reference)) for a in argv]
    with pytest.raises(SystemExit) as stop:
        cli.main([*argv, "--output-dir", str(tmp_path / "out")])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_retune_refuses_to_copy_a_run_that_read_standard_input(tmp_path, monkeypatch, capsys):
    plain = corpus.write_jsonl(tmp_path / "corpus.jsonl", corpus.NAMES)
    feed(monkeypatch, plain.read_bytes())
    assert run("dedup", ["-"], tmp_path / "run", "jsonl", plain) == 0
    capsys.readouterr()
    retune = ["retune", str(tmp_path / "run"), "--threshold", "0.9"]
    # deciding again needs only the saved candidates ...
    assert cli.main([*retune, "--output-dir", str(tmp_path / "again")]) == 0
    capsys.readouterr()
    # ... but a copy would need the stream again
    copy = [*retune, "--output-dir", str(tmp_path / "copy"), "--write-deduplicated"]
    assert cli.main(copy) == 1
    err = capsys.readouterr().err
    assert "the run read standard input (-), which cannot be read again" in err
    assert not (tmp_path / "copy" / "deduplicated").exists()


@pytest.mark.parametrize("kind", ["dedup", "lines", "decontaminate"])
def test_the_spool_goes_with_the_run(tmp_path, monkeypatch, kind):
    """Nothing of the stream stays behind: not the spool (dedup's is in --work-dir),
    not its name for a file of the same path later."""
    plain = corpus.write_jsonl(tmp_path / "corpus.jsonl", corpus.NAMES)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(work))
    feed(monkeypatch, plain.read_bytes())
    assert run(kind, ["-"], tmp_path / "out", "jsonl", plain) == 0
    assert list(work.iterdir()) == []
    assert base._NAMES == {}


def test_a_closed_standard_input_is_a_failed_run(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(sys, "stdin", None)
    plain = corpus.write_jsonl(tmp_path / "corpus.jsonl", corpus.NAMES)
    assert run("dedup", ["-"], tmp_path / "out", "jsonl", plain) == 1
    assert "standard input (-) is closed" in capsys.readouterr().err

"""Hostile input files: each is warned about, counted and skipped, and the rest deduplicated.

Every case writes the small corpus of ``corpus_fixtures`` (with its known
clusters) next to, or inside, one hostile input, and runs ``velmora-dedup``
in a child process, so that a crash or a hang fails its own case. The run
must end with exit code 0, name the file (and line or row) in a warning,
count the problem by kind, cluster the corpus as planned and write the
deduplicated copy. Under ``--strict`` (run in this process, after the child
runs have shown that nothing crashes) it must stop at the problem with exit
code 1 and a one-line message instead.

Memory bounds are checked apart, with tracemalloc on the readers themselves.
"""

from __future__ import annotations

import gzip
import json
import os
import subprocess
import sys
import tracemalloc
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io import jsonl_copy, writers
from velmora_dedup.io.base import Source
from velmora_dedup.io.jsonl_lines import jsonl_records, read_lines
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import expand_inputs, read_batches

BASE = ["--threshold", str(corpus.THRESHOLD), "--min-words", "10", "--quiet"]
FIELDS = ["--id-field", "id", "--column", "body", "--id-column", "doc"]
LIMIT = 20_000  # --max-document-bytes of the size cases; every corpus document is smaller


@dataclass
class Case:
    inputs: list[Path]
    kinds: dict[str, int]  # bad input counted by kind
    warning: str  # a part of the warning (after "velmora-dedup: warning: ")
    args: list[str] = field(default_factory=list)
    extra_ids: list[str] = field(default_factory=list)  # documents beside the corpus
    source: str = ""  # the end of a value the clusters' source column must hold


def good(tmp: Path) -> Path:
    return corpus.write_jsonl(tmp / "good.jsonl", corpus.NAMES)


def corpus_table(**columns) -> pa.Table:
    t = corpus.texts()
    return pa.table(
        {"doc": pa.array(corpus.NAMES), "body": pa.array([t[n] for n in corpus.NAMES])} | columns
    )


def jsonl_with(tmp: Path, name: str, lines: dict[int, str]) -> Path:
    return corpus.write_jsonl(tmp / name, corpus.NAMES, lines)


def null_after_a_full_block(tmp: Path) -> Case:
    # One document fills the first 8 MiB read exactly, so the null line opens the second block.
    prefix = b'{"id": "pad", "text": "'
    body = (b"pad " * (2 << 20))[: (8 << 20) - len(prefix) - 3]
    rest = jsonl_with(tmp, "rest.jsonl", {0: "null"})
    path = tmp / "block.jsonl"
    path.write_bytes(prefix + body + b'"}\n' + rest.read_bytes())
    rest.unlink()
    return Case([path], {"bad record": 1}, "block.jsonl:2: not a JSON object", extra_ids=["pad"])


def fifo(name: str):
    def make(tmp: Path) -> Case:
        os.mkfifo(tmp / name)
        return Case([good(tmp), tmp / name], {"unreadable file": 1}, f"{name}: not a regular file")

    return make


def dev_zero(name: str):
    def make(tmp: Path) -> Case:
        os.symlink("/dev/zero", tmp / name)
        return Case([good(tmp), tmp / name], {"unreadable file": 1}, f"{name}: not a regular file")

    return make


def gzip_bomb(tmp: Path) -> Case:
    path = tmp / "bomb.jsonl.gz"
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(b'{"text": "')
        for _ in range(64):
            f.write(b"a" * (1 << 20))  # 64 MiB on one line, from 64 KiB of gzip
        f.write(b'"}\n')
        f.write((json.dumps({"id": "after", "text": "after the bomb"}) + "\n").encode())
    return Case(
        [good(tmp), path],
        {"document too large": 1},
        "bomb.jsonl.gz:1: line longer than the largest document size (20000 bytes",
        ["--max-document-bytes", str(LIMIT)],
        extra_ids=["after"],
    )


def long_line(tmp: Path) -> Case:
    path = jsonl_with(tmp, "long.jsonl", {3: json.dumps({"id": "big", "text": "word " * LIMIT})})
    return Case(
        [path],
        {"document too large": 1},
        "long.jsonl:4: line longer than",
        ["--max-document-bytes", str(LIMIT)],
    )


def long_text_file(tmp: Path) -> Case:
    tree = corpus.write_tree(tmp / "tree", corpus.NAMES)
    (tree / "part9").mkdir()
    (tree / "part9" / "big.txt").write_text("word " * LIMIT)
    return Case(
        [tree],
        {"document too large": 1},
        "big.txt: file longer than",
        ["--max-document-bytes", str(LIMIT)],
    )


def long_parquet_value(tmp: Path) -> Case:
    table = corpus_table()
    big = pa.table({"doc": ["big"], "body": ["word " * LIMIT]})
    path = tmp / "long.parquet"
    pq.write_table(pa.concat_tables([table.slice(0, 4), big, table.slice(4)]), path)
    return Case(
        [path],
        {"document too large": 1},
        "long.parquet:row 4: text longer than",
        ["--max-document-bytes", str(LIMIT)],
    )


def symlinked_directory(tmp: Path) -> Case:
    outside = corpus.write_tree(tmp / "outside", corpus.NAMES)
    tree = tmp / "tree"
    tree.mkdir()
    os.symlink(outside / "part0", tree / "part0")  # a link to a directory
    shutil_copytree(outside / "part1", tree / "part1")
    os.symlink(tree, tree / "part1" / "loop")  # back to the top: read once
    return Case([tree], {"directory loop": 1}, "loop: directory already read")


def shutil_copytree(src: Path, dst: Path) -> None:
    dst.mkdir()
    for item in sorted(src.iterdir()):
        (dst / item.name).write_bytes(item.read_bytes())


def parquet_text_column(kind: str):
    def make(tmp: Path) -> Case:
        body = corpus_table().column("body").combine_chunks()
        column = body.dictionary_encode() if kind == "dictionary" else body.cast(kind)
        path = tmp / f"{kind}.parquet"
        pq.write_table(corpus_table(body=column), path, row_group_size=4)
        return Case([path], {}, "")

    return make


def parquet_invalid_utf8(column: str):
    def make(tmp: Path) -> Case:
        # What a broken writer leaves (Parquet readers do not check UTF-8): row 3
        # has Latin-1 bytes in the text or in the id.
        table = corpus_table().to_pydict()
        table["doc"].insert(3, "latin1")
        table["body"].insert(3, "some more words")
        values = {name: [v.encode() for v in table[name]] for name in table}
        values[column][3] = b"caf\xe9 au lait"
        as_strings = {n: pa.array(v, pa.binary()).view(pa.string()) for n, v in values.items()}
        path = tmp / "latin1.parquet"
        pq.write_table(pa.table(as_strings), path)
        what = "text" if column == "body" else "id"
        return Case(
            [path], {"undecodable text": 1}, f"latin1.parquet:row 3: {what} is not valid UTF-8"
        )

    return make


def parquet_id_column(kind: str):
    def make(tmp: Path) -> Case:
        values = {
            "list": pa.array([[1]] * len(corpus.NAMES)),
            "struct": pa.array([{"a": 1}] * len(corpus.NAMES)),
            "binary": pa.array([n.encode() for n in corpus.NAMES], pa.binary()),
        }[kind]
        path = tmp / f"{kind}-id.parquet"
        pq.write_table(corpus_table(doc=values), path)
        return Case([good(tmp), path], {"bad record": 1}, f"id column 'doc' holds {kind}")

    return make


def parquet_duplicate_columns(tmp: Path) -> Case:
    t = corpus_table()
    table = pa.Table.from_arrays(
        [t.column("doc"), t.column("body"), t.column("body")], names=["doc", "body", "body"]
    )
    path = tmp / "twice.parquet"
    pq.write_table(table, path)
    return Case(
        [good(tmp), path], {"bad record": 1}, "twice.parquet: column 'body' appears more than once"
    )


def lone_surrogate_id(tmp: Path) -> Case:
    path = jsonl_with(tmp, "ids.jsonl", {2: '{"id": "\\ud800", "text": "a b c d e"}'})
    return Case([path], {"undecodable text": 1}, "ids.jsonl:3: id holds a lone surrogate")


def non_utf8_file_name(tmp: Path) -> Case:
    tree = corpus.write_tree(tmp / "tree", corpus.NAMES)
    with open(os.path.join(os.fsencode(tree / "part1"), b"99-caf\xe9.txt"), "w") as f:
        f.write("a name in Latin-1")
    # read, with the undecodable byte spelt out in its id and source
    return Case([tree], {}, "", extra_ids=["caf\\xe9"], source="part1/99-caf\\xe9.txt")


CASES = {
    "JSON Lines: null opens the second block": null_after_a_full_block,
    "JSON Lines: id with an escaped lone surrogate": lone_surrogate_id,
    "JSON Lines: FIFO": fifo("pipe.jsonl"),
    "JSON Lines: link to /dev/zero": dev_zero("zero.jsonl"),
    "Parquet: FIFO": fifo("pipe.parquet"),
    "Parquet: link to /dev/zero": dev_zero("zero.parquet"),
    "JSON Lines: gzip bomb": gzip_bomb,
    "JSON Lines: line over the bound": long_line,
    "text: file over the bound": long_text_file,
    "Parquet: value over the bound": long_parquet_value,
    "tree: link to a directory, and a loop": symlinked_directory,
    "Parquet: dictionary text": parquet_text_column("dictionary"),
    "Parquet: string_view text": parquet_text_column("string_view"),
    "Parquet: large_string text": parquet_text_column("large_string"),
    "Parquet: text not UTF-8": parquet_invalid_utf8("body"),
    "Parquet: id not UTF-8": parquet_invalid_utf8("doc"),
    "Parquet: list id column": parquet_id_column("list"),
    "Parquet: struct id column": parquet_id_column("struct"),
    "Parquet: binary id column": parquet_id_column("binary"),
    "Parquet: a column twice": parquet_duplicate_columns,
    "tree: file name not UTF-8": non_utf8_file_name,
}


def name_of(doc_id: str) -> str:
    """Corpus name of an id: the JSON Lines / Parquet id, or a text file's name."""
    base = os.path.basename(doc_id)
    return base.split("-", 1)[1].removesuffix(".txt") if base.endswith(".txt") else doc_id


def documents_in(root: Path) -> int:
    """Documents of a deduplicated copy, in whatever formats it holds."""
    count = 0
    for path in root.rglob("*"):
        if not path.is_file():
            continue
        if path.name.endswith(".parquet"):
            count += pq.read_metadata(path).num_rows
        elif ".jsonl" in path.name:
            data = (
                gzip.decompress(path.read_bytes())
                if path.name.endswith(".gz")
                else path.read_bytes()
            )
            count += data.count(b"\n")
        else:
            count += 1
    return count


def run_command(args: list, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "velmora_dedup", *map(str, args)],
        capture_output=True,
        text=True,
        errors="replace",
        timeout=timeout,
    )


def check_run(
    case: Case,
    done: subprocess.CompletedProcess,
    out: Path,
    prefix: str = "velmora-dedup: warning: ",
) -> None:
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    if case.warning:
        warnings = [w for w in done.stderr.splitlines() if w.startswith(prefix)]
        assert any(case.warning in w for w in warnings), done.stderr
    summary = json.loads((out / "summary.json").read_text())
    assert summary["bad_input_by_kind"] == case.kinds
    rows = (
        pq.read_table(out / "clusters.parquet").to_pylist()
        if (out / "clusters.parquet").is_file()
        else [
            r
            for part in sorted((out / "clusters.parquet").glob("*.parquet"))
            for r in pq.read_table(part).to_pylist()
        ]
    )
    assert not case.source or any(r["source"].endswith(case.source) for r in rows)
    assert sorted(name_of(r["id"]) for r in rows if name_of(r["id"]) in case.extra_ids) == sorted(
        case.extra_ids
    )
    rows = [r for r in rows if name_of(r["id"]) not in case.extra_ids]
    assert sorted(name_of(r["id"]) for r in rows) == sorted(corpus.NAMES)
    kept = {name_of(r["id"]) for r in rows if r["keep"]}
    assert kept == corpus.KEPT
    # the bad records that could be read go through the copy beside the kept documents
    written = documents_in(out / writers.DEDUPLICATED)
    passed = summary["records_passed_through"]
    assert written == summary["documents"] - summary["documents_removed"] + passed


@pytest.mark.parametrize("name", list(CASES))
def test_bad_input_is_warned_counted_and_the_rest_deduplicated(tmp_path, name):
    case = CASES[name](tmp_path)
    out = tmp_path / "out"
    done = run_command(
        [*case.inputs, *BASE, *FIELDS, *case.args, "--output-dir", out, "--write-deduplicated"]
    )
    check_run(case, done, out)


@pytest.mark.parametrize("name", list(CASES))
def test_strict_stops_at_the_bad_input_with_one_line(tmp_path, capsys, name):
    case = CASES[name](tmp_path)
    out = tmp_path / "out"
    code = cli.main(
        [
            str(a)
            for a in [*case.inputs, *BASE, *FIELDS, *case.args, "--strict", "--output-dir", out]
        ]
    )
    err = capsys.readouterr().err
    if not case.kinds:
        assert code == 0 and err == ""
        return
    assert code == 1
    assert err.count("\n") == 1 and err.startswith("velmora-dedup: error: ")
    assert case.warning in err
    assert not out.exists() or os.listdir(out) == []


DASK_CASES = [
    "JSON Lines: FIFO",
    "Parquet: dictionary text",
]


@pytest.mark.parametrize("name", DASK_CASES)
def test_dask_engine_reads_hostile_input_as_the_local_one(tmp_path, name):
    pytest.importorskip("distributed")
    case = CASES[name](tmp_path)
    out = tmp_path / "out"
    done = run_command(
        [
            *case.inputs,
            *BASE,
            *FIELDS,
            *case.args,
            "--output-dir",
            out,
            "--write-deduplicated",
            "--engine",
            "dask",
            "--workers",
            "1",
        ],
        timeout=300,
    )
    # (the workers' warnings reach stderr through Dask's logging, without the command's prefix)
    check_run(case, done, out, prefix="")


# ---- memory bounds ------------------------------------------------------------------


@pytest.fixture
def giant_line(tmp_path):
    """A gzip file of one 32 MiB line (32 KiB compressed) between two documents."""
    path = tmp_path / "giant.jsonl.gz"
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(b'{"text": "before"}\n{"text": "')
        for _ in range(32):
            f.write(b"a" * (1 << 20))
        f.write(b'"}\n{"text": "after"}')
    return path


def peak_bytes(work) -> int:
    tracemalloc.start()
    try:
        work()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize(
    "reader, warned",
    [
        ("block reader", 1),
        ("line reader", 1),
        ("deduplicated copy", 0),
        ("copy passing it through", 0),
    ],
)
def test_a_giant_line_is_skipped_without_being_held(giant_line, tmp_path, reader, warned):
    options = ReadOptions(max_document_bytes=100_000, batch_bytes=64 << 10)
    problems = Problems(silent=True)
    texts: list[str] = []
    target = tmp_path / "copy.jsonl"

    def block_reader(path):
        for batch in read_batches(expand_inputs([str(path)], options, problems), options, problems):
            texts.extend(batch.texts if isinstance(batch.texts, list) else batch.texts.to_pylist())

    def line_reader(path):
        texts.extend(t for _, _, t, _ in jsonl_records(str(path), options, problems) if t)

    def copy(path, drop_bad=True):
        # the documents are lines 1 and 3 of each file
        jsonl_copy.copy(
            Source(str(path), "jsonl"),
            str(target),
            np.ones(2, dtype=bool),
            options,
            np.array([1, 3]),
            drop_bad,
        )

    work = {
        "block reader": block_reader,
        "line reader": line_reader,
        "deduplicated copy": copy,
        "copy passing it through": lambda path: copy(path, drop_bad=False),
    }
    # A first run on a small file, so that lazy imports and caches are not counted.
    small = tmp_path / "small.jsonl.gz"
    small.write_bytes(gzip.compress(b'{"text": "warm"}\n' + b"x" * 200_000 + b"\n{}\n"))
    work[reader](small)
    texts.clear()
    problems.counts.clear()
    peak = peak_bytes(lambda: work[reader](giant_line))
    if "copy" in reader:
        # (read after the peak was taken: the copy is checked whole)
        copied = target.read_bytes().splitlines(keepends=True)
        texts.extend(json.loads(line)["text"] for line in copied if len(line) < 1000)
        giant = gzip.decompress(giant_line.read_bytes()).splitlines(keepends=True)[1]
        assert [line for line in copied if len(line) >= 1000] == (
            [] if reader == "deduplicated copy" else [giant]
        )
    assert texts == ["before", "after"]
    assert problems.total == problems.counts["document too large"] == warned
    assert peak < 4 << 20  # the bound, a block and a skipped piece; never the 32 MiB line


@pytest.mark.parametrize(
    "content, limit, expected",
    [
        (b"abc\nabcd\nab", 3, [b"abc\n", None, b"ab"]),
        (b"abcd", 3, [None]),
        (b"abcd\n\n", 3, [None, b"\n"]),
        (b"abc", 3, [b"abc"]),
        (b"x" * 5000 + b"\n" + b"y\n", 10, [None, b"y\n"]),
    ],
)
def test_read_lines_bounds_each_line_without_its_break(tmp_path, content, limit, expected):
    path = tmp_path / "lines"
    path.write_bytes(content)
    with open(path, "rb") as f:
        assert list(read_lines(f, limit)) == expected


@pytest.mark.parametrize("rows", [1, 7, 50])
def test_parquet_batches_of_large_rows_are_bounded_by_bytes(tmp_path, rows):
    path = tmp_path / "big.parquet"
    texts = [f"{i} " + "w" * 30_000 for i in range(rows)]
    pq.write_table(pa.table({"text": texts}), path, row_group_size=20)
    options = ReadOptions(batch_bytes=100_000, batch_size=1000)
    problems = Problems(silent=True)
    batches = list(read_batches(expand_inputs([str(path)], options, problems), options, problems))
    assert [t for b in batches for t in b.texts.to_pylist()] == texts
    assert all(b.text_bytes <= options.batch_bytes for b in batches)
    assert problems.total == 0


@pytest.mark.parametrize("value", ["0", "-5", "many"])
def test_max_document_bytes_must_be_a_positive_count(tmp_path, capsys, value):
    with pytest.raises(SystemExit) as stop:
        cli.main([str(good(tmp_path)), "--max-document-bytes", value])
    assert stop.value.code == 2
    assert "--max-document-bytes" in capsys.readouterr().err

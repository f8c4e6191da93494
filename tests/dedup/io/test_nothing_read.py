"""A read that gives nothing is refused, in every pass, engine and entry point.

A JSON Lines field (``--text-field``, ``--id-field``, the reference's fields of
decontaminate) or a Parquet column that no record or file read holds is an
error naming the fields or columns they hold instead, most often seen first;
inputs that give no document at all are an error saying how many inputs and
records were read and why none was a document. Exit code 1 from the command,
:class:`~velmora_dedup.errors.BadInputError` from the Python entry points.

The expected messages are computed here from the fixtures themselves: the
records' fields are counted by ``json`` and the columns by the Parquet schema.
"""

from __future__ import annotations

import json
from collections import Counter
from pathlib import Path

import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup.config.passes import DecontaminateOptions, LinesOptions
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines import engine
from velmora_dedup.errors import BadInputError
from velmora_dedup.io.problems import Problems
from velmora_dedup.passes import decontaminate, lines

# ---- the fixtures and what they hold, counted independently ------------------------------


def jsonl(path: Path, records: list) -> Path:
    path.write_text("".join(r if isinstance(r, str) else json.dumps(r) + "\n" for r in records))
    return path


def renamed(path: Path, field: str) -> Path:
    """The corpus with its text under ``field``."""
    t = corpus.texts()
    return jsonl(path, [{"id": n, field: t[n]} for n in corpus.NAMES])


def binary(path: Path) -> Path:
    path.write_bytes(b"ab\0cd")
    return path


# name -> (inputs written under a directory, the read options a run is given)
FIXTURES = {
    "text under another field": (lambda d: [renamed(d / "a.jsonl", "content")], {}),
    "no such id field": (
        lambda d: [corpus.write_jsonl(d / "a.jsonl", corpus.NAMES)],
        {"id_field": "uid"},
    ),
    "the field in one file of two": (
        lambda d: [renamed(d / "a.jsonl", "content"), corpus.write_jsonl(d / "b.jsonl", ["G"])],
        {},
    ),
    "the field in no JSON Lines file, beside Parquet documents": (
        lambda d: [
            renamed(d / "a.jsonl", "content"),
            corpus.write_parquet(d / "b.parquet", ["G"]),
        ],
        {"column": "body"},
    ),
    "no such Parquet column": (
        lambda d: [
            corpus.write_parquet(d / "a.parquet", corpus.NAMES),
            corpus.write_parquet(d / "b.parquet", ["G"]),
        ],
        {},
    ),
    "no such Parquet id column": (
        lambda d: [corpus.write_parquet(d / "a.parquet", corpus.NAMES)],
        {"column": "body", "id_column": "uid"},
    ),
    "an empty file": (lambda d: [jsonl(d / "a.jsonl", [])], {}),
    "blank lines only": (lambda d: [jsonl(d / "a.jsonl", ["\n", "  \n", "\n"])], {}),
    "bad JSON only": (lambda d: [jsonl(d / "a.jsonl", ["{\n", "nope\n"])], {}),
    "no object, no string text": (lambda d: [jsonl(d / "a.jsonl", [[1], {"text": 5}])], {}),
    "a binary text file": (lambda d: [binary(d / "a.bin")], {"format": "text"}),
}
FLAGS = {"text_field": "--text-field", "id_field": "--id-field", "column": "--column"}
FLAGS["id_column"] = "--id-column"
# The command's default of each option that names a field or column.
DEFAULTS = {"text_field": "text", "id_field": "id", "column": "text", "id_column": None}
# The default id field is looked for, never required: without it, ids are positions.
LOOKED_FOR = {"id_field": "id"}


def model(inputs: list[Path], read: dict) -> tuple[str, str | None, int] | None:
    """``(option, name, records read)`` of the first option whose field (or column) no
    record (or file) holds, with the names those hold instead as text; None when each
    is held somewhere. The JSON Lines options are looked for in the JSON objects with
    valid text only for the id, as the reader checks the id of documents only."""
    options = {**DEFAULTS, **read}
    objects = [
        r
        for path in inputs
        if path.suffix == ".jsonl"
        for line in path.read_text().splitlines()
        if line.strip()
        for r in [_loads(line)]
        if isinstance(r, dict)
    ]
    schemas = [pq.read_schema(p).names for p in inputs if p.suffix == ".parquet"]
    for option in ("text_field", "id_field", "column", "id_column"):
        name = options[option]
        if name is None or LOOKED_FOR.get(option) == name:
            continue
        if option == "id_field":
            pool = [list(r) for r in objects if isinstance(r.get(options["text_field"]), str)]
        elif option == "text_field":
            pool = [list(r) for r in objects]
        elif option == "id_column":
            pool = [s for s in schemas if options["column"] in s]
        else:
            pool = schemas
        if pool and not any(name in names for names in pool):
            counts = Counter(n for names in pool for n in names)
            top = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
            listed = ", ".join(f"{n!r} ({c})" for n, c in top)
            return option, listed, len(pool)
    return None


def _loads(line: str):
    try:
        return json.loads(line)
    except ValueError:
        return None


def expected(case: str, inputs: list[Path], read: dict, flags: dict[str, str]) -> str | None:
    """The refusal's message for these inputs, or None for a run that goes on."""
    missing = model(inputs, read)
    if missing is not None:
        option, listed, n = missing
        kind = "field" if option.endswith("field") else "column"
        what = "JSON Lines records" if kind == "field" else "Parquet files"
        name = {**DEFAULTS, **read}[option]
        return f"{flags[option]} {name!r} is in none of the {n} {what} read; the {kind}s they have: {listed}"
    return NOTHING.get(case)


NOTHING = {
    "an empty file": "no document read: 1 input file, 0 records (the inputs are empty)",
    "blank lines only": "no document read: 1 input file, 0 records (the inputs are empty)",
    "bad JSON only": "no document read: 1 input file, 2 records, none of them a document (2 bad JSON)",
    "no object, no string text": (
        "no document read: 1 input file, 2 records, none of them a document (2 bad record)"
    ),
    "a binary text file": (
        "no document read: 1 input file, 1 record, none of them a document (1 binary file)"
    ),
}


# ---- the passes, by the command -------------------------------------------------------------


def read_flags(read: dict, flags: dict[str, str]) -> list[str]:
    given = {"--format" if option == "format" else flags[option]: v for option, v in read.items()}
    return [part for flag, value in given.items() for part in (flag, value)]


def as_reference(read: dict) -> dict:
    """The read options of a reference given ``read``: one flag names both its JSON
    Lines field and its Parquet column."""
    read = dict(read)
    for field, column in (("text_field", "column"), ("id_field", "id_column")):
        if column in read:
            read[field] = read[column]
        elif field in read:
            read[column] = read[field]
    return read


def good_reference(tmp: Path) -> Path:
    return corpus.write_jsonl(tmp / "ref.jsonl", ["B"])


def good_corpus(tmp: Path) -> Path:
    return corpus.write_jsonl(tmp / "corpus.jsonl", corpus.NAMES)


REFERENCE_FLAGS = {
    "text_field": "--reference-text-field",
    "column": "--reference-text-field",
    "id_field": "--reference-id-field",
    "id_column": "--reference-id-field",
}


def dedup_argv(tmp, inputs, read, out, engine_args=()):
    return [*inputs, *read_flags(read, FLAGS), "--quiet", *engine_args, "--output-dir", out]


# pass -> (argv of (tmp, inputs, read, out), flags of the messages, prefix of no-document)
COMMANDS = {
    "dedup": (dedup_argv, FLAGS, ""),
    "dedup dask": (
        lambda tmp, inputs, read, out: dedup_argv(
            tmp, inputs, read, out, ["--engine", "dask", "--workers", "1"]
        ),
        FLAGS,
        "",
    ),
    "lines": (
        lambda tmp, inputs, read, out: [
            "lines",
            *inputs,
            *read_flags(read, FLAGS),
            "--min-docs",
            "2",
            "--quiet",
            "--output-dir",
            out,
        ],
        FLAGS,
        "",
    ),
    "decontaminate": (
        lambda tmp, inputs, read, out: [
            "decontaminate",
            *inputs,
            *read_flags(read, FLAGS),
            "--reference",
            str(good_reference(tmp)),
            "--quiet",
            "--output-dir",
            out,
        ],
        FLAGS,
        "",
    ),
    "decontaminate --reference": (
        lambda tmp, inputs, read, out: [
            "decontaminate",
            str(good_corpus(tmp)),
            "--reference",
            *inputs,
            *read_flags({k: v for k, v in read.items() if k != "format"}, REFERENCE_FLAGS),
            "--quiet",
            "--output-dir",
            out,
        ],
        REFERENCE_FLAGS,
        "--reference: ",
    ),
}


def written(tmp: Path, case: str) -> tuple[list[Path], dict]:
    build, read = FIXTURES[case]
    (tmp / "in").mkdir()
    return build(tmp / "in"), read


@pytest.mark.parametrize("case", list(FIXTURES))
@pytest.mark.parametrize("command", list(COMMANDS))
def test_the_command_refuses_a_read_that_gives_nothing(tmp_path, capsys, command, case):
    if command == "dedup dask":
        pytest.importorskip("distributed")
    if command == "decontaminate --reference" and "format" in FIXTURES[case][1]:
        pytest.skip("the reference has no --format: a text reference is a .txt file")
    argv, flags, prefix = COMMANDS[command]
    inputs, read = written(tmp_path, case)
    if command == "decontaminate --reference":
        read = as_reference(read)
    message = expected(case, inputs, read, flags)
    out = tmp_path / "out"
    code = cli.main(argv(tmp_path, [str(p) for p in inputs], read, str(out)))
    err = capsys.readouterr().err
    if message is None:
        assert code == 0, err
        return
    assert code == 1
    said = message if message.startswith("--") else prefix + message
    assert f"error: {said}\n" in err
    # a refused run writes no outputs
    assert not (out / "summary.json").exists()


# ---- the Python entry points ---------------------------------------------------------------


def api_dedup(tmp, inputs, read):
    return engine("local").run(RunOptions(inputs, read=ReadOptions(**read)))


def api_lines(tmp, inputs, read):
    return lines.run(inputs, str(tmp / "out"), LinesOptions(min_docs=2), ReadOptions(**read))


def api_decontaminate(tmp, inputs, read):
    return decontaminate.run(
        inputs,
        [str(good_reference(tmp))],
        str(tmp / "out"),
        DecontaminateOptions(),
        ReadOptions(**read),
    )


@pytest.mark.parametrize("case", list(FIXTURES))
@pytest.mark.parametrize("entry", [api_dedup, api_lines, api_decontaminate])
def test_the_python_entry_points_raise_bad_input(tmp_path, entry, case):
    inputs, read = written(tmp_path, case)
    message = expected(case, inputs, read, FLAGS)
    paths = [str(p) for p in inputs]
    if message is None:
        entry(tmp_path, paths, read)
        return
    with pytest.raises(BadInputError) as raised:
        entry(tmp_path, paths, read)
    assert str(raised.value) == message


def test_the_names_shown_are_the_most_often_seen_first_and_few(tmp_path, capsys):
    """Records with fields of their own names: the message names the common ones first
    and counts the rest; the tally of names stays bounded however many there are."""
    records = [{"body": "x"}] * 3 + [{"content": "x y z", f"k{i}": 1} for i in range(900)]
    path = jsonl(tmp_path / "a.jsonl", records)
    assert cli.main([str(path), "--quiet", "--output-dir", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    counts = Counter(k for r in records for k in r)
    top = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    listed = ", ".join(f"{k!r} ({c})" for k, c in top[:8])
    assert f"the fields they have: {listed} and {len(top) - 8} more\n" in err
    assert "--text-field 'text' is in none of the 903 JSON Lines records read" in err
    problems = Problems(silent=True)
    for i in range(5000):
        problems.lacks("text_field", ["common", f"own{i}"])
    kept = problems.names["text_field"]
    assert len(kept) < 5000 and kept["common"] == 5000

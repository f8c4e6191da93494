"""Every pass writes its run directory under one contract.

A second pass into a directory holding a finished run replaces it when both are
of one kind (the deduplication and ``retune`` write the same tables) and is
refused otherwise, the directory left byte for byte as it was; ``report`` and
``retune`` name the pass of a run they cannot read; each pass's
``summary.json`` names it first; and the corpus a pass rewrites has one layout
whichever pass wrote it.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

import fsspec
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli

HEADER = "Shared licence header of every page in this crawl"


def _write(path: Path, names: list[str]) -> Path:
    """JSON Lines of the corpus texts, each behind one line every document shares."""
    texts = corpus.texts()
    path.parent.mkdir(parents=True, exist_ok=True)
    rows = [json.dumps({"id": f"{path.stem}-{n}", "text": f"{HEADER}\n{texts[n]}"}) for n in names]
    path.write_text("\n".join(rows) + "\n")
    return path


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> dict:
    """Nested inputs (a directory with a subdirectory, and a file of its own), a
    reference of one corpus text, and a finished deduplication for ``retune``."""
    root = tmp_path_factory.mktemp("contract")
    _write(root / "crawl" / "part-0.jsonl", ["A", "B", "C", "D"])
    _write(root / "crawl" / "sub" / "part-1.jsonl", ["E", "F"])
    _write(root / "solo.jsonl", ["G", "short"])
    reference = root / "ref.jsonl"
    reference.write_text(json.dumps({"id": "q", "text": corpus.texts()["G"]}) + "\n")
    inputs = [str(root / "crawl"), str(root / "solo.jsonl")]
    source = root / "source-run"
    argv = [*inputs, "--threshold", str(corpus.THRESHOLD), "--output-dir", str(source)]
    assert cli.main([*argv, "--quiet"]) == 0
    return {"root": root, "inputs": inputs, "reference": str(reference), "source": str(source)}


def _argv(pass_name: str, tree: dict, out: str) -> list[str]:
    inputs = tree["inputs"]
    if pass_name == "dedup":
        threshold = str(corpus.THRESHOLD)
        return [*inputs, "--threshold", threshold, "--write-deduplicated", "--quiet"] + [
            "--output-dir",
            out,
        ]
    if pass_name == "dask":
        return _argv("dedup", tree, out) + ["--engine", "dask", "--workers", "1"]
    if pass_name == "retune":
        return ["retune", tree["source"], "--threshold", "0.8", "--write-deduplicated"] + [
            "--output-dir",
            out,
        ]
    if pass_name == "lines":
        return ["lines", *inputs, "--min-docs", "3", "--output-dir", out, "--quiet"]
    assert pass_name == "decontaminate"
    return ["decontaminate", *inputs, "--reference", tree["reference"], "--write-clean"] + [
        "--ngram",
        "5",
        "--output-dir",
        out,
        "--quiet",
    ]


def _run(pass_name: str, tree: dict, out, capsys) -> tuple[int, str]:
    capsys.readouterr()
    code = cli.main(_argv(pass_name, tree, str(out)))
    return code, capsys.readouterr().err


def _files(directory: Path) -> dict[str, bytes]:
    """Every file below ``directory`` (hidden ones too) by its relative path."""
    out = {}
    for here, _, names in os.walk(directory):
        for name in names:
            path = Path(here, name)
            out[str(path.relative_to(directory))] = path.read_bytes()
    return out


def _summary(directory: Path) -> dict:
    return json.loads((directory / "summary.json").read_text())


# (pass already in the directory, pass written into it, what becomes of the first run)
SECOND_PASS = [
    ("dedup", "dedup", "replaced"),
    ("dedup", "retune", "replaced"),
    ("dedup", "lines", "refused"),
    ("dedup", "decontaminate", "refused"),
    ("retune", "dedup", "replaced"),
    ("retune", "retune", "replaced"),
    ("retune", "lines", "refused"),
    ("retune", "decontaminate", "refused"),
    ("lines", "dedup", "refused"),
    ("lines", "retune", "refused"),
    ("lines", "lines", "replaced"),
    ("lines", "decontaminate", "refused"),
    ("decontaminate", "dedup", "refused"),
    ("decontaminate", "retune", "refused"),
    ("decontaminate", "lines", "refused"),
    ("decontaminate", "decontaminate", "replaced"),
]


@pytest.mark.parametrize(("first", "second", "outcome"), SECOND_PASS)
def test_a_pass_replaces_a_run_of_its_kind_and_refuses_any_other(
    tree, tmp_path, capsys, first, second, outcome
):
    out = tmp_path / "out"
    assert _run(first, tree, out, capsys)[0] == 0
    before = _files(out)
    code, err = _run(second, tree, out, capsys)
    if outcome == "refused":
        assert code == 1
        assert err.startswith(f"velmora-dedup: error: {out} holds a {first} run;"), err
        assert err.count("\n") == 1 and "Traceback" not in err, err
        assert _files(out) == before  # not a byte of the first run touched, nothing added
        return
    assert code == 0, err
    # The second pass alone, into a fresh directory: what the replaced one must hold.
    alone = tmp_path / "alone"
    assert _run(second, tree, alone, capsys)[0] == 0
    after = _files(out)
    assert sorted(after) == sorted(_files(alone))
    assert _summary(out)["pass"] == _summary(alone)["pass"] == second
    for name, data in after.items():
        if name.endswith(".parquet"):  # the rows (metadata holds the run's id)
            assert pq.read_table(out / name) == pq.read_table(alone / name), name
        elif name != "summary.json":
            assert data == (alone / name).read_bytes(), name


@pytest.mark.parametrize("pass_name", ["dedup", "retune", "lines", "decontaminate"])
def test_the_summary_names_its_pass_first(tree, tmp_path, capsys, pass_name):
    out = tmp_path / "out"
    assert _run(pass_name, tree, out, capsys)[0] == 0
    summary = _summary(out)
    assert list(summary)[0] == "pass" and summary["pass"] == pass_name
    # the rest of the summary is the pass's own: its document count is the corpus's
    documents = sum(len(Path(p).read_text().splitlines()) for p in _input_files(tree))
    assert summary["documents"] == documents


def _input_files(tree: dict) -> list[Path]:
    files = []
    for arg in map(Path, tree["inputs"]):
        files += sorted(arg.rglob("*.jsonl")) if arg.is_dir() else [arg]
    return files


# (pass of the run, whether its summary is an older one, without the pass, command on it)
OTHER_RUNS = [
    (pass_name, older, command)
    for pass_name in ("lines", "decontaminate")
    for older in (False, True)
    for command in ("report", "retune")
]


@pytest.mark.parametrize(("pass_name", "older", "command"), OTHER_RUNS)
def test_report_and_retune_say_what_another_pass_s_run_is(
    tree, tmp_path, capsys, pass_name, older, command
):
    out = tmp_path / "out"
    assert _run(pass_name, tree, out, capsys)[0] == 0
    if older:
        summary = _summary(out)
        del summary["pass"]
        (out / "summary.json").write_text(json.dumps(summary))
    before = _files(out)
    if command == "report":
        argv = ["report", str(out)]
    else:
        argv = ["retune", str(out), "--threshold", "0.8", "--output-dir", str(tmp_path / "r")]
    capsys.readouterr()
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err == f"velmora-dedup: error: {out} is a {pass_name} run, not a deduplication run\n"
    assert _files(out) == before and not (tmp_path / "r").exists()


@pytest.mark.parametrize("pass_name", ["dedup", "retune"])
def test_a_deduplication_run_without_its_pass_is_read_as_before(tree, tmp_path, capsys, pass_name):
    out = tmp_path / "out"
    assert _run(pass_name, tree, out, capsys)[0] == 0
    summary = _summary(out)
    del summary["pass"]
    (out / "summary.json").write_text(json.dumps(summary))
    retuned = tmp_path / "retuned"
    argv = ["retune", str(out), "--threshold", "0.9", "--output-dir", str(retuned)]
    assert cli.main(argv) == 0
    assert cli.main(["report", str(out)]) == 0 and (out / "report.html").is_file()
    # and a deduplication may replace it, as it replaces any deduplication's run
    assert _run("dedup", tree, out, capsys)[0] == 0
    assert _summary(out)["pass"] == "dedup"


def _expected_copy(tree: dict) -> dict[str, set[str]]:
    """Where each input's copy goes: a file found under a directory argument keeps its
    place below that directory's name, a file argument keeps its own name; with the
    ids each copy may hold (those of its input)."""
    out = {}
    for arg in map(Path, tree["inputs"]):
        found = sorted(arg.rglob("*.jsonl")) if arg.is_dir() else [arg]
        for path in found:
            rel = Path(arg.name, path.relative_to(arg)) if arg.is_dir() else Path(path.name)
            ids = {json.loads(line)["id"] for line in path.read_text().splitlines()}
            out[str(rel)] = ids
    return out


# (pass, the directory of its rewritten corpus)
COPIES = [
    ("dedup", "deduplicated"),
    ("dask", "deduplicated"),
    ("retune", "deduplicated"),
    ("lines", "deduplicated"),
    ("decontaminate", "clean"),
]


@pytest.mark.parametrize(("pass_name", "copy_dir"), COPIES)
def test_every_pass_rewrites_the_corpus_in_one_layout(tree, tmp_path, capsys, pass_name, copy_dir):
    if pass_name == "dask":
        pytest.importorskip("distributed")
    out = tmp_path / "out"
    assert _run(pass_name, tree, out, capsys)[0] == 0
    expected = _expected_copy(tree)
    copies = {
        name.split("/", 1)[1]: data
        for name, data in _files(out).items()
        if name.split("/", 1)[0] == copy_dir
    }
    assert sorted(copies) == sorted(expected)
    for rel, data in copies.items():
        ids = {json.loads(line)["id"] for line in data.decode().splitlines()}
        assert ids <= expected[rel], rel  # each copy is of its own input


@pytest.fixture
def memory():
    fs = fsspec.filesystem("memory")
    yield fs
    fs.store.clear()  # one store for the whole process
    fs.pseudo_dirs[:] = [""]


@pytest.mark.parametrize(("first", "second"), [("dedup", "lines"), ("lines", "decontaminate")])
def test_a_run_at_a_url_is_refused_to_another_pass_too(tree, memory, capsys, first, second):
    url = "memory://contract/run"
    assert _run(first, tree, url, capsys)[0] == 0
    before = {path: memory.cat_file(path) for path in memory.find("/contract/run")}
    code, err = _run(second, tree, url, capsys)
    assert code == 1
    assert err.startswith(f"velmora-dedup: error: {url} holds a {first} run;"), err
    assert {path: memory.cat_file(path) for path in memory.find("/contract/run")} == before

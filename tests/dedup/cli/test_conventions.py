"""What every subcommand shares as a command: short flags, exit codes of refused
arguments, and the last lines naming the outputs."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli


@pytest.fixture(scope="module")
def made(tmp_path_factory) -> dict[str, str]:
    """A corpus, a reference and a finished run to retune."""
    root = tmp_path_factory.mktemp("conventions")
    docs = str(corpus.write_jsonl(root / "docs.jsonl", corpus.NAMES))
    ref = str(corpus.write_jsonl(root / "ref.jsonl", corpus.NAMES[:2]))
    run = str(root / "run")
    base = ["--threshold", str(corpus.THRESHOLD), "--min-words", "10"]
    assert cli.main([docs, *base, "-o", run, "-q"]) == 0
    return {"docs": docs, "ref": ref, "run": run}


def _argv(template: list[str], made: dict[str, str], out: Path) -> list[str]:
    return [a.format(out=out, **made) for a in template]


# (subcommand's argv, exit code, text on stderr): the refusals of each subcommand's
# arguments are usage errors (2), whether argparse, an options check or the run read
# refuses them; a good run given its short flags exits 0.
CASES = [
    (["{docs}", "-o", "{out}", "-q"], 0, ""),
    (["{docs}", "--threshold", "1.5", "-o", "{out}"], 2, "--threshold must lie strictly"),
    (["{docs}", "--jsonl", "-q"], 2, "need --output-dir"),
    (["lines", "{docs}", "--min-docs", "2", "-o", "{out}", "-q"], 0, ""),
    (["lines", "{docs}", "--min-docs", "0", "-o", "{out}"], 2, "--min-docs must be at least 1"),
    (["lines", "{docs}", "--min-docs", "2"], 2, "--output-dir"),
    (["decontaminate", "{docs}", "--reference", "{ref}", "-o", "{out}", "-q"], 0, ""),
    (
        ["decontaminate", "{docs}", "--reference", "{ref}", "-o", "{out}", "--min-overlap", "2"],
        2,
        "--min-overlap must be above 0",
    ),
    (["retune", "{run}", "--threshold", "0.8", "-o", "{out}", "-q"], 0, ""),
    (["retune", "{run}", "--threshold", "0.1", "-o", "{out}"], 2, "under the floor"),
    (["retune", "{run}", "--threshold", "1.5", "-o", "{out}"], 2, "strictly between 0 and 1"),
    (["retune", "{run}", "--threshold", "0.8", "--keep", "longest", "-o", "{out}"], 2, "needs"),
    (["report", "{run}", "-q"], 0, ""),
    (["report", "{run}", "--top", "3"], 2, "unrecognized arguments"),
]


@pytest.mark.parametrize("template, code, message", CASES, ids=lambda v: str(v)[:60])
def test_refused_arguments_exit_2_and_good_ones_0(made, tmp_path, capsys, template, code, message):
    argv = _argv(template, made, tmp_path / "out")
    capsys.readouterr()
    try:
        got = cli.main(argv)
    except SystemExit as stop:
        got = stop.code
    io = capsys.readouterr()
    assert got == code, io.err
    assert message in io.err
    if code == 0:
        # -q: nothing on stdout; -o: the outputs are where it says
        assert io.out == ""
        assert os.path.isdir(tmp_path / "out") or template[0] == "report"


# (argv, the files the run writes): without -q the last lines name the directory and
# each file in it, as listed on disk after the run.
WRITTEN = [
    ["{docs}", "-o", "{out}"],
    ["{docs}", "-o", "{out}", "--jsonl"],
    ["lines", "{docs}", "--min-docs", "2", "-o", "{out}"],
    ["decontaminate", "{docs}", "--reference", "{ref}", "-o", "{out}"],
    ["retune", "{run}", "--threshold", "0.8", "-o", "{out}"],
]


@pytest.mark.parametrize("template", WRITTEN, ids=lambda v: " ".join(v[:2]))
def test_the_last_lines_name_the_output_directory_and_its_files(made, tmp_path, capsys, template):
    out = tmp_path / "out"
    capsys.readouterr()
    assert cli.main(_argv(template, made, out)) == 0
    text = capsys.readouterr().out.splitlines()
    on_disk = sorted(os.listdir(out))
    assert on_disk
    tail = text[-(len(on_disk) + 1) :]
    assert tail[0] == f"outputs in {out}"
    shown = [line.strip().rstrip("/") for line in tail[1:]]
    assert shown == on_disk
    for line, name in zip(tail[1:], on_disk, strict=True):
        assert line.endswith("/") == (out / name).is_dir()


@pytest.mark.parametrize(
    "flags, note",
    [([], True), (["-q"], False), (["-o", "{out}"], False)],
)
def test_without_an_output_dir_the_command_says_only_the_report_is_printed(
    made, tmp_path, capsys, flags, note
):
    argv = _argv(["{docs}", "--threshold", str(corpus.THRESHOLD), *flags], made, tmp_path / "o")
    capsys.readouterr()
    assert cli.main(argv) == 0
    io = capsys.readouterr()
    lines = [line for line in io.err.splitlines() if "only the report is printed" in line]
    assert len(lines) == (1 if note else 0)
    # the report itself is printed unless -q, and names no output directory without one
    assert ("documents (" in io.out) == ("-q" not in flags)
    assert ("outputs in" in io.out) == ("-o" in flags)


# A subcommand's report piped into a reader that stops early (``| head``).
PIPED = [
    ["{docs}", "--threshold", str(corpus.THRESHOLD), "--min-words", "10", "-o", "{out}"],
    ["lines", "{docs}", "--min-docs", "2", "-o", "{out}"],
    ["retune", "{run}", "--threshold", "0.8", "-o", "{out}"],
]


@pytest.mark.parametrize("template", PIPED, ids=lambda v: v[0][:8])
def test_a_closed_pipe_is_no_traceback_and_the_outputs_stand(made, tmp_path, template):
    out = tmp_path / "out"
    argv = [
        sys.executable,
        "-m",
        "velmora_dedup",
        *_argv(template, made, out),
        "--progress",
        "none",
    ]
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        child.stdout.close()  # the reader is gone before the first line is written
        err = child.stderr.read().decode()
        assert child.wait() == 1
    assert "Traceback" not in err and "BrokenPipeError" not in err
    assert (out / "summary.json").is_file()

"""Progress as each subcommand shows it on stderr: plain lines in a log, a bar on a
terminal, nothing when asked for none; the answers the same whatever is shown.

Every command runs as a subprocess, its stderr a pipe (a batch job's log) or a
pseudo-terminal. The start and end lines are checked, never the timing of the
lines between.
"""

from __future__ import annotations

import gzip
import json
import os
import pty
import re
import subprocess
import sys
from importlib.util import find_spec
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from velmora_dedup import deduplicate

THRESHOLD = str(corpus.THRESHOLD)
START = re.compile(r"^(?P<stage>[a-z +]+): start, (?P<totals>.*)$", re.M)
DONE = re.compile(r"^(?P<stage>[a-z +]+): done(?P<said>.*) in [0-9.]+ s$", re.M)
READ_TOTALS = re.compile(r"(?P<files>[0-9,]+) files?, (?P<bytes>[0-9,]+) bytes")
HAS_DASK = find_spec("distributed") is not None and find_spec("dask.dataframe") is not None


def _number(text: str) -> int:
    return int(text.replace(",", ""))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory) -> dict:
    """Three inputs in three forms (JSON Lines, gzip'd JSON Lines, Parquet), a
    reference for decontaminate, and a finished run for retune."""
    root = tmp_path_factory.mktemp("progress")
    plain = corpus.write_jsonl(root / "a.jsonl", corpus.NAMES)
    packed = corpus.write_jsonl(root / "b.jsonl.gz", corpus.NAMES[:5])
    table = root / "c.parquet"
    texts = corpus.texts()
    names = corpus.NAMES[2:7]
    pq.write_table(pa.table({"id": names, "text": [texts[n] for n in names]}), table)
    reference = root / "ref.jsonl"
    reference.write_text(json.dumps({"text": corpus.texts()["A"]}) + "\n")
    run_dir = root / "run"
    done = _run([str(plain), "--threshold", THRESHOLD, "-o", str(run_dir), "-q"])
    assert done.returncode == 0, done.stderr
    files = [plain, packed, table]
    return {
        "files": [str(f) for f in files],
        # what the read stages are to announce: the files as they are on disk
        # (the gzip'd one by its compressed size)
        "bytes": sum(os.path.getsize(f) for f in files),
        "documents": len(corpus.NAMES) + 5 + 5,
        "reference": str(reference),
        "reference_bytes": os.path.getsize(reference),
        "run": str(run_dir),
        "root": root,
    }


def _run(argv: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "velmora_dedup", *argv],
        capture_output=True,
        text=True,
        check=False,
        **kwargs,
    )


# (name, argv given the inputs and an output directory, the read stages with the
# files they read: "inputs" or "reference", and the stages that follow)
LOCAL = [
    (
        "dedup",
        lambda i, out: [*i["files"], "--threshold", THRESHOLD, "-o", out],
        [("read + sketch", "inputs")],
        ["candidates", "decide + keep", "write"],
    ),
    (
        "dedup-disk",
        lambda i, out: [
            *i["files"],
            "--threshold",
            THRESHOLD,
            "-o",
            out,
            "--local-index",
            "disk",
        ],
        [("read + sketch", "inputs")],
        ["band rows", "candidates", "decide + keep", "write"],
    ),
    (
        "retune",
        lambda i, out: ["retune", i["run"], "--threshold", "0.8", "-o", out],
        [],
        ["write"],
    ),
    (
        "lines",
        lambda i, out: ["lines", *i["files"], "--min-docs", "2", "-o", out],
        [("count", "inputs"), ("write", "inputs")],
        [],
    ),
    (
        "decontaminate",
        lambda i, out: [
            "decontaminate",
            *i["files"],
            "--reference",
            i["reference"],
            "-o",
            out,
        ],
        [("reference", "reference"), ("scan", "inputs")],
        [],
    ),
]


DASK = pytest.param(
    "dedup-dask",
    lambda i, out: [
        *i["files"],
        "--threshold",
        THRESHOLD,
        "-o",
        out,
        "--engine",
        "dask",
        "--workers",
        "1",
    ],
    [("read + sketch", "inputs")],
    ["buckets", "components", "keep", "write"],
    marks=pytest.mark.skipif(not HAS_DASK, reason="needs the dask extra"),
)
COMMANDS = [*LOCAL, DASK]


def _ids(value):
    return value if isinstance(value, str) else ""


@pytest.mark.parametrize("name, argv, reads, later", COMMANDS, ids=_ids)
def test_a_log_gets_a_line_as_each_stage_starts_and_ends(
    inputs, tmp_path, name, argv, reads, later
):
    done = _run([*argv(inputs, str(tmp_path / "out")), "--progress", "log"])
    assert done.returncode == 0, done.stderr
    assert "\r" not in done.stderr
    started = {m["stage"]: m["totals"] for m in START.finditer(done.stderr)}
    ended = {m["stage"]: m["said"] for m in DONE.finditer(done.stderr)}
    for stage, what in reads:
        # the totals said before any is read: the files' count and size on disk
        totals = READ_TOTALS.search(started[stage])
        files = inputs["files"] if what == "inputs" else [inputs["reference"]]
        size = inputs["bytes"] if what == "inputs" else inputs["reference_bytes"]
        assert _number(totals["files"]) == len(files), started[stage]
        assert _number(totals["bytes"]) == size, started[stage]
        # and at the end every byte of them consumed
        assert f", {size:,} bytes" in ended[stage], ended[stage]
    for stage in [s for s, _ in reads] + later:
        assert stage in started and stage in ended, done.stderr
    if name.startswith("dedup") and name != "dedup-dask":
        # the local engine reads document by document: all of them counted
        assert ended["read + sketch"].startswith(f", {inputs['documents']:,} docs")


# What differs between two runs of the same answer: timings, resources, names and
# the command line itself.
VOLATILE = {"stages", "seconds", "peak_rss_mb", "mb_per_s", "run_id", "inputs_record", "command"}


def _answer(value, out: Path):
    if isinstance(value, dict):
        return {k: _answer(v, out) for k, v in value.items() if k not in VOLATILE}
    if isinstance(value, list):
        return [_answer(v, out) for v in value]
    return value.replace(str(out), "OUT") if isinstance(value, str) else value


def _command(out: Path) -> list[str] | None:
    """The command a run's summary.json records to run it again, if it records one."""
    command = json.loads((out / "summary.json").read_text()).get("command")
    return None if command is None else _answer(command, out)


def _outputs(out: Path) -> dict[str, object]:
    """The answer of a run: its tables' rows, its other files, and summary.json
    without what changes from one run to the next."""
    found: dict[str, object] = {}
    for path in sorted(p for p in out.rglob("*") if p.is_file()):
        key = str(path.relative_to(out))
        if path.suffix == ".parquet":
            found[key] = pq.read_table(path).to_pylist()
        elif path.name == "summary.json":
            found[key] = _answer(json.loads(path.read_text()), out)
        elif path.suffix == ".gz":  # its header holds the time it was written
            found[key] = gzip.decompress(path.read_bytes())
        else:
            found[key] = path.read_bytes()
    return found


QUIET = [
    (["--progress", "none"], False),  # the report still printed
    (["-q"], True),
    (["--quiet", "--progress", "none"], True),
]


@pytest.mark.parametrize("name, argv, reads, later", LOCAL, ids=_ids)
@pytest.mark.parametrize("flags, quiet", QUIET)
def test_none_and_quiet_print_no_progress_and_change_no_answer(
    inputs, tmp_path, name, argv, reads, later, flags, quiet
):
    logged = _run([*argv(inputs, str(tmp_path / "logged")), "--progress", "log"])
    silent = _run([*argv(inputs, str(tmp_path / "silent")), *flags])
    assert logged.returncode == silent.returncode == 0, silent.stderr
    assert START.search(logged.stderr)
    assert not START.search(silent.stderr) and not DONE.search(silent.stderr)
    assert "%|" not in silent.stderr and "\r" not in silent.stderr
    # what the command says on stdout is its report, which only --quiet drops
    assert (silent.stdout == "") == quiet
    assert _outputs(tmp_path / "silent") == _outputs(tmp_path / "logged")
    # the command recorded to run again says what is done, not how it was shown
    # (--quiet records itself as --top 0)
    commands = [_command(tmp_path / d) for d in ("silent", "logged")]
    if commands[0] is not None and not quiet:
        assert commands[0] == commands[1]


def _on_a_terminal(argv: list[str]) -> tuple[int, str]:
    """Runs the command with stdout and stderr a pseudo-terminal; its exit code and
    all it wrote there."""
    pid, fd = pty.fork()
    if pid == 0:  # the child: the command, or exit 127 if it cannot start
        try:
            os.execv(sys.executable, [sys.executable, "-m", "velmora_dedup", *argv])
        finally:
            os._exit(127)
    said = b""
    while True:
        try:
            piece = os.read(fd, 1 << 16)
        except OSError:  # the child closed the terminal
            break
        if not piece:
            break
        said += piece
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), said.decode("utf-8", "replace")


@pytest.mark.parametrize("mode", ["auto", "bar"])
def test_a_terminal_gets_a_bar_with_a_percentage(inputs, tmp_path, mode):
    code, said = _on_a_terminal(
        [
            *inputs["files"],
            "--threshold",
            THRESHOLD,
            "-o",
            str(tmp_path / "out"),
            "--progress",
            mode,
        ]
    )
    assert code == 0, said
    # a bar redrawn in place, with its percentage of the read's total bytes
    assert re.search(r"read \+ sketch: +[0-9]+%\|", said), said
    assert not START.search(said.replace("\r\n", "\n"))


def test_a_log_asked_for_under_quiet_is_shown(inputs, tmp_path):
    done = _run([inputs["files"][0], "-o", str(tmp_path / "out"), "-q", "--progress", "log"])
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert [m["stage"] for m in START.finditer(done.stderr)][0] == "read + sketch"


@pytest.mark.parametrize("mode", ["log", "none", False, True])
def test_the_api_shows_the_same_stages_and_gives_the_same_answer(capfd, mode):
    texts = [corpus.texts()[n] for n in corpus.NAMES]
    quiet = deduplicate(texts, threshold=corpus.THRESHOLD)
    capfd.readouterr()
    shown = deduplicate(texts, threshold=corpus.THRESHOLD, progress=mode)
    said = capfd.readouterr().err
    # stderr is no terminal here: auto (True) logs as log does
    logged = mode in ("log", True)
    assert [m["stage"] for m in START.finditer(said)] == (
        ["read + sketch", "candidates", "decide + keep", "write"] if logged else []
    )
    if logged:  # the documents held in memory have no files, and so no byte total
        assert re.search(r"^read \+ sketch: done, 9 docs in ", said, re.M)
    for name in ("keep", "cluster", "duplicate_of", "too_short"):
        assert (getattr(shown, name) == getattr(quiet, name)).all(), name
    assert shown.pairs.equals(quiet.pairs)

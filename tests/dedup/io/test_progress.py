"""The progress helper: which mode a stage shows, the totals and bytes it says, and
what each mode writes (lines without carriage returns in a log, a bar on a
terminal, nothing for none)."""

from __future__ import annotations

import gzip
import io
import json
import os
import re

import pytest

from velmora_dedup.config.engines import OutputOptions
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import OptionError
from velmora_dedup.io import progress
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.progress import Progress, ReadProgress, progress_mode
from velmora_dedup.io.readers import expand_inputs, read_batches

RUNNING = re.compile(
    r"^read: (?P<docs>[0-9,]+) docs, (?P<done>[0-9.,]+) of (?P<total>[0-9.,]+) MB "
    r"\((?P<percent>[0-9]+)%\)",
    re.M,
)


class _Stream(io.StringIO):
    def __init__(self, tty: bool):
        super().__init__()
        self.tty = tty

    def isatty(self) -> bool:
        return self.tty


@pytest.mark.parametrize(
    "mode, tty, shown",
    [
        ("auto", True, "bar"),
        ("auto", False, "log"),
        (True, True, "bar"),  # what callers passed before there were modes
        (True, False, "log"),
        (False, True, "none"),
        ("bar", False, "bar"),  # asked for by name: whatever stderr is
        ("log", True, "log"),
        ("none", True, "none"),
    ],
)
def test_the_mode_shown(monkeypatch, mode, tty, shown):
    monkeypatch.setattr("sys.stderr", _Stream(tty))
    assert progress_mode(mode) == shown
    # a stage writing elsewhere asks that stream, not stderr
    assert progress_mode(mode, _Stream(not tty)) == (
        {"bar": "log", "log": "bar"}[shown] if mode in ("auto", True) else shown
    )


@pytest.mark.parametrize(
    "given, kept", [(True, "auto"), (False, "none"), ("log", "log"), ("bar", "bar")]
)
def test_the_options_keep_a_mode(given, kept):
    assert OutputOptions(progress=given).progress == kept


def test_the_options_refuse_an_unknown_mode():
    with pytest.raises(OptionError, match="--progress must be one of auto, bar, log, none"):
        OutputOptions(progress="often")


def _corpus(tmp_path, n: int = 3000):
    """A plain and a gzip'd JSON Lines file of ``n`` documents each."""
    lines = "".join(
        json.dumps({"text": f"document {i} " + " ".join(f"w{i * 7 % 101}" for _ in range(40))})
        + "\n"
        for i in range(n)
    ).encode()
    plain, packed = tmp_path / "a.jsonl", tmp_path / "b.jsonl.gz"
    plain.write_bytes(lines)
    packed.write_bytes(gzip.compress(lines))
    return [str(plain), str(packed)], len(lines)


def _read_logged(paths, monkeypatch) -> tuple[str, int]:
    """Reads ``paths`` in batches of 100 under a read stage logged on every batch;
    what it wrote and the documents read."""
    monkeypatch.setattr(progress, "LOG_EVERY", 0.0)  # a line per batch, not per 5 s
    read = ReadOptions(batch_size=100)
    problems = Problems()
    sources = expand_inputs(paths, read, problems)
    out = io.StringIO()
    count = 0
    with ReadProgress("log", "read", sources, out=out) as shown:
        for batch in read_batches(sources, read, problems):
            count += len(batch)
            shown.batch(batch)
    return out.getvalue(), count


def test_a_logged_read_counts_the_files_bytes_as_consumed(tmp_path, monkeypatch):
    paths, text_size = _corpus(tmp_path)
    size = sum(os.path.getsize(p) for p in paths)
    said, count = _read_logged(paths, monkeypatch)
    assert "\r" not in said
    assert said.endswith(f"read: done, {count:,} docs, {size:,} bytes in " + said.split(" in ")[-1])
    lines = list(RUNNING.finditer(said))
    assert len(lines) == count // 100  # a line per batch
    done = [float(m["done"].replace(",", "")) for m in lines]
    assert done == sorted(done)  # never backwards
    assert all(float(m["total"]) == round(size / 1e6, 1) for m in lines)
    for m in lines:  # the percentage of the megabytes shown, as far as their rounding says
        d, t = float(m["done"]), float(m["total"])
        low, high = 100 * max(d - 0.05, 0) / (t + 0.05), 100 * (d + 0.05) / (t - 0.05)
        assert low - 1 <= int(m["percent"]) <= high + 1, m[0]
    # Through the gzip'd file the bytes are its compressed ones: had its documents'
    # text been counted, the total would be passed half way through it.
    packed = [m for m in lines if int(m["docs"].replace(",", "")) > 3000]
    assert packed and all(float(m["done"]) <= float(m["total"]) for m in packed)
    assert text_size > os.path.getsize(paths[1]) * 2


def test_a_stage_with_a_count_says_its_total_and_percentage(monkeypatch):
    monkeypatch.setattr(progress, "LOG_EVERY", 0.0)
    out = io.StringIO()
    with Progress("log", "write", total=400, out=out) as shown:
        for _ in range(4):
            shown.update(100)
    said = out.getvalue().splitlines()
    assert said[0] == "write: start, 400 docs"
    assert [line.split(",")[0] for line in said[1:4]] == [
        "write: 100 of 400 docs (25%)",
        "write: 200 of 400 docs (50%)",
        "write: 300 of 400 docs (75%)",
    ]
    assert all("ETA" in line for line in said[1:4])
    assert re.fullmatch(r"write: done, 400 docs in [0-9.]+ s", said[-1])


def test_a_stage_that_fails_says_it_stopped():
    out = io.StringIO()
    with pytest.raises(KeyError), Progress("log", "keep", total=10, out=out) as shown:
        shown.update(3)
        raise KeyError("x")
    assert re.fullmatch(r"keep: stopped, 3 docs in [0-9.]+ s\n", out.getvalue().split("\n", 1)[1])


@pytest.mark.parametrize(
    "mode, percent, carriage", [("bar", True, True), ("none", False, False), ("log", False, False)]
)
def test_what_each_mode_writes(mode, percent, carriage):
    out = io.StringIO()
    with Progress(mode, "scan", total=50, out=out) as shown:
        shown.update(50)
    said = out.getvalue()
    assert (re.search(r"scan: +[0-9]+%\|", said) is not None) == percent
    assert ("\r" in said) == carriage
    assert (said == "") == (mode == "none")

"""Floods of bad input stay a few readable warning lines with exact counts."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from velmora_dedup import cli
from velmora_dedup.io.problems import Problems

PREFIX = "velmora-dedup: warning: "
PER_SOURCE = Problems().shown_per_source
PER_KIND = Problems().shown_per_kind
GOOD = json.dumps({"text": "a document of enough words to be read as one here"})

# What a bad line or file is, by the kind it is counted as.
BAD_LINE = {"bad JSON": "{", "bad record": "[1, 2]"}


def _write(root: Path, files: list[dict[str, int]]) -> None:
    """Each file: ``{kind: bad lines}`` among good ones; ``binary file``: a whole file."""
    for i, bad in enumerate(files):
        if "binary file" in bad:
            (root / f"f{i:03d}.txt").write_bytes(b"\0binary\0")
            continue
        lines = [GOOD]
        for kind, n in bad.items():
            lines += [BAD_LINE[kind]] * n
        (root / f"f{i:03d}.jsonl").write_text("\n".join(lines) + "\n")


def _expected(files: list[dict[str, int]]) -> tuple[dict[str, int], dict[str, int]]:
    """``(counts, shown)`` by kind: each file shows up to PER_SOURCE of a kind, and the
    run up to PER_KIND of a kind over all files, in input order."""
    counts: dict[str, int] = {}
    shown: dict[str, int] = {}
    for bad in files:
        for kind, n in bad.items():
            counts[kind] = counts.get(kind, 0) + n
            room = PER_KIND - shown.get(kind, 0)
            shown[kind] = shown.get(kind, 0) + min(n, PER_SOURCE, room)
    return counts, shown


# Floods: many bad lines in one file, many bad files of one kind, and the mixes.
FLOODS = {
    "one bad line": [{"bad JSON": 1}],
    "a few bad lines": [{"bad JSON": 3}],
    "many bad lines in one file": [{"bad JSON": 500}],
    "two kinds in one file": [{"bad JSON": 40, "bad record": 9}],
    # (and one good file: a run of binary files only reads no document, which is refused)
    "many files of one kind": [{"binary file": 1}] * 60 + [{}],
    "many files, many lines each": [{"bad record": 12}] * 9,
    "a cap per file, then one per kind": [{"bad JSON": 3}] * 10,
}


@pytest.mark.parametrize("files", FLOODS.values(), ids=FLOODS.keys())
def test_a_flood_is_a_few_lines_and_a_tally(tmp_path, capsys, files):
    root = tmp_path / "in"
    root.mkdir()
    _write(root, files)
    capsys.readouterr()
    assert cli.main([str(root), "-q", "-o", str(tmp_path / "out")]) == 0
    lines = capsys.readouterr().err.splitlines()
    assert all(line.startswith(PREFIX) for line in lines)
    lines = [line.removeprefix(PREFIX) for line in lines]
    counts, shown = _expected(files)
    total = sum(counts.values())
    rest = {kind: counts[kind] - shown[kind] for kind in counts if counts[kind] > shown[kind]}
    tally = 1 if total > 1 else 0
    assert len(lines) == sum(shown.values()) + len(rest) + tally
    # the rest of each kind counted in one line, then the skipped inputs by reason
    tail = lines[len(lines) - len(rest) - tally :]
    assert tail[: len(rest)] == [
        f"{n} more {kind} problems not shown" for kind, n in sorted(rest.items())
    ]
    if tally:
        reasons = ", ".join(f"{n} {kind}" for kind, n in sorted(counts.items()))
        assert tail[-1] == f"{total} bad inputs skipped, by reason: {reasons}"
    # and the summary's counts stay exact
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert summary["bad_input"] == total
    assert summary["bad_input_by_kind"] == counts


@pytest.mark.parametrize(
    "files", [FLOODS["many bad lines in one file"], FLOODS["many files of one kind"]]
)
def test_strict_still_stops_at_the_first(tmp_path, capsys, files):
    root = tmp_path / "in"
    root.mkdir()
    _write(root, files)
    capsys.readouterr()
    assert cli.main([str(root), "-q", "--strict", "-o", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("velmora-dedup: error: ")
    assert str(root / "f000") in err[0]

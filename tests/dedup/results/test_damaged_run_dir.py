"""A hand-edited summary.json, a threshold out of range, an output over the run: refused.

Each damaged summary is refused by both commands that read a run directory
(``retune`` and ``report``) in one line naming the field, exit 1; a threshold
outside (0, 1) or NaN is a usage error (exit 2) in every command that takes
one; an output directory that resolves to the run directory (a symbolic link,
a trailing slash, ``..``) or into its outputs is refused and the run left as
it was.
"""

from __future__ import annotations

import json
import math
import os
import shutil
from pathlib import Path

import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli


@pytest.fixture(scope="module")
def base_run(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("damaged")
    inputs = corpus.write_jsonl(root / "docs.jsonl", corpus.NAMES)
    out = root / "run"
    argv = [str(inputs), "--threshold", str(corpus.THRESHOLD), "--output-dir", str(out)]
    assert cli.main([*argv, "--quiet"]) == 0
    return out


@pytest.fixture
def run_dir(base_run, tmp_path) -> Path:
    copy = tmp_path / "run"
    shutil.copytree(base_run, copy)
    return copy


def _edit(**changes):
    def spoil(summary: dict) -> dict:
        summary.update(changes)
        return summary

    return spoil


def _drop(key):
    def spoil(summary: dict) -> dict:
        del summary[key]
        return summary

    return spoil


# (name, how summary.json is spoilt, the field the refusal names, what it says)
DAMAGED = [
    ("threshold missing", _drop("threshold"), "threshold", "lacks"),
    ("threshold as text", _edit(threshold="0.8"), "threshold", "not a number in (0, 1)"),
    ("threshold NaN", _edit(threshold=math.nan), "threshold", "not a number in (0, 1)"),
    ("threshold above 1", _edit(threshold=1.5), "threshold", "not a number in (0, 1)"),
    ("negative count", _edit(documents=-4), "documents", "not a whole number from 0 up"),
    ("count not whole", _edit(clusters=2.5), "clusters", "not a whole number from 0 up"),
    ("count as text", _edit(documents_removed="3"), "documents_removed", "whole number"),
    ("bands as text", _edit(bands="16"), "bands", "not a whole number from 1 up"),
    ("rows zero", _edit(rows=0), "rows", "not a whole number from 1 up"),
    ("floor NaN", _edit(candidates_floor=math.nan), "candidates_floor", "not a number in [0, 1]"),
    ("floor above threshold", _edit(candidates_floor=0.75), "candidates_floor", "above threshold"),
    ("unknown keep rule", _edit(keep_rule="best"), "keep_rule", "not one of first"),
    ("read options refused", _edit(read={"batch_size": 0}), "read", "--batch-size"),
    ("read options unknown", _edit(read={"colour": 1}), "read", "read options"),
    ("record without paths", _edit(input_files=[{"size": 3}]), "input_files", "no path"),
    ("record size text", _edit(input_files=[{"path": "x", "size": "3"}]), "input_files", "size"),
    ("peak memory text", _edit(peak_rss_mb="big"), "peak_rss_mb", "not a number from 0 up"),
    ("more slots than the sketch", _edit(bands=128), "bands x rows", "more than num_perm"),
    ("banding slots", _edit(banding={"bands": 1}), "banding", "rows"),
    ("no JSON object", lambda s: [s], "summary.json", "not a JSON object"),
    ("pass not text", _edit(**{"pass": 5}), "pass", "not a string"),
]


@pytest.mark.parametrize(("name", "spoil", "field", "says"), DAMAGED, ids=[d[0] for d in DAMAGED])
@pytest.mark.parametrize("command", ["retune", "report"])
def test_a_damaged_summary_is_refused_naming_the_field(
    run_dir, tmp_path, capsys, command, name, spoil, field, says
):
    path = run_dir / "summary.json"
    path.write_text(json.dumps(spoil(json.loads(path.read_text()))))
    if command == "retune":
        argv = ["retune", str(run_dir), "--threshold", "0.9", "--output-dir", str(tmp_path / "n")]
    else:
        argv = ["report", str(run_dir), "-o", str(tmp_path / "page.html")]
    capsys.readouterr()
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("velmora-dedup: error: ") and err.count("\n") == 1, err
    assert field in err and says in err, err
    assert "Traceback" not in err
    assert not (tmp_path / "n").exists() and not (tmp_path / "page.html").exists()


def _usage_error(argv, capsys) -> str:
    capsys.readouterr()
    with pytest.raises(SystemExit) as stop:
        cli.main(argv)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    return err.strip().splitlines()[-1]


BAD_THRESHOLDS = ["nan", "1.5", "1", "0", "-0.2", "inf"]
# A floor of candidates may be 0 or 1, an overlap 1 (every n-gram): the rest is refused.
ALLOWED = {
    ("--keep-candidates-above", "0"),
    ("--keep-candidates-above", "1"),
    ("--min-overlap", "1"),
}
THRESHOLD_FLAGS = [
    ("dedup", "--threshold"),
    ("retune", "--threshold"),
    ("dedup", "--keep-candidates-above"),
    ("decontaminate", "--min-overlap"),
]


@pytest.mark.parametrize(
    ("command", "flag", "value"),
    [(c, f, v) for c, f in THRESHOLD_FLAGS for v in BAD_THRESHOLDS if (f, v) not in ALLOWED],
)
def test_thresholds_outside_the_unit_interval_are_usage_errors(
    base_run, tmp_path, capsys, command, flag, value
):
    inputs = str(base_run.parent / "docs.jsonl")
    out = str(tmp_path / "out")
    argv = {
        "dedup": [inputs, flag, value, "--output-dir", out],
        "retune": ["retune", str(base_run), flag, value, "--output-dir", out],
        "decontaminate": ["decontaminate", inputs, "--reference", inputs, flag, value],
    }[command]
    if command == "decontaminate":
        argv += ["--output-dir", out]
    line = _usage_error(argv, capsys)
    assert flag in line and "under the floor" not in line, line
    assert not os.path.exists(out)


def _link(run: Path, tmp: Path) -> str:
    link = tmp / "link"
    link.symlink_to(run, target_is_directory=True)
    return str(link)


# (name, the --output-dir given, refused)
TARGETS = [
    ("the run directory", lambda run, tmp: str(run), True),
    ("a symbolic link to it", _link, True),
    ("a trailing slash", lambda run, tmp: str(run) + "/", True),
    ("through ..", lambda run, tmp: f"{run}/deduplicated/..", True),
    ("inside its deduplicated copy", lambda run, tmp: f"{run}/deduplicated", True),
    ("a directory of its own inside it", lambda run, tmp: f"{run}/retuned", False),
    ("beside it", lambda run, tmp: str(tmp / "retuned"), False),
]


@pytest.mark.parametrize(("name", "target", "refused"), TARGETS, ids=[t[0] for t in TARGETS])
def test_an_output_directory_over_the_run_is_refused(
    run_dir, tmp_path, capsys, name, target, refused
):
    before = {p.name: p.read_bytes() for p in run_dir.iterdir() if p.is_file()}
    out = target(run_dir, tmp_path)
    argv = ["retune", str(run_dir), "--threshold", "0.9", "--output-dir", out, "--quiet"]
    capsys.readouterr()
    assert cli.main(argv) == (1 if refused else 0)
    after = {p.name: p.read_bytes() for p in run_dir.iterdir() if p.is_file()}
    assert after == before
    if refused:
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "another directory than RUN_DIR" in err, err
    else:
        assert json.loads(Path(out, "summary.json").read_text())["threshold"] == 0.9


@pytest.mark.parametrize(
    ("name", "refused"),
    [("summary.json", True), ("clusters.parquet", True), (".", True), ("report.html", False)],
)
def test_the_report_page_never_overwrites_the_run(run_dir, capsys, name, refused):
    before = (run_dir / "summary.json").read_bytes()
    code = cli.main(["report", str(run_dir), "-o", str(run_dir / name)])
    assert code == (1 if refused else 0)
    assert (run_dir / "summary.json").read_bytes() == before
    if refused:
        assert "would overwrite the run" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("target", "run", "refused"),
    [
        ("memory:///out/run", "memory://out/run", True),  # one place, spelt two ways
        ("memory://out/run/", "memory://out/run", True),
        ("memory://out/run/deduplicated/x", "memory://out/run", True),
        ("memory://out/run/retuned", "memory://out/run", False),
        ("memory://out/run2", "memory://out/run", False),
        ("memory://out/run", "out/run", False),  # a URL is no local path
    ],
)
def test_output_directories_at_urls_over_the_run(target, run, refused):
    from velmora_dedup.results.run_dir import clobbers

    assert clobbers(target, run) is refused


@pytest.mark.parametrize(
    ("threshold", "says"),
    [
        (math.nan, "does not lie between 0 and 1"),
        (1.5, "does not lie between 0 and 1"),
        (0.0, "does not lie between 0 and 1"),
        (0.05, "under the floor"),
    ],
)
def test_deciding_a_saved_run_refuses_thresholds_it_cannot_give(base_run, threshold, says):
    from velmora_dedup.errors import RetuneError
    from velmora_dedup.passes.retune import decide, load_run

    run = load_run(str(base_run))
    with pytest.raises(RetuneError, match=says):
        decide(run, threshold)
    # at the run's own threshold, the run's own answer
    summary = json.loads((base_run / "summary.json").read_text())
    assert int((~decide(run, summary["threshold"]).keep).sum()) == summary["documents_removed"]

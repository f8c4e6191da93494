"""The command's flags come from the options' fields and are those it had before.

``options_before.json`` was recorded from every subcommand's parser before the
flags were built from field metadata: each option's flags, dest, default,
choices, nargs, required, const and action. The parsers built now must give the
same, option by option and in the same order (the order of --help).
"""

from __future__ import annotations

import argparse
import json
import re
from dataclasses import MISSING, fields
from pathlib import Path

import pytest

import velmora_dedup
from velmora_dedup import cli
from velmora_dedup.cli import decontaminate, dedup, lines, report, retune
from velmora_dedup.config import (
    DaskOptions,
    DecontaminateOptions,
    DedupOptions,
    LinesOptions,
    LocalOptions,
    OutputOptions,
    ReadOptions,
)
from velmora_dedup.config.fields import dest_of, from_args

BEFORE = json.loads((Path(__file__).with_name("options_before.json")).read_text())
PARSERS = {
    "dedup": dedup.build_parser,
    "lines": lines.build_parser,
    "decontaminate": decontaminate.build_parser,
    "retune": retune.build_parser,
    "report": report.build_parser,
}


# Flags added after the recording: the one-letter forms of the flags typed most often,
# by subcommand, and --version. describe() leaves them out so that every recorded
# option is still compared as it was; test_short_flags_and_version checks them.
ADDED_SHORT = {
    "dedup": {"-o": "output_dir", "-q": "quiet"},
    "lines": {"-o": "output_dir", "-q": "quiet"},
    "decontaminate": {"-o": "output_dir", "-q": "quiet"},
    "retune": {"-o": "output_dir", "-q": "quiet"},
    "report": {"-q": "quiet"},
}
# Options new as a whole, by subcommand (dest): left out of the comparison as well.
ADDED_OPTIONS = {
    "report": {"quiet"},
    **{command: {"progress"} for command in ("dedup", "lines", "decontaminate")},
    "retune": {"progress", "decisions"},
}
# Defaults changed since the recording, by (subcommand, dest): (recorded, now). Each is
# a change of a default answer, recorded in docs/decisions.md.
CHANGED_DEFAULTS = {
    (command, "id_field"): (None, "id")  # JSON Lines ids from the records' id field
    for command in ("dedup", "lines", "decontaminate")
}
# Recorded options changed on purpose since, by subcommand and dest: what they are now.
# retune's --threshold may be left out when --decisions is given (the run's own is used).
CHANGED = {"retune": {"threshold": {"required": False}}}


def describe(parser: argparse.ArgumentParser, command: str | None = None) -> list[dict]:
    """Each option as the recording described it (values JSON can hold kept as they are),
    without the flags added since (those of ``command`` in ``ADDED_SHORT``)."""
    added = ADDED_SHORT.get(command, {})
    out = []
    for a in parser._actions:
        if isinstance(a, (argparse._HelpAction, argparse._VersionAction)):
            continue
        if a.dest in ADDED_OPTIONS.get(command, ()):
            continue
        default = a.default
        if default is not None and not isinstance(default, (int, float, str, bool, list)):
            default = repr(default)
        const = (
            a.const if isinstance(a.const, (int, float, str, bool, type(None))) else repr(a.const)
        )
        out.append(
            {
                "flags": [o for o in a.option_strings if o not in added] or [a.dest],
                "dest": a.dest,
                "default": default,
                "choices": list(a.choices) if a.choices else None,
                "nargs": a.nargs,
                "required": a.required,
                "const": const,
                "action": type(a).__name__,
            }
        )
    return out


def test_the_recording_covers_every_subcommand():
    assert set(BEFORE) == set(PARSERS)
    assert all(BEFORE[name] for name in BEFORE)


@pytest.mark.parametrize("command", sorted(PARSERS))
def test_options_are_those_of_before(command):
    now = describe(PARSERS[command](), command)
    before = BEFORE[command]
    assert [o["dest"] for o in now] == [o["dest"] for o in before]
    for was, is_ in zip(before, now, strict=True):
        changed = CHANGED_DEFAULTS.get((command, was["dest"]))
        if changed is not None:
            assert (was["default"], is_["default"]) == changed
            was = {**was, "default": changed[1]}
        was = {**was, **CHANGED.get(command, {}).get(was["dest"], {})}
        assert is_ == was, f"{command} {was['flags']}"


@pytest.mark.parametrize("command", sorted(PARSERS))
def test_help_runs_and_lists_every_flag(command, capsys):
    argv = [] if command == "dedup" else [command]
    with pytest.raises(SystemExit) as stop:
        cli.main([*argv, "--help"])
    assert stop.value.code == 0
    text = capsys.readouterr().out
    for option in BEFORE[command]:
        for flag in option["flags"]:
            shown = flag if flag.startswith("-") else None
            if shown is not None:
                assert shown in text, f"{command}: {flag} missing from --help"


# The fields each command sets from its flags: (parser, options class, fields with a
# flag of their own on that parser).
FLAGGED = [
    ("dedup", DedupOptions),
    ("dedup", ReadOptions),
    ("dedup", OutputOptions),
    ("dedup", LocalOptions),
    ("dedup", DaskOptions),
    ("lines", LinesOptions),
    ("decontaminate", DecontaminateOptions),
]


@pytest.mark.parametrize("command, cls", FLAGGED, ids=lambda v: getattr(v, "__name__", v))
def test_each_flag_takes_its_default_and_choices_from_its_field(command, cls):
    actions = {a.dest: a for a in PARSERS[command]()._actions}
    seen = 0
    for f in fields(cls):
        meta = f.metadata
        if "flag" not in meta or dest_of(f) not in actions:
            continue
        action = actions[dest_of(f)]
        if [o for o in action.option_strings if o.startswith("--")] != [meta["flag"]]:
            continue  # another group's flag of the same name (--threads, --min-words)
        seen += 1
        short = [o for o in action.option_strings if not o.startswith("--")]
        assert short == ([meta["short"]] if meta.get("short") else []), f.name
        if isinstance(f.default, bool):
            # a switch defaults to off whatever the field's default
            assert action.default is False and action.const is True, f.name
        else:
            expected = None if f.default is MISSING else f.default
            assert action.default == expected, f.name
        if meta["choices"] is not None:
            assert tuple(action.choices) == tuple(meta["choices"]), f.name
        assert action.required == (f.default is MISSING), f.name
    assert seen > 0


@pytest.mark.parametrize(
    "argv, group, expected",
    [
        ([], "dedup", DedupOptions()),
        ([], "read", ReadOptions()),
        ([], "local", LocalOptions()),
        (["--no-exact"], "dedup", DedupOptions(exact=False)),
        (["--threshold", "0.7", "--num-perm", "64"], "dedup", DedupOptions(0.7, 64)),
        (["--threads", "3"], "dedup", DedupOptions(threads=3)),
        (["--threads", "3"], "read", ReadOptions(threads=3)),
        (["--keep", "field", "--keep-field", "n"], "read", ReadOptions(keep_field="n")),
        (["--shingle", "char", "--ngram", "3"], "dedup", DedupOptions(ngram=3, shingle="char")),
        (["--local-index", "disk", "--work-dir", "w"], "local", LocalOptions("w", False, "disk")),
        (
            ["--output-dir", "o", "--jsonl", "--keep-candidates-above", "0.5"],
            "output",
            OutputOptions(output_dir="o", jsonl=True, candidates_above=0.5),
        ),
        (["--quiet"], "output", OutputOptions(top=0, progress=False)),
        (["--progress", "log"], "output", OutputOptions(progress="log")),
        # asked for by name, progress is shown under --quiet too
        (["--quiet", "--progress", "bar"], "output", OutputOptions(top=0, progress="bar")),
        (["--progress", "none"], "output", OutputOptions(progress=False)),
        ([], "output", OutputOptions(progress=True)),
    ],
)
def test_parsed_flags_make_the_options_a_caller_would(argv, group, expected):
    _, options = dedup.parse_args(["x", *argv])
    assert getattr(options, group) == expected


@pytest.mark.parametrize(
    "parse, expected",
    [
        (
            lambda: from_args(
                LinesOptions,
                lines.build_parser().parse_args(["x", "--min-docs", "3", "--output-dir", "o"]),
            ),
            LinesOptions(min_docs=3),
        ),
        (
            lambda: from_args(
                LinesOptions,
                lines.build_parser().parse_args(
                    [
                        "x",
                        "--min-docs",
                        "2",
                        "--output-dir",
                        "o",
                        "--unit",
                        "paragraph",
                        "--keep-first",
                    ]
                ),
            ),
            LinesOptions(min_docs=2, unit="paragraph", keep_first=True),
        ),
        (
            lambda: from_args(
                DecontaminateOptions,
                decontaminate.build_parser().parse_args(
                    ["c", "--reference", "r", "--output-dir", "o", "--ngram", "8", "--write-clean"]
                ),
            ),
            DecontaminateOptions(ngram=8, write_clean=True),
        ),
    ],
)
def test_pass_flags_make_the_pass_options(parse, expected):
    assert parse() == expected


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--threshold", "1.5"], "--threshold must lie strictly between 0 and 1"),
        (["--batch-size", "0"], "--batch-size must be from 1 to 16777216"),
        (["--keep", "field"], "--keep field needs --keep-field NAME"),
        (["--drop-bad"], "--drop-bad needs --write-deduplicated"),
        (["--top", "-1"], "--top must be from 0"),
        (["--progress", "often"], "argument --progress: invalid choice: 'often'"),
    ],
)
def test_a_refused_option_is_a_usage_error_with_the_checks_message(argv, message, capsys):
    with pytest.raises(SystemExit) as stop:
        dedup.parse_args(["x", *argv])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize(
    "command, short, dest",
    [(c, s, d) for c, added in sorted(ADDED_SHORT.items()) for s, d in sorted(added.items())],
)
def test_short_flags_and_version(command, short, dest, capsys):
    parser = PARSERS[command]()
    by_flag = {o: a for a in parser._actions for o in a.option_strings}
    long = "--" + dest.replace("_", "-")
    # the short flag is the long one: same action, same dest, listed beside it in --help
    assert by_flag[short] is by_flag[long]
    assert by_flag[short].dest == dest
    assert re.search(rf"{short}( \S+)?, {long}", parser.format_help())
    # and nothing recorded before used that letter for something else
    assert all(short not in o["flags"] for o in BEFORE[command])
    argv = [] if command == "dedup" else [command]
    with pytest.raises(SystemExit) as stop:
        cli.main([*argv, "--version"])
    assert stop.value.code == 0
    assert capsys.readouterr().out.strip() == f"velmora-dedup {velmora_dedup.__version__}"

"""The report's options check themselves, and the page finds a run's text where the
command line would have found it."""

from __future__ import annotations

import dataclasses

import pytest

from velmora_dedup import cli, report
from velmora_dedup.config.report import ReportLimits, TextOptions
from velmora_dedup.errors import OptionError


def _by_the_command_line(command: list[str]) -> tuple[str, str]:
    """The text field and column the whole command line parses from ``command``."""
    try:
        known, _ = cli.build_parser().parse_known_args(command[1:])
    except SystemExit:
        return ("text", "text")
    return (known.text_field, known.column)


@pytest.mark.parametrize(
    "command",
    [
        ["velmora-dedup", "in.jsonl"],
        ["velmora-dedup", "in.jsonl", "--text-field", "body", "--column", "content"],
        ["velmora-dedup", "in.jsonl", "--text-field=body", "--column=content"],
        # abbreviations the command line takes as well
        ["velmora-dedup", "in.jsonl", "--tex", "body", "--colu", "content"],
        # other flags and their values around them, the last of a repeated flag wins
        [
            "velmora-dedup",
            "a.jsonl",
            "b.parquet",
            "--threshold",
            "0.8",
            "--keep-field",
            "column",
            "--column",
            "first",
            "--column",
            "second",
            "--output-dir",
            "out",
        ],
        # after "--" every word is an input
        ["velmora-dedup", "--column", "c", "--", "--text-field", "x"],
        # a flag without its value: nothing is taken from the command
        ["velmora-dedup", "in.jsonl", "--column", "c", "--text-field"],
        ["/usr/bin/velmora-dedup", "in.parquet", "--engine", "dask", "--column", "c"],
    ],
)
def test_a_recorded_command_gives_the_text_options_of_the_command_line(command):
    got = report.text_options({"command": command})
    assert (got.text_field, got.column) == _by_the_command_line(command)


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("largest_clusters", -1),
        ("members_shown", 2.5),
        ("sources", "20"),
        ("samples", True),
        ("curve_points", 1),
        ("excerpt_chars", 0),
        ("token_chars", 0),
        ("record_bytes", 0),
        ("context_words", -3),
        ("diff_words", None),
    ],
)
def test_report_limits_refuse_what_no_page_can_show(name, value):
    with pytest.raises(OptionError, match=f"ReportLimits.{name} must be") as caught:
        ReportLimits(**{name: value})
    # an option refusal is a ValueError to a caller that knows only the builtins
    assert isinstance(caught.value, ValueError)


def test_report_limits_take_their_smallest_values():
    # Every field at the least it may be: a page is still made of them.
    smallest = {
        f.name: (2 if f.name == "curve_points" else 0) for f in dataclasses.fields(ReportLimits)
    }
    for name in ("excerpt_chars", "token_chars", "record_bytes"):
        smallest[name] = 1
    limits = ReportLimits(**smallest)
    assert dataclasses.asdict(limits) == smallest


@pytest.mark.parametrize(
    ("kwargs", "refused"),
    [
        ({"text_field": 3}, "text_field"),
        ({"column": None}, "column"),
        ({"text_field": b"text"}, "text_field"),
    ],
)
def test_text_options_refuse_a_name_that_is_not_a_string(kwargs, refused):
    with pytest.raises(OptionError, match=f"TextOptions.{refused} must be a string"):
        TextOptions(**kwargs)


def test_text_options_take_an_empty_name():
    # A JSON record may have a field named "": the option names it.
    assert TextOptions(text_field="", column="").text_field == ""

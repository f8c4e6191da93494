"""The output tables' reference pages say of every column what its schema says, and
the docs build stops with a clear reason when there is nothing to document."""

from __future__ import annotations

import importlib
import re
import sys
import types
from dataclasses import dataclass
from pathlib import Path

import pyarrow as pa
import pytest

GENERATOR = Path(__file__).resolve().parents[3] / "docs" / "gen_tables.py"


def _generator():
    # The hook is a file of the docs, not a module of the package: imported from there.
    if str(GENERATOR.parent) not in sys.path:
        sys.path.insert(0, str(GENERATOR.parent))
    return importlib.import_module(GENERATOR.stem)


gen = _generator()


@dataclass(frozen=True)
class Table:
    name: str
    schema: pa.Schema
    description: str


def _field(name, type_, doc, nullable=True):
    return pa.field(name, type_, nullable=nullable, metadata={b"doc": doc.encode("utf-8")})


TABLES = [
    Table(
        "clusters.parquet",
        pa.schema(
            [
                _field("id", pa.string(), "the document's id", nullable=False),
                _field("keep", pa.bool_(), "true | false: whether it stays"),
                _field("similarity", pa.float64(), "to the document it duplicates,\nNaN if none"),
            ]
        ),
        "One row per document.\n\nIn input order.",
    ),
    Table(
        "candidate_buckets.parquet",
        pa.schema(
            [
                _field("buckets", pa.list_(pa.int64()), "the large buckets it is in"),
                _field("sketch", pa.binary(), "its sketch, once", nullable=False),
                _field("source", pa.dictionary(pa.int32(), pa.string()), "the input file"),
            ]
        ),
        "Members of the large buckets.",
    ),
    Table("empty.jsonl", pa.schema([]), "A table without columns."),
]


def _cells(row: str) -> list[str]:
    """The cells of a Markdown table row, escaped pipes taken back."""
    inner = row.strip()[1:-1]
    return [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", inner)]


def _rows(page: str) -> list[list[str]]:
    rows = [line for line in page.splitlines() if line.startswith("|")]
    return [_cells(r) for r in rows[2:]]  # after the head and its rule


@pytest.mark.parametrize("table", TABLES, ids=lambda t: t.name)
def test_a_table_page_lists_each_column_as_its_schema_does(table):
    page = gen.pages(TABLES)[gen.page_name(table)]
    expected = [
        [
            f"`{f.name}`",
            f"`{f.type}`",
            "yes" if f.nullable else "no",
            " ".join(f.metadata[b"doc"].decode().split()),
        ]
        for f in table.schema
    ]
    assert _rows(page) == expected
    assert page.startswith(f"# `{table.name}`\n\n{table.description.strip()}\n")


def test_the_overview_links_every_table_page_once():
    generated = gen.pages(TABLES)
    rows = _rows(generated["tables/index.md"])
    assert [r[0] for r in rows] == [f"[`{t.name}`]({Path(gen.page_name(t)).name})" for t in TABLES]
    assert [int(r[1]) for r in rows] == [len(t.schema) for t in TABLES]
    # each linked page is one of those generated, and every generated page is reached
    linked = {"tables/" + re.search(r"\((.*)\)", r[0]).group(1) for r in rows}
    assert linked | {"tables/index.md"} == set(generated)
    assert [r[2] for r in rows] == [t.description.split("\n\n")[0] for t in TABLES]


@pytest.mark.parametrize(
    ("nav", "expected"),
    [
        (
            [{"Home": "index.md"}, {"Reference": [{"Python API": "api.md"}]}],
            [{"Home": "index.md"}, {"Reference": [{"Python API": "api.md"}, "TABLES"]}],
        ),
        # a second build of a served site lists them once
        (
            [{"Reference": [{"Python API": "api.md"}, {"Output tables": []}]}],
            [{"Reference": [{"Python API": "api.md"}, "TABLES"]}],
        ),
    ],
    ids=["first", "again"],
)
def test_the_pages_are_listed_under_reference(nav, expected):
    gen.add_to_nav(nav, TABLES)
    entries = [{"Overview": "tables/index.md"}] + [{t.name: gen.page_name(t)} for t in TABLES]
    want = [
        {k: [{"Output tables": entries} if e == "TABLES" else e for e in v]}
        if k == "Reference"
        else {k: v}
        for d in expected
        for k, v in d.items()
    ]
    assert nav == want


def _refusal(what):
    with pytest.raises(gen.TablesMissing) as caught:
        what()
    return str(caught.value)


@pytest.mark.parametrize(
    ("module", "reason"),
    [
        (types.ModuleType("velmora_dedup.io.tables"), "defines no TABLES"),
        (None, "which this package does not have"),
    ],
    ids=["without-TABLES", "without-the-module"],
)
def test_the_docs_build_stops_when_there_are_no_tables(monkeypatch, module, reason):
    # None in sys.modules makes the import fail as a missing module does.
    monkeypatch.setitem(sys.modules, "velmora_dedup.io.tables", module)
    assert reason in _refusal(gen.load_tables)


@pytest.mark.parametrize(
    ("tables", "reason"),
    [
        (
            [Table("t.parquet", pa.schema([pa.field("x", pa.int64())]), "no doc")],
            "column x of t.parquet has no description",
        ),
        (
            [Table("t.parquet", pa.schema([]), "one"), Table("t.jsonl", pa.schema([]), "two")],
            "two tables would share the page tables/t.md",
        ),
    ],
    ids=["undescribed-column", "same-page"],
)
def test_tables_that_cannot_be_documented_are_refused(tables, reason):
    assert reason in _refusal(lambda: gen.pages(tables))


def test_a_navigation_without_reference_is_refused():
    nav = [{"Home": "index.md"}, {"Guide": [{"Outputs": "outputs.md"}]}]
    assert _refusal(lambda: gen.add_to_nav(nav, TABLES)).endswith(
        "no nav section Reference for the output tables"
    )
    assert nav == [{"Home": "index.md"}, {"Guide": [{"Outputs": "outputs.md"}]}]

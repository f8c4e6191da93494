"""The reference page of every output table, made from the tables' schemas in code.

An mkdocs hook (``hooks:`` in mkdocs.yml): at build time it reads
``velmora_dedup.io.tables.TABLES``, adds one page per table under
``tables/`` (its description, then each column's name, type, whether it may be
null and its one-line description) and an overview of them all, and lists them
in the navigation under Reference. A column is described where the schema is
written, in ``field.metadata[b"doc"]``, so the pages never drift from what a run
writes; the pages exist only in the built site and are never written to docs/.

``python docs/gen_tables.py OUT_DIR`` writes the same pages as files, to read
them without building the site.
"""

from __future__ import annotations

import importlib
import sys
from pathlib import Path, PurePosixPath

FOLDER = "tables"
SECTION = "Reference"
NAV_TITLE = "Output tables"


class TablesMissing(Exception):
    """The package offers no table schemas to document."""


def load_tables():
    """``velmora_dedup.io.tables.TABLES``, or a clear refusal without it."""
    try:
        import velmora_dedup  # noqa: F401
    except ImportError as error:
        raise TablesMissing(
            "the output tables' reference is generated from the installed package, which "
            f"cannot be imported ({error}): install it first (make install)"
        ) from None
    try:
        tables = importlib.import_module("velmora_dedup.io.tables")
    except ImportError as error:
        raise TablesMissing(
            "the output tables' reference is generated from velmora_dedup.io.tables, "
            f"which this package does not have ({error})"
        ) from None
    found = getattr(tables, "TABLES", None)
    if not found:
        raise TablesMissing(
            "velmora_dedup.io.tables defines no TABLES: the output tables' reference "
            "is generated from it"
        )
    return list(found)


def _cell(text: object) -> str:
    # A table cell is one line, and a pipe would end it.
    return " ".join(str(text).split()).replace("|", "\\|")


def _doc(table, field) -> str:
    meta = field.metadata or {}
    doc = meta.get(b"doc")
    if not doc:
        raise TablesMissing(f"column {field.name} of {table.name} has no description (doc)")
    return doc.decode("utf-8")


def page_name(table) -> str:
    """The page of a table, by its file name without the extension."""
    return f"{FOLDER}/{PurePosixPath(table.name).name.split('.')[0]}.md"


def table_page(table) -> str:
    """Markdown of one table's page."""
    lines = [
        f"# `{table.name}`",
        "",
        table.description.strip(),
        "",
        "| column | type | nullable | description |",
        "| --- | --- | --- | --- |",
    ]
    for field in table.schema:
        lines.append(
            f"| `{field.name}` | `{_cell(field.type)}` | {'yes' if field.nullable else 'no'} "
            f"| {_cell(_doc(table, field))} |"
        )
    lines += [
        "",
        "This page is generated from the table's schema in `velmora_dedup.io.tables`.",
    ]
    return "\n".join(lines) + "\n"


def overview_page(tables) -> str:
    """Markdown of the page that lists every table."""
    lines = [
        f"# {NAV_TITLE}",
        "",
        "Every table a run writes, one page each with its columns. What the runs do with "
        "them is told in [Outputs](../outputs.md).",
        "",
        "| table | columns | what it holds |",
        "| --- | --- | --- |",
    ]
    for table in tables:
        first = table.description.strip().split("\n\n")[0]
        target = PurePosixPath(page_name(table)).name
        lines.append(f"| [`{table.name}`]({target}) | {len(table.schema)} | {_cell(first)} |")
    return "\n".join(lines) + "\n"


def pages(tables) -> dict[str, str]:
    """``{page path under docs: markdown}`` of the overview and every table."""
    out = {f"{FOLDER}/index.md": overview_page(tables)}
    for table in tables:
        name = page_name(table)
        if name in out:
            raise TablesMissing(f"two tables would share the page {name}: {table.name}")
        out[name] = table_page(table)
    return out


def nav_entries(tables) -> list[dict[str, str]]:
    return [{"Overview": f"{FOLDER}/index.md"}] + [{t.name: page_name(t)} for t in tables]


def add_to_nav(nav, tables) -> None:
    """List the pages under the navigation's Reference section (once, however often
    a served site is built again)."""
    for entry in nav or []:
        if isinstance(entry, dict) and SECTION in entry:
            kept = [e for e in entry[SECTION] if not (isinstance(e, dict) and NAV_TITLE in e)]
            entry[SECTION] = kept + [{NAV_TITLE: nav_entries(tables)}]
            return
    raise TablesMissing(f"mkdocs.yml has no nav section {SECTION} for the output tables")


# ---- the mkdocs hook --------------------------------------------------------

_generated: dict[str, str] = {}


def on_config(config):
    from mkdocs.exceptions import PluginError

    try:
        tables = load_tables()
        generated = pages(tables)
        add_to_nav(config.nav, tables)
    except TablesMissing as error:
        raise PluginError(str(error)) from None
    _generated.clear()
    _generated.update(generated)
    return config


def on_files(files, config):
    from mkdocs.exceptions import PluginError
    from mkdocs.structure.files import File

    for name, text in _generated.items():
        if files.get_file_from_path(name) is not None:
            raise PluginError(f"docs/{name} is generated: remove the file of that name")
        files.append(File.generated(config, name, content=text))
    return files


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: python docs/gen_tables.py OUT_DIR", file=sys.stderr)
        return 2
    try:
        generated = pages(load_tables())
    except TablesMissing as error:
        print(f"gen_tables: {error}", file=sys.stderr)
        return 1
    for name, text in generated.items():
        path = Path(argv[0]) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

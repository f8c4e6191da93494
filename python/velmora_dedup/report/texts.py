"""Reading a few sample documents back from a run's inputs: only their first bytes,
only from files that are still what the run read."""

from __future__ import annotations

import argparse
import json
import logging
import os
import re
from collections.abc import Iterable

import pyarrow as pa
import pyarrow.parquet as pq

from velmora_dedup.config.report import TextOptions
from velmora_dedup.io.base import shown
from velmora_dedup.io.fingerprints import check_record
from velmora_dedup.io.jsonl_lines import open_lines
from velmora_dedup.io.remote import arrow_file, is_url, open_binary
from velmora_dedup.report.load import RunTables

__all__ = ["READ_BLOCK", "read_documents", "text_options", "unchanged_inputs"]

log = logging.getLogger("velmora_dedup")


def _text_flags() -> argparse.ArgumentParser:
    """The two flags of the command that say where the text is, and nothing else.

    A run records its command with every flag spelled in full, so these two are
    found here where the whole command line would find them; the inputs and every
    other flag are left unparsed. Runs that record their read options are read from
    those: this serves a summary that records only the command.
    """
    p = argparse.ArgumentParser(add_help=False, exit_on_error=False)
    p.add_argument("--text-field", default=TextOptions.text_field)
    p.add_argument("--column", default=TextOptions.column)
    return p


def text_options(summary: dict) -> TextOptions:
    """The text field and column the run read: its read options as the summary
    records them, else from the command that reproduces it, else the defaults."""
    read = summary.get("read")
    if isinstance(read, dict):
        field_, column = read.get("text_field"), read.get("column")
        if isinstance(field_, str) and isinstance(column, str):
            return TextOptions(text_field=field_, column=column)
    command = summary.get("command")
    if not isinstance(command, list) or not all(isinstance(c, str) for c in command):
        return TextOptions()
    args = list(command)
    if args and os.path.basename(args[0]).startswith("velmora-dedup"):
        args = args[1:]
    try:
        known, _ = _text_flags().parse_known_args(args)
    except (argparse.ArgumentError, SystemExit):
        return TextOptions()
    return TextOptions(text_field=known.text_field, column=known.column)


READ_BLOCK = 1 << 20  # bytes read at once while looking for a record


def _record_prefixes(f, lines: set[int], limit: int) -> dict[int, tuple[bytes, bool]]:
    """``{line: (first bytes, whole)}`` of the wanted ``lines`` (numbered from 1) of a
    binary file: at most ``limit`` bytes of each, and ``whole`` when that is all of it.

    The file is read a block at a time and every line before the wanted ones is
    only counted, so a line of any length costs one block of memory.
    """
    out: dict[int, tuple[bytes, bool]] = {}
    last = max(lines)
    number = 1
    held = bytearray() if number in lines else None
    cut = False
    while number <= last:
        block = f.read(READ_BLOCK)
        if not block:
            break
        at = 0
        while number <= last:
            end = block.find(b"\n", at)
            stop = len(block) if end < 0 else end
            if held is not None:
                room = limit - len(held)
                cut = cut or stop - at > room
                held += block[at : min(stop, at + room)]
            if end < 0:
                break
            if held is not None:
                out[number] = (bytes(held), not cut)
            number += 1
            held, cut = (bytearray() if number in lines else None), False
            at = end + 1
    if held is not None and number <= last and (held or cut):
        out[number] = (bytes(held), not cut)  # the last line, without a newline
    return out


_FIELD = re.compile(rb'"((?:[^"\\]|\\.)*)"\s*:\s*"')


def _cut_text(raw: bytes, text_field: str) -> str | None:
    """The start of the string ``text_field`` of a JSON record cut short: what of the
    value is there, escapes decoded, bytes that do not decode replaced."""
    for m in _FIELD.finditer(raw):
        try:
            name = json.loads(b'"' + m.group(1) + b'"')
        except ValueError:
            continue
        if name != text_field:
            continue
        body = raw[m.end() :].decode("utf-8", "replace")
        end = re.search(r'(?<!\\)(?:\\\\)*"', body)
        if end is not None:
            body = body[: end.end() - 1]
        # an escape cut in the middle is dropped
        body = re.sub(r"\\(u[0-9a-fA-F]{0,3})?$", "", body)
        try:
            text = json.JSONDecoder(strict=False).decode('"' + body + '"')
        except ValueError:
            return body
        # a surrogate pair cut in two leaves half of it
        return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    return None


def _record_text(raw: bytes, whole: bool, text_field: str) -> str | None:
    if whole:
        record = json.loads(raw.decode("utf-8"))
        value = record.get(text_field) if isinstance(record, dict) else None
        return value if isinstance(value, str) else None
    return _cut_text(raw, text_field)


def _jsonl_texts(
    path: str, lines: set[int], text_field: str, limit: int = 256 * 1024
) -> dict[int, str]:
    out: dict[int, str] = {}
    with open_lines(path) as f:
        found = _record_prefixes(f, lines, limit)
    for number, (raw, whole) in found.items():
        value = _record_text(raw, whole, text_field)
        if value is not None:
            out[number] = value
    return out


def _parquet_texts(
    path: str, rows: set[int], column: str, limit: int = 256 * 1024
) -> dict[int, str]:
    out: dict[int, str] = {}
    if is_url(path):
        fs, inner = arrow_file(path)
        f = pq.ParquetFile(fs.open_input_file(inner))
    else:
        f = pq.ParquetFile(path)
    start = 0
    for group in range(f.metadata.num_row_groups):
        n = f.metadata.row_group(group).num_rows
        inside = [r for r in rows if start <= r < start + n]
        if inside:
            values = f.read_row_group(group, columns=[column])[column]
            for r in inside:
                value = values[r - start].as_py()
                if isinstance(value, bytes):
                    value = value[:limit].decode("utf-8", "replace")
                if isinstance(value, str):
                    out[r] = value[:limit]
            del values
        start += n
    return out


def _text_file(path: str, limit: int = 256 * 1024) -> str:
    with open_binary(path) if is_url(path) else open(path, "rb") as f:
        return f.read(limit).decode("utf-8", "replace")


def read_documents(
    tables: RunTables, docs: Iterable[int], opts: TextOptions, limit: int = 256 * 1024
) -> dict[int, str]:
    """The first ``limit`` bytes' text of documents ``docs`` (numbers) read again from
    their inputs, by file; a document whose file cannot be read (moved, changed,
    another directory) is left out."""
    docs = sorted(set(docs))
    if not docs:
        return {}
    rows = tables.clusters.select(["source", "line", "row"]).take(pa.array(docs)).to_pylist()
    by_file: dict[tuple[str, str], dict[int, int]] = {}
    for doc, r in zip(docs, rows, strict=True):
        if r["line"] is not None:
            by_file.setdefault((r["source"], "jsonl"), {})[r["line"]] = doc
        elif r["row"] is not None:
            by_file.setdefault((r["source"], "parquet"), {})[r["row"]] = doc
        else:
            by_file.setdefault((r["source"], "text"), {})[0] = doc
    out: dict[int, str] = {}
    for (path, kind), wanted in by_file.items():
        try:
            if kind == "jsonl":
                texts = _jsonl_texts(path, set(wanted), opts.text_field, limit)
            elif kind == "parquet":
                texts = _parquet_texts(path, set(wanted), opts.column, limit)
            else:
                texts = {0: _text_file(path, limit)}
        except (OSError, ValueError, EOFError, pa.ArrowException) as error:
            log.info("report: %s not read again: %s", path, error)
            continue
        for position, doc in wanted.items():
            if position in texts:
                out[doc] = texts[position]
    return out


def unchanged_inputs(tables: RunTables, docs: list[int]) -> list[int]:
    """The documents of ``docs`` whose input files are what the run read (by its record
    of sizes and hashes), so that no other text is shown as the run's; each changed
    file is named in a note on the page."""
    if not docs:
        return docs
    sources = tables.clusters["source"].take(pa.array(docs, pa.int64())).to_pylist()
    changes = check_record(tables.summary, set(sources))
    if changes is None:
        tables.notes.append(
            "This run's summary records no sizes or hashes of its inputs (a run of an earlier "
            "version): the sample texts are read from the inputs as they are now, which "
            "cannot be checked against what the run read."
        )
        return docs
    changed = set()
    for change in changes:
        changed.add(shown(change.path))
        tables.notes.append(
            f"{change}: its sample texts are not shown (they would not be the run's)."
        )
    return [d for d, source in zip(docs, sources, strict=True) if source not in changed]

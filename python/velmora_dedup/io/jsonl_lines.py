"""JSON Lines, line by line: the lines of a file (plain or compressed, local or at a URL) and each line read as a record."""

from __future__ import annotations

import json
import math
from collections.abc import Iterator

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.base import regular_file, shown, too_large
from velmora_dedup.io.compression import STREAM_ERRORS, compression_of, open_compressed
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.progress import watch_position
from velmora_dedup.io.remote import is_url, open_binary

__all__ = [
    "SKIP_PIECE",
    "jsonl_records",
    "keep_number",
    "open_lines",
    "parse_line",
    "read_lines",
    "records_of",
]


def open_lines(path: str):
    """A JSON Lines file opened for reading bytes, decompressed when its name ends in
    .gz, .zst/.zstd, .bz2 or .xz. A URL is opened through its file system, streamed as
    a local file is."""
    kind = compression_of(path)
    if is_url(path):
        return open_binary(path, kind)
    return watch_position(path, open(path, "rb")) if kind is None else open_compressed(path)


# Bytes read at a time while passing over the rest of a line that is too long.
SKIP_PIECE = 1 << 20


def read_lines(f, limit: int) -> Iterator[bytes | None]:
    """The lines of a binary file, as iterating it gives them, except that a line
    longer than ``limit`` bytes (not counting its break) comes as None: it is read
    in pieces and dropped, never held whole (a gzip bomb can be one endless line)."""
    while raw := f.readline(limit + 1):
        if len(raw) <= limit or raw.endswith(b"\n"):
            yield raw
            continue
        # Too long already: said before the rest is passed over, as the block reader
        # says it, so a stream that breaks inside the line is warned about the same way.
        yield None
        while raw and not raw.endswith(b"\n"):
            raw = f.readline(SKIP_PIECE)


def jsonl_records(
    path: str, options: ReadOptions, problems: Problems, skip: int = 0
) -> Iterator[tuple[int, bytes, str | None, str | None]]:
    """Every line of a JSON Lines file as ``(line, raw bytes, text, id)``.

    ``text`` is None for a line that is no document (blank, not JSON, no
    string text field); such lines other than blank ones are warned about.
    A file that cannot be opened or ends in a broken compressed stream is warned
    about too, keeping the lines read before the fault. The first ``skip``
    lines are passed over unparsed.
    """
    for line_no, raw, text, doc_id, _ in records_of(path, options, problems, skip):
        yield line_no, raw, text, doc_id


def records_of(
    path: str, options: ReadOptions, problems: Problems, skip: int = 0
) -> Iterator[tuple[int, bytes, str | None, str | None, float | None]]:
    """As :func:`jsonl_records`, each line with its keep value (as ``parse_line`` gives it)."""
    where = shown(path)
    if not regular_file(path, where, problems):
        return
    line_no = 0
    try:
        with open_lines(path) as f:
            for line_no, raw in enumerate(read_lines(f, options.max_document_bytes), 1):
                if line_no <= skip:
                    continue
                if raw is None:
                    problems.records += 1
                    too_large(f"{where}:{line_no}", where, "line", options, problems)
                    yield line_no, b"", None, None, math.nan
                    continue
                yield line_no, raw, *parse_line(raw, line_no, where, options, problems)
    except STREAM_ERRORS as error:
        # a damaged, truncated or mislabelled compressed stream, or a failing read
        reason = getattr(error, "strerror", None) or str(error) or type(error).__name__
        at = f" after line {line_no}" if line_no else ""
        problems.warn("unreadable file", where, f"cannot read{at}: {reason}", source=where)


def keep_number(record: dict, field: str) -> float | None:
    """The keep value of a JSON object: the number in ``field``, NaN when it is
    missing (absent, null, NaN), None when it holds another type (true and false
    are no numbers, though Python counts them as ints)."""
    value = record.get(field)
    if value is None:
        return math.nan
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    if isinstance(value, int):
        # Integers past 2**53 lose precision in float64, as in Arrow's parse of the
        # same line: only values that close together can rank the wrong way round.
        # Past the float range they rank as the infinities ``1e999`` parses to.
        try:
            return float(value)
        except OverflowError:
            return math.inf if value > 0 else -math.inf
    return value


def parse_line(
    raw: bytes, line_no: int, where: str, options: ReadOptions, problems: Problems
) -> tuple[str | None, str | None, float | None]:
    """``(text, id, keep value)`` of one line; text None for no document. The keep
    value is as :func:`keep_number` gives it, NaN when no keep field is read."""
    at = f"{where}:{line_no}"
    nothing = None, None, math.nan
    if len(raw) - raw.endswith(b"\n") > options.max_document_bytes:
        problems.records += 1
        too_large(at, where, "line", options, problems)
        return nothing
    if not raw.strip():
        return nothing
    problems.records += 1
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        problems.warn(
            "undecodable text",
            at,
            f"not UTF-8 ({error.reason} at byte {error.start})",
            source=where,
        )
        return nothing
    try:
        record = json.loads(line)
    except (ValueError, RecursionError) as error:  # RecursionError: nesting too deep
        problems.warn("bad JSON", at, f"not valid JSON ({error})", source=where)
        return nothing
    if not isinstance(record, dict):
        problems.warn("bad record", at, "not a JSON object", source=where)
        return nothing
    if options.text_field not in record:
        problems.lacks("text_field", record if problems.wants_names("text_field") else ())
        problems.warn("bad record", at, f"no {options.text_field!r} field", source=where)
        return nothing
    if not problems.held["text_field"]:
        # (whether any record held it is all a refusal asks: one count, not one a line)
        problems.has("text_field")
    text = record[options.text_field]
    if not isinstance(text, str):
        problems.warn(
            "bad record",
            at,
            f"field {options.text_field!r} is {type(text).__name__}, not a string",
            source=where,
        )
        return nothing
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        # JSON escapes can spell lone surrogates, which are no text
        problems.warn("undecodable text", at, "text holds a lone surrogate", source=where)
        return nothing
    doc_id = None
    if options.id_field is not None and record.get(options.id_field) is None:
        problems.lacks("id_field", record if problems.wants_names("id_field") else ())
    elif options.id_field is not None:
        if not problems.held["id_field"]:
            problems.has("id_field")
        doc_id = str(record[options.id_field])
        try:
            doc_id.encode("utf-8")
        except UnicodeEncodeError:
            # the id goes into the output tables, which hold UTF-8 only
            problems.warn("undecodable text", at, "id holds a lone surrogate", source=where)
            return nothing
    keep = math.nan if options.keep_field is None else keep_number(record, options.keep_field)
    return text, doc_id, keep

"""JSON Lines files: one document per line, the ``text_field`` of a JSON object.

Names ending in ``.jsonl``, ``.ndjson`` or ``.json`` (optionally ``.gz``) are
JSON Lines. A file is read in blocks of whole lines, each parsed by pyarrow's
threaded JSON reader into Arrow arrays; a block that reader would treat
differently from ``json.loads`` (screened by ``_native.scan_jsonl_block``) or
refuses is parsed line by line with ``json``, which names each bad line. Both
ways give the same documents, ids and warnings. A line longer than
``max_document_bytes`` is read in bounded pieces and skipped, never held whole.

A document's position is its line number, from 1; its id the ``id_field``, or
``file:line``; its keep value, when asked for, the number in ``keep_field``. The
deduplicated copy holds the kept lines byte for byte, and the lines that are no
documents (any line but a blank one: bad JSON, no string text, too long,
undecodable) byte for byte too, where they stood, unless it is asked to drop them:
a pass cannot judge them, so it does not lose them. Blank lines are no records
and are left out.
"""

from __future__ import annotations

import gzip
import json
import math
import os
import re
import shutil
import tempfile
import zlib
from collections.abc import Iterator
from contextlib import ExitStack
from json.decoder import scanstring

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.json as pj

from velmora_dedup import _native
from velmora_dedup.io.base import (
    DocBatch,
    Document,
    Format,
    ReadOptions,
    Source,
    regular_file,
    shown,
    too_large,
    warn_keep_not_number,
)
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.remote import is_url, open_binary

__all__ = [
    "FORMAT",
    "NAME",
    "LineCopy",
    "jsonl_documents",
    "jsonl_records",
    "keep_number",
    "open_lines",
    "read_lines",
    "replace_text",
    "text_span",
]

NAME = "jsonl"
SUFFIXES = (".jsonl", ".ndjson", ".json", ".jsonl.gz", ".ndjson.gz", ".json.gz")


def open_lines(path: str):
    """A JSON Lines file opened for reading bytes, decompressed when its name ends in .gz.
    A URL is opened through its file system, streamed as a local file is."""
    gz = path.lower().endswith(".gz")
    if is_url(path):
        return open_binary(path, gz)
    return gzip.open(path, "rb") if gz else open(path, "rb")


# Bytes read at a time while passing over the rest of a line that is too long.
_SKIP_PIECE = 1 << 20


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
            raw = f.readline(_SKIP_PIECE)


def jsonl_records(
    path: str, options: ReadOptions, problems: Problems, skip: int = 0
) -> Iterator[tuple[int, bytes, str | None, str | None]]:
    """Every line of a JSON Lines file as ``(line, raw bytes, text, id)``.

    ``text`` is None for a line that is no document (blank, not JSON, no
    string text field); such lines other than blank ones are warned about.
    A file that cannot be opened or ends in a broken gzip stream is warned
    about too, keeping the lines read before the fault. The first ``skip``
    lines are passed over unparsed.
    """
    for line_no, raw, text, doc_id, _ in _records(path, options, problems, skip):
        yield line_no, raw, text, doc_id


def _records(
    path: str, options: ReadOptions, problems: Problems, skip: int = 0
) -> Iterator[tuple[int, bytes, str | None, str | None, float | None]]:
    """As :func:`jsonl_records`, each line with its keep value (as ``_parse_line`` gives it)."""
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
                    too_large(f"{where}:{line_no}", where, "line", options, problems)
                    yield line_no, b"", None, None, math.nan
                    continue
                yield line_no, raw, *_parse_line(raw, line_no, where, options, problems)
    except (OSError, EOFError, zlib.error) as error:
        # gzip raises BadGzipFile (an OSError) or EOFError for a damaged stream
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


def _parse_line(
    raw: bytes, line_no: int, where: str, options: ReadOptions, problems: Problems
) -> tuple[str | None, str | None, float | None]:
    """``(text, id, keep value)`` of one line; text None for no document. The keep
    value is as :func:`keep_number` gives it, NaN when no keep field is read."""
    at = f"{where}:{line_no}"
    nothing = None, None, math.nan
    if len(raw) - raw.endswith(b"\n") > options.max_document_bytes:
        too_large(at, where, "line", options, problems)
        return nothing
    if not raw.strip():
        return nothing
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
        problems.warn("bad record", at, f"no {options.text_field!r} field", source=where)
        return nothing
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
    if options.id_field is not None and record.get(options.id_field) is not None:
        doc_id = str(record[options.id_field])
        try:
            doc_id.encode("utf-8")
        except UnicodeEncodeError:
            # the id goes into the output tables, which hold UTF-8 only
            problems.warn("undecodable text", at, "id holds a lone surrogate", source=where)
            return nothing
    keep = math.nan if options.keep_field is None else keep_number(record, options.keep_field)
    return text, doc_id, keep


# Arrow's JSON reader splits a block into chunks of this many bytes for its threads.
_ARROW_CHUNK = 1 << 20


def _line_blocks(f, size: int, limit: int) -> Iterator[bytes | None]:
    """The file's bytes in blocks of whole lines, about ``size`` bytes each (a longer line
    is one block); only the last block may lack its final line break. A line found
    longer than ``limit`` while it is still unfinished comes as None, in its place,
    and is passed over without being held: a block holds at most ``limit + size``
    bytes. (Lines a little over the bound can still come inside a block.)"""
    pending: list = []
    held = 0  # bytes of the unfinished line in pending
    chunk = f.read(size)
    while chunk:
        cut = chunk.rfind(b"\n")
        if cut < 0:
            held += len(chunk)
            if held <= limit:
                pending.append(chunk)
                chunk = f.read(size)
                continue
            pending, held = [], 0
            yield None
            chunk = _rest_after_line(f, size)
            continue
        view = memoryview(chunk)
        pending.append(view[: cut + 1])
        yield b"".join(pending)
        pending = [view[cut + 1 :]] if cut + 1 < len(chunk) else []
        held = len(chunk) - cut - 1
        chunk = f.read(size)
    if pending:
        yield b"".join(pending)


def _rest_after_line(f, size: int) -> bytes:
    """Reads on to the end of the current line; the bytes read after its break."""
    while chunk := f.read(size):
        cut = chunk.find(b"\n")
        if cut >= 0:
            # (a break that ends the chunk leaves nothing of it: read on, or the
            # caller would take the empty rest for the end of the file)
            return chunk[cut + 1 :] or f.read(size)
    return b""


def _bulk_parse(
    block: bytes, options: ReadOptions
) -> tuple[pa.Array, pa.Array | None, np.ndarray | None, np.ndarray] | None:
    """``(texts, ids or None, keep values or None, line ends)``, one per line, of a block
    every line of which is a document; None when the block must be read line by line."""
    plain, ends, longest = _native.scan_jsonl_block(block)
    lines = len(ends)
    if not plain or not lines or longest > options.max_document_bytes:
        # (a line over the bound goes to the line parser, which names it)
        return None
    fields = [pa.field(options.text_field, pa.string())]
    if options.id_field is not None:
        fields.append(pa.field(options.id_field, pa.string()))
    if options.keep_field is not None:
        # A value of another type (true, a string, an object) fails the whole block,
        # which the line parser then reads, counting such values; null stays null.
        fields.append(pa.field(options.keep_field, pa.float64()))
    try:
        table = pj.read_json(
            pa.BufferReader(block),
            read_options=pj.ReadOptions(
                use_threads=options.threads != 1, block_size=max(_ARROW_CHUNK, longest + 1)
            ),
            parse_options=pj.ParseOptions(
                explicit_schema=pa.schema(fields), unexpected_field_behavior="ignore"
            ),
        )
    except pa.ArrowException:
        # Bad JSON, a record without the text, a field of another type, a repeated
        # key, an escaped lone surrogate: all for the line parser to name. (Any other
        # Arrow failure, such as a capacity limit, is no reason to lose the block either.)
        return None
    # More rows than lines: two values on one line, which json.loads refuses.
    if table.num_rows != lines or table.column(0).null_count:
        return None
    texts = table.column(0).combine_chunks()
    ids = table.column(1).combine_chunks() if options.id_field is not None else None
    keep = None
    if options.keep_field is not None:
        # null to NaN; a copy of our own, as the line parser's batches are
        column = table.column(options.keep_field).combine_chunks()
        keep = np.array(column.to_numpy(zero_copy_only=False), dtype=np.float64)
    return texts, ids, keep, ends


def jsonl_documents(
    path: str, source: int, options: ReadOptions, problems: Problems
) -> Iterator[DocBatch | tuple[int, bytes, str | None, str | None, float | None]]:
    """The documents of a JSON Lines file in order: a :class:`DocBatch` of up to
    ``batch_size`` lines for each run of lines the bulk parser read, and the
    ``(line, raw bytes, text, id)`` records of :func:`jsonl_records` for the rest,
    each with its keep value (None: not a number, NaN: missing or not read).
    """
    fields = (options.text_field, options.id_field, options.keep_field)
    named = [name for name in fields if name is not None]
    if len(set(named)) < len(named):
        # one column could not be two of the text, the id and the keep value in
        # Arrow's schema (a string and a number at once)
        yield from _records(path, options, problems)
        return
    where = shown(path)
    if not regular_file(path, where, problems):
        return
    done = 0  # lines handed out
    try:
        with open_lines(path) as f:
            for block in _line_blocks(f, options.batch_bytes, options.max_document_bytes):
                if block is None:
                    done += 1
                    too_large(f"{where}:{done}", where, "line", options, problems)
                    yield done, b"", None, None, math.nan
                    continue
                parsed = _bulk_parse(block, options)
                if parsed is None:
                    raws = block.split(b"\n")
                    last = raws.pop()
                    raws = [raw + b"\n" for raw in raws] + ([last] if last else [])
                    for k, raw in enumerate(raws, done + 1):
                        yield (k, raw, *_parse_line(raw, k, where, options, problems))
                    done += len(raws)
                    continue
                texts, ids, keep, ends = parsed
                lines = np.arange(done + 1, done + 1 + len(texts), dtype=np.int64)
                if ids is None or ids.null_count:
                    default = pc.binary_join_element_wise(
                        f"{where}:", pc.cast(pa.array(lines), pa.string()), ""
                    )
                    ids = default if ids is None else pc.if_else(ids.is_null(), default, ids)
                for start in range(0, len(texts), options.batch_size):
                    stop = min(start + options.batch_size, len(texts))
                    yield DocBatch(
                        texts.slice(start, stop - start),
                        ids.slice(start, stop - start),
                        np.full(stop - start, source, dtype=np.int32),
                        lines[start:stop],
                        int(ends[stop - 1] - (ends[start - 1] if start else 0)),
                        None if keep is None else keep[start:stop],
                    )
                done += len(texts)
    except (OSError, EOFError, zlib.error):
        # A damaged stream: read again line by line from the first line not handed out,
        # which meets the fault where the line reader meets it and warns the same way.
        yield from _records(path, options, problems, skip=done)


def read(
    source: Source, index: int, options: ReadOptions, problems: Problems
) -> Iterator[DocBatch | Document]:
    """The file's documents: the bulk parser's batches, and the lines read one by one.

    Documents whose keep value is not a number are counted and warned about
    once, when the file is done (the bulk parser reads none: it leaves their
    blocks to the line parser).
    """
    where = shown(source.path)
    not_numbers = 0
    for item in jsonl_documents(source.path, index, options, problems):
        if isinstance(item, DocBatch):
            yield item
            continue
        line_no, raw, text, doc_id, keep = item
        if text is None:
            continue
        if keep is None:
            not_numbers += 1
            keep = math.nan
        yield Document(
            text, doc_id if doc_id is not None else f"{where}:{line_no}", line_no, len(raw), keep
        )
    if not_numbers:
        warn_keep_not_number(where, not_numbers, options, problems)


# ---- copies -----------------------------------------------------------------------------


class _Output:
    """A copy's output file, created at its first write (or by :meth:`close` when it
    must exist), so that a source with nothing to copy leaves no file behind."""

    def __init__(self, target: str, must_exist: bool):
        self.target = target
        self.must_exist = must_exist
        self._f = None

    def write(self, data: bytes) -> None:
        if self._f is None:
            opener = gzip.open if self.target.lower().endswith(".gz") else open
            self._f = opener(self.target, "wb")
        self._f.write(data)

    def copy_from(self, f) -> None:
        self.write(b"")
        shutil.copyfileobj(f, self._f)

    def close(self) -> None:
        if self._f is None and self.must_exist:
            self.write(b"")
        if self._f is not None:
            f, self._f = self._f, None
            f.close()


class LineCopy:
    """A JSON Lines file walked line by line beside its copy at ``target``.

    The caller says what becomes of each document's line (:meth:`line`, then
    :meth:`write`, or nothing to drop it); every other line it passes over is
    no document, and is copied byte for byte where it stood (``drop_bad``
    False) or dropped, and counted in :attr:`bad` either way. A line too long
    to be a document is copied through a temporary file beside the target, in
    bounded pieces, never held whole; one that a damaged stream cuts short is
    not copied at all, so no record is invented from half of one.

    ``must_exist``: the copy is written even when it holds no line (a source
    with documents, all of them dropped); otherwise a source with nothing to
    copy gets no file, and one that cannot be opened (which the first pass
    warned about) gets none either.
    """

    def __init__(
        self, path: str, target: str, limit: int, drop_bad: bool = False, must_exist: bool = True
    ):
        self.limit = limit
        self.drop_bad = drop_bad
        self.bad = 0
        self._spool_dir = os.path.dirname(target) or "."
        self._out = _Output(target, must_exist)
        # (a file at a URL opens as a context manager rather than as a file)
        self._open = ExitStack()
        self._in = None
        if not regular_file(path, shown(path), Problems(silent=True)):
            if must_exist:
                raise OSError(f"{shown(path)}: not a regular file")
            self.numbered: Iterator = iter(())
            return
        try:
            self._in = self._open.enter_context(open_lines(path))
        except OSError:
            if must_exist:
                raise
            self.numbered = iter(())
            return
        # ``(number, (raw, spool))`` of each line not yet passed over, from 1; raw
        # None for a line too long to be a document
        self.numbered = enumerate(self._read(), 1)

    def _read(self) -> Iterator[tuple[bytes | None, object]]:
        """``(raw, None)`` for each line up to the bound, ``(None, spool)`` for a
        longer one (``spool`` None when the copy drops bad records)."""
        f, limit = self._in, self.limit
        try:
            while raw := f.readline(limit + 1):
                if len(raw) <= limit or raw.endswith(b"\n"):
                    yield raw, None
                    continue
                if self.drop_bad:
                    while raw and not raw.endswith(b"\n"):
                        raw = f.readline(_SKIP_PIECE)
                    yield None, None
                    continue
                with tempfile.TemporaryFile(dir=self._spool_dir) as spool:
                    while True:
                        spool.write(raw)
                        if raw.endswith(b"\n"):
                            break
                        raw = f.readline(_SKIP_PIECE)
                        if not raw:
                            spool.write(b"\n")
                            break
                    spool.seek(0)
                    yield None, spool
        except (EOFError, zlib.error, gzip.BadGzipFile):
            # A damaged stream: the first pass met the fault too, and read no record
            # past it (a line cut short by it stays out, spool and all).
            return

    def write(self, raw: bytes) -> None:
        """One line of the copy, given a break when the file's last line had none."""
        self._out.write(raw if raw.endswith(b"\n") else raw + b"\n")

    def not_document(self, raw: bytes | None, spool) -> None:
        """A line that is no document: blank ones are no record and go; others are
        counted, and copied unless bad records are dropped."""
        if raw is not None and not raw.strip():
            return
        self.bad += 1
        if self.drop_bad:
            return
        if raw is None:
            self._out.copy_from(spool)
        else:
            self.write(raw)

    def line(self, number: int) -> bytes:
        """The raw bytes of document line ``number``, the lines before it passed over
        as no documents."""
        for at, (raw, spool) in self.numbered:
            if at == number and raw is not None:
                return raw
            self.not_document(raw, spool)
        raise RuntimeError(f"line {number} not found on the second read")

    def close(self) -> None:
        """Passes over the lines after the last document, then closes both files."""
        try:
            for _, (raw, spool) in self.numbered:
                self.not_document(raw, spool)
        finally:
            self._open.close()
            self._out.close()


def _pairs(positions: np.ndarray, keep: np.ndarray, size: int = 1 << 16):
    """``(position, keep)`` of each document, a chunk of Python values at a time."""
    for start in range(0, len(positions), size):
        stop = start + size
        yield from zip(positions[start:stop].tolist(), keep[start:stop].tolist(), strict=True)


def copy(
    source: Source,
    target: str,
    keep: np.ndarray,
    options: ReadOptions,
    positions: np.ndarray | None = None,
    drop_bad: bool = False,
) -> int:
    """The kept lines, byte for byte, each ending in a break (compressed when ``target``
    ends in .gz), and the lines that are no documents as :class:`LineCopy` copies
    them; returns how many of those it met.

    With ``positions`` (the documents' line numbers) the kept lines are copied by
    number, sparing a second parse; without, the file is parsed again.
    """
    walk = LineCopy(
        source.path, target, options.max_document_bytes, drop_bad, must_exist=len(keep) > 0
    )
    try:
        if positions is not None:
            # (one loop over the lines, not a call per document: most lines are)
            docs = _pairs(positions, keep)
            wanted, kept = next(docs, (0, False))
            for number, (raw, spool) in walk.numbered:
                if number != wanted or raw is None:
                    walk.not_document(raw, spool)
                    continue
                if kept:
                    walk.write(raw)
                wanted, kept = next(docs, (0, False))
            if wanted:
                raise RuntimeError(f"line {wanted} not found on the second read")
        else:
            where, quiet, k = shown(source.path), Problems(silent=True), 0
            for number, (raw, spool) in walk.numbered:
                text = None
                if raw is not None:
                    text = _parse_line(raw, number, where, options, quiet)[0]
                if text is None:
                    walk.not_document(raw, spool)
                    continue
                if keep[k]:
                    walk.write(raw)
                k += 1
    finally:
        walk.close()
    return walk.bad


# ---- the text value in a record's own bytes -----------------------------------------------

_SPACE = re.compile(r"[ \t\n\r]*")  # JSON's whitespace, as the json module skips it
_BLANK = " \t\n\r"
_DECODER = json.JSONDecoder()


def text_span(line: str, field: str) -> tuple[int, int] | None:
    """Where, in the JSON object ``line``, the value of its key ``field`` is: the
    ``[start, end)`` of its characters, or None when the line has no such key.

    A key written more than once is the last one written, the one ``json.loads``
    keeps (and so the text the documents were read with); keys are compared as
    decoded, so ``"\\u0074ext"`` is ``text``. Only top-level keys count. Values
    are passed over with the json module's own scanner, so what it reads as one
    value (``NaN``, ``1e400``, nested objects) is one here.
    """
    space, scan, n = _SPACE.match, _DECODER.scan_once, len(line)
    i = space(line, 0).end()
    if i >= n or line[i] != "{":
        return None
    i = space(line, i + 1).end()
    found = None
    while i < n and line[i] == '"':
        key, i = scanstring(line, i + 1)
        if i < n and line[i] in _BLANK:
            i = space(line, i).end()
        if i >= n or line[i] != ":":
            return None
        start = space(line, i + 1).end()
        try:
            _, i = scan(line, start)
        except StopIteration:
            return None
        if key == field:
            found = (start, i)
        if i < n and line[i] in _BLANK:
            i = space(line, i).end()
        if i < n and line[i] == "}":
            return found
        if i >= n or line[i] != ",":
            return None
        i = space(line, i + 1).end()
    return None


def replace_text(raw: bytes, field: str, text: str) -> bytes:
    """The record ``raw`` (one JSON Lines line, a JSON object) with its ``field``
    value replaced by the JSON string of ``text``, and nothing else changed: every
    other byte (numbers as written, escapes, spacing, key order, repeated keys, the
    line break) stays as it was."""
    line = raw.decode("utf-8")
    span = text_span(line, field)
    if span is None:
        raise ValueError(f"no {field!r} key in the record")
    start, end = span
    if len(line) != len(raw):  # not all ASCII: characters are no bytes
        start = len(line[:start].encode("utf-8"))
        end = start + len(line[span[0] : span[1]].encode("utf-8"))
    value = json.dumps(text, ensure_ascii=False).encode("utf-8")
    return raw[:start] + value + raw[end:]


FORMAT = Format(NAME, SUFFIXES, "line", read, copy)

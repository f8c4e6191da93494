"""Readers: input paths to batches of documents, in a fixed input order.

Three kinds of source are read:

- a text file is one document (directory trees are walked in sorted order;
  binary, unreadable and special files are skipped with a warning);
- a JSON Lines file (``.jsonl``, ``.ndjson``, ``.json``, optionally ``.gz``)
  has one document per line: the ``text_field`` of a JSON object. It is read
  in blocks of whole lines, each parsed by pyarrow's threaded JSON reader
  into Arrow arrays; a block that reader would treat differently from
  ``json.loads`` (screened by ``_native.scan_jsonl_block``) or refuses is
  parsed line by line with ``json``, which names each bad line. Both ways
  give the same documents, ids and warnings;
- a Parquet file has one document per row: the string column ``column``,
  read in record batches and handed on as Arrow arrays, never as a Python
  object per row.

Every document is bounded in size (``max_document_bytes``): a longer JSON
Lines line, text file or Parquet value is warned about and skipped, and a
JSON Lines line is read in bounded pieces, so a giant line (a gzip bomb) is
never held whole. Only regular files are read (a FIFO or a device would
block or never end), and directories are walked through symbolic links,
each directory once.

Documents are numbered 0, 1, ... in the order read; that order (inputs as
given, globs and directories sorted) is what "first seen" means downstream.
Readers are deterministic, so a second pass over the same sources (exact
confirmation, the deduplicated copy) meets the same documents in the same
order.
"""

from __future__ import annotations

import glob
import gzip
import json
import os
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.json as pj
import pyarrow.parquet as pq

from .. import _native
from .problems import Problems

__all__ = [
    "DocBatch",
    "ReadOptions",
    "Source",
    "detect_format",
    "expand_inputs",
    "read_batches",
    "jsonl_documents",
    "jsonl_records",
    "open_lines",
    "read_lines",
    "parquet_batches",
    "read_text_file",
    "shown",
]

TEXT, JSONL, PARQUET = "text", "jsonl", "parquet"
FORMATS = (TEXT, JSONL, PARQUET)
_JSONL_SUFFIXES = (".jsonl", ".ndjson", ".json", ".jsonl.gz", ".ndjson.gz", ".json.gz")
DEFAULT_MAX_DOCUMENT_BYTES = 64 << 20


@dataclass
class ReadOptions:
    format: str = "auto"  # auto: by file name; or one of FORMATS for every file
    text_field: str = "text"  # JSON Lines
    id_field: str | None = None
    column: str = "text"  # Parquet
    id_column: str | None = None
    batch_size: int = 4096  # documents per batch
    batch_bytes: int = 8 << 20  # input bytes per batch, so a batch of huge files stays bounded
    threads: int = 0  # JSON parsing threads: 1 parses on the calling thread, else Arrow's pool
    # The largest document, in bytes: a JSON Lines line (without its break), a text
    # file or a Parquet value. Bounds what one document can make the reader hold.
    max_document_bytes: int = DEFAULT_MAX_DOCUMENT_BYTES


@dataclass
class Source:
    """One input file. ``kind`` decides whether documents carry a line or a row."""

    path: str
    kind: str
    root: str | None = None  # the directory argument it was found under, if any
    first_doc: int = 0  # number of its first document
    num_docs: int = 0

    @property
    def label(self) -> str:
        """The path as the output tables give it: valid UTF-8 even when the name is not
        (undecodable bytes spelt ``\\xNN``, as in the ids and the warnings)."""
        return shown(self.path)


@dataclass
class DocBatch:
    """Up to ``batch_size`` documents. ``texts`` is a list of str or a pyarrow string array."""

    texts: list[str] | pa.Array
    ids: pa.Array  # string ids
    source: np.ndarray  # int32 index into the run's source list
    position: np.ndarray  # int64 line (JSON Lines, from 1) or row (Parquet, from 0); -1 for none
    text_bytes: int = 0  # input bytes these documents came from

    def __len__(self) -> int:
        return len(self.ids)


def shown(path: Path | str) -> str:
    """A path as printable text, even when its name is not valid UTF-8."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def detect_format(path: str, forced: str = "auto") -> str:
    if forced != "auto":
        return forced
    name = path.lower()
    if name.endswith(".parquet") or name.endswith(".pq"):
        return PARQUET
    if name.endswith(_JSONL_SUFFIXES):
        return JSONL
    return TEXT


def expand_inputs(inputs: list[str], options: ReadOptions, problems: Problems) -> list[Source]:
    """The input files in reading order: each argument in turn, globs and directories sorted.

    A path that does not exist (and a glob that matches nothing) is a warned
    problem, not an error: the other inputs are still read.
    """
    sources: list[Source] = []
    for arg in inputs:
        if glob.has_magic(arg) and not os.path.lexists(arg):
            matches = sorted(glob.glob(arg))
            if not matches:
                problems.warn("missing path", shown(arg), "no file matches this pattern")
            for match in matches:
                _add_path(match, options, problems, sources)
        else:
            _add_path(arg, options, problems, sources)
    return sources


def _add_path(path: str, options: ReadOptions, problems: Problems, sources: list[Source]) -> None:
    if not os.path.lexists(path):
        problems.warn("missing path", shown(path), "no such file or directory")
    elif os.path.isdir(path):
        _walk(path, options, problems, sources)
    else:
        sources.append(Source(path, detect_format(path, options.format)))


def _walk(top: str, options: ReadOptions, problems: Problems, sources: list[Source]) -> None:
    """The files under ``top``: a directory's files in sorted order, then its subdirectories.

    Symbolic links to directories are followed (skipping them would lose their
    files without a word); a directory met again, by device and inode, is a
    loop or a second way to files already read, and is warned about and skipped.
    """
    seen: set[tuple[int, int]] = set()
    stack = [top]  # depth first without recursion: trees can be deeper than the stack
    while stack:
        directory = stack.pop()
        try:
            info = os.stat(directory)
            if (info.st_dev, info.st_ino) in seen:
                problems.warn(
                    "directory loop",
                    shown(directory),
                    "directory already read (a symbolic link back into the tree); skipped",
                )
                continue
            seen.add((info.st_dev, info.st_ino))
            with os.scandir(directory) as it:
                entries = sorted(it, key=lambda entry: entry.name)
        except OSError as error:
            problems.warn("unreadable file", shown(directory), error.strerror or str(error))
            continue
        subdirs = []
        for entry in entries:
            try:
                is_dir = entry.is_dir()  # follows a symbolic link
            except OSError:
                is_dir = False
            if is_dir:
                subdirs.append(entry.path)
            else:
                sources.append(Source(entry.path, detect_format(entry.path, options.format), top))
        stack.extend(reversed(subdirs))


# ---- text files -------------------------------------------------------------


def _regular_file(path: str, where: str, problems: Problems) -> bool:
    """False (with a warning) for a path that exists but is no regular file."""
    if os.path.exists(path) and not os.path.isfile(path):
        # A FIFO would block the read forever, /dev/zero would never end;
        # devices and sockets are no documents.
        problems.warn("unreadable file", where, "not a regular file")
        return False
    return True


def _too_large(at: str, where: str, what: str, options: ReadOptions, problems: Problems) -> None:
    """Warns of a document over the bound: ``at`` a file, line or row of the file ``where``."""
    problems.warn(
        "document too large",
        at,
        f"{what} longer than the largest document size "
        f"({options.max_document_bytes} bytes, --max-document-bytes); skipped",
        source=where,
    )


def read_text_file(path: str, problems: Problems, options: ReadOptions | None = None) -> str | None:
    """The file's text, or None (with a warning) when it is not readable UTF-8 text
    or longer than ``options.max_document_bytes``."""
    options = options or ReadOptions()
    limit = options.max_document_bytes
    where = shown(path)
    if not _regular_file(path, where, problems):
        return None
    try:
        with open(path, "rb") as f:
            # Read one byte past the bound, never more: the size on disk can be
            # stale (a growing file) or zero (files under /proc).
            data = f.read(limit + 1) if os.fstat(f.fileno()).st_size <= limit else None
    except OSError as error:
        problems.warn("unreadable file", where, error.strerror or str(error))
        return None
    if data is None or len(data) > limit:
        _too_large(where, where, "file", options, problems)
        return None
    if b"\0" in data:
        problems.warn("binary file", where, "binary file (contains NUL bytes)")
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        problems.warn(
            "undecodable text", where, f"not UTF-8 text ({error.reason} at byte {error.start})"
        )
        return None


# ---- JSON Lines ---------------------------------------------------------------


def open_lines(path: str):
    """A JSON Lines file opened for reading bytes, decompressed when its name ends in .gz."""
    return gzip.open(path, "rb") if path.lower().endswith(".gz") else open(path, "rb")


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
    where = shown(path)
    if not _regular_file(path, where, problems):
        return
    line_no = 0
    try:
        with open_lines(path) as f:
            for line_no, raw in enumerate(read_lines(f, options.max_document_bytes), 1):
                if line_no <= skip:
                    continue
                if raw is None:
                    _too_large(f"{where}:{line_no}", where, "line", options, problems)
                    yield line_no, b"", None, None
                    continue
                text, doc_id = _parse_line(raw, line_no, where, options, problems)
                yield line_no, raw, text, doc_id
    except (OSError, EOFError, zlib.error) as error:
        # gzip raises BadGzipFile (an OSError) or EOFError for a damaged stream
        reason = getattr(error, "strerror", None) or str(error) or type(error).__name__
        at = f" after line {line_no}" if line_no else ""
        problems.warn("unreadable file", where, f"cannot read{at}: {reason}", source=where)


def _parse_line(
    raw: bytes, line_no: int, where: str, options: ReadOptions, problems: Problems
) -> tuple[str | None, str | None]:
    at = f"{where}:{line_no}"
    if len(raw) - raw.endswith(b"\n") > options.max_document_bytes:
        _too_large(at, where, "line", options, problems)
        return None, None
    if not raw.strip():
        return None, None
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        problems.warn(
            "undecodable text",
            at,
            f"not UTF-8 ({error.reason} at byte {error.start})",
            source=where,
        )
        return None, None
    try:
        record = json.loads(line)
    except (ValueError, RecursionError) as error:  # RecursionError: nesting too deep
        problems.warn("bad JSON", at, f"not valid JSON ({error})", source=where)
        return None, None
    if not isinstance(record, dict):
        problems.warn("bad record", at, "not a JSON object", source=where)
        return None, None
    if options.text_field not in record:
        problems.warn("bad record", at, f"no {options.text_field!r} field", source=where)
        return None, None
    text = record[options.text_field]
    if not isinstance(text, str):
        problems.warn(
            "bad record",
            at,
            f"field {options.text_field!r} is {type(text).__name__}, not a string",
            source=where,
        )
        return None, None
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        # JSON escapes can spell lone surrogates, which are no text
        problems.warn("undecodable text", at, "text holds a lone surrogate", source=where)
        return None, None
    doc_id = None
    if options.id_field is not None and record.get(options.id_field) is not None:
        doc_id = str(record[options.id_field])
        try:
            doc_id.encode("utf-8")
        except UnicodeEncodeError:
            # the id goes into the output tables, which hold UTF-8 only
            problems.warn("undecodable text", at, "id holds a lone surrogate", source=where)
            return None, None
    return text, doc_id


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
) -> tuple[pa.Array, pa.Array | None, np.ndarray] | None:
    """``(texts, ids or None, line ends)``, one per line, of a block every line of which
    is a document; None when the block must be read line by line."""
    plain, ends, longest = _native.scan_jsonl_block(block)
    lines = len(ends)
    if not plain or not lines or longest > options.max_document_bytes:
        # (a line over the bound goes to the line parser, which names it)
        return None
    fields = [pa.field(options.text_field, pa.string())]
    if options.id_field is not None:
        fields.append(pa.field(options.id_field, pa.string()))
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
    return texts, ids, ends


def jsonl_documents(
    path: str, source: int, options: ReadOptions, problems: Problems
) -> Iterator[DocBatch | tuple[int, bytes, str | None, str | None]]:
    """The documents of a JSON Lines file in order: a :class:`DocBatch` of up to
    ``batch_size`` lines for each run of lines the bulk parser read, and the
    ``(line, raw bytes, text, id)`` records of :func:`jsonl_records` for the rest.
    """
    if options.id_field == options.text_field:
        # one column could not be both the text and the id in Arrow's schema
        yield from jsonl_records(path, options, problems)
        return
    where = shown(path)
    if not _regular_file(path, where, problems):
        return
    done = 0  # lines handed out
    try:
        with open_lines(path) as f:
            for block in _line_blocks(f, options.batch_bytes, options.max_document_bytes):
                if block is None:
                    done += 1
                    _too_large(f"{where}:{done}", where, "line", options, problems)
                    yield done, b"", None, None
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
                texts, ids, ends = parsed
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
                    )
                done += len(texts)
    except (OSError, EOFError, zlib.error):
        # A damaged stream: read again line by line from the first line not handed out,
        # which meets the fault where the line reader meets it and warns the same way.
        yield from jsonl_records(path, options, problems, skip=done)


# ---- Parquet ------------------------------------------------------------------


def parquet_batches(
    path: str, options: ReadOptions, problems: Problems
) -> Iterator[tuple[int, pa.RecordBatch, np.ndarray]]:
    """``(first row, record batch, document mask)`` for each record batch of a Parquet file.

    The mask is False for rows that are no document, each warned about: a null
    text, a text or id that is not valid UTF-8, a text longer than
    ``max_document_bytes``. A file that cannot be read, lacks a column, holds it
    twice or holds no strings in it (no strings or numbers for the id) is warned
    about and gives nothing more. Batches hold about ``batch_bytes`` of data at
    most, and never more than ``batch_size`` rows.
    """
    where = shown(path)
    if not _regular_file(path, where, problems):
        return
    try:
        reader = pq.ParquetFile(path)
        schema = reader.schema_arrow
        for name in (options.column, options.id_column):
            if name is None:
                continue
            if name not in schema.names:
                problems.warn("bad record", where, f"no column {name!r}")
                return
            if schema.names.count(name) > 1:
                problems.warn("bad record", where, f"column {name!r} appears more than once")
                return
        kind = schema.field(options.column).type
        if _text_type(kind) is None:
            problems.warn(
                "bad record", where, f"column {options.column!r} holds {kind}, not strings"
            )
            return
        if options.id_column is not None and not _id_type(schema.field(options.id_column).type):
            kind = schema.field(options.id_column).type
            problems.warn(
                "bad record",
                where,
                f"id column {options.id_column!r} holds {kind}, not strings or numbers",
            )
            return
        row = 0
        meta = reader.metadata
        for group in range(meta.num_row_groups):
            rows = _rows_per_batch(meta.row_group(group), options)
            for batch in reader.iter_batches(batch_size=rows, row_groups=[group]):
                batch = _without_views(batch)
                yield row, batch, _parquet_mask(batch, row, where, options, problems)
                row += len(batch)
    except (OSError, pa.ArrowException) as error:
        problems.warn("unreadable file", where, f"cannot read Parquet: {error}")


def _rows_per_batch(group, options: ReadOptions) -> int:
    """Rows of a record batch of this row group that keep it near ``batch_bytes``.

    Batches are counted in rows, so rows of large documents would make large
    batches; the row group's size per row (decoded, every column) scales them
    down, to a single row for rows of ``batch_bytes`` or more.
    """
    if group.num_rows == 0:
        return options.batch_size
    per_row = max(1, group.total_byte_size // group.num_rows)
    return max(1, min(options.batch_size, options.batch_bytes // per_row))


def _without_views(batch: pa.RecordBatch) -> pa.RecordBatch:
    """The batch with view columns as plain strings or binaries, which Arrow's
    filter and take kernels (the deduplicated copy) can handle."""
    kinds = batch.schema.types
    if not any(pa.types.is_string_view(k) or pa.types.is_binary_view(k) for k in kinds):
        return batch
    columns = [
        c.cast(pa.string())
        if pa.types.is_string_view(c.type)
        else c.cast(pa.binary())
        if pa.types.is_binary_view(c.type)
        else c
        for c in batch.columns
    ]
    return pa.RecordBatch.from_arrays(columns, names=batch.schema.names)


def _text_type(kind: pa.DataType) -> pa.DataType | None:
    """The string type the native text path reads a column of ``kind`` as, or None.

    Dictionary-encoded and view columns are cast to plain strings (large
    strings stay large: their offsets can pass 2 GiB).
    """
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    if pa.types.is_large_string(kind):
        return pa.large_string()
    if pa.types.is_string(kind) or pa.types.is_string_view(kind):
        return pa.string()
    return None


def _id_type(kind: pa.DataType) -> bool:
    """Whether an id column of ``kind`` has a string form: strings, numbers, times."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return bool(
        _text_type(kind) is not None
        or pa.types.is_integer(kind)
        or pa.types.is_floating(kind)
        or pa.types.is_boolean(kind)
        or pa.types.is_decimal(kind)
        or pa.types.is_temporal(kind)
        or pa.types.is_null(kind)
    )


def _as_text(column: pa.Array) -> pa.Array:
    target = _text_type(column.type)
    return column if column.type == target else column.cast(target)


def _bad_utf8_rows(column: pa.Array) -> np.ndarray:
    """Rows of a string column whose bytes are not UTF-8 (Parquet readers do not check)."""
    try:
        column.validate(full=True)
        return np.zeros(len(column), dtype=bool)
    except pa.ArrowInvalid:
        pass
    raw = column.cast(pa.large_binary() if pa.types.is_large_string(column.type) else pa.binary())
    bad = np.zeros(len(column), dtype=bool)
    for r, value in enumerate(raw.to_pylist()):  # a slow pass, for broken batches only
        if value is not None:
            try:
                value.decode("utf-8")
            except UnicodeDecodeError:
                bad[r] = True
    return bad


def _parquet_mask(
    batch: pa.RecordBatch, row: int, where: str, options: ReadOptions, problems: Problems
) -> np.ndarray:
    """True for the rows of a batch that are documents; warns about the others, in row order."""
    texts = _as_text(batch.column(options.column))
    reasons: list[tuple[np.ndarray, str, str]] = []  # rows, kind, message ("" when too large)
    if texts.null_count:
        null = np.asarray(texts.is_null().to_numpy(zero_copy_only=False))
        reasons.append((null, "bad record", "text is null"))
    bad = _bad_utf8_rows(texts)
    if bad.any():
        reasons.append((bad, "undecodable text", "text is not valid UTF-8"))
    lengths = pc.binary_length(texts).to_numpy(zero_copy_only=False)
    big = np.nan_to_num(lengths.astype(np.float64), nan=0.0) > options.max_document_bytes
    if big.any():
        reasons.append((big, "document too large", ""))
    if options.id_column is not None:
        ids = batch.column(options.id_column)
        if _text_type(ids.type) is not None:
            bad = _bad_utf8_rows(_as_text(ids))
            if bad.any():
                reasons.append((bad, "undecodable text", "id is not valid UTF-8"))
    mask = np.ones(len(batch), dtype=bool)
    if not reasons:
        return mask
    for r in range(len(batch)):
        for rows, kind, message in reasons:
            if rows[r]:
                at = f"{where}:row {row + r}"
                if message:
                    problems.warn(kind, at, message, source=where)
                else:
                    _too_large(at, where, "text", options, problems)
                mask[r] = False
                break
    return mask


# ---- all sources as batches ---------------------------------------------------------


class _Batcher:
    """Gathers documents from text and JSON Lines sources into batches."""

    def __init__(self, options: ReadOptions):
        self.options = options
        self._reset()

    def _reset(self) -> None:
        self.texts: list[str] = []
        self.ids: list[str] = []
        self.source: list[int] = []
        self.position: list[int] = []
        self.nbytes = 0

    def add(
        self, text: str, doc_id: str, source: int, position: int, nbytes: int
    ) -> DocBatch | None:
        self.texts.append(text)
        self.ids.append(doc_id)
        self.source.append(source)
        self.position.append(position)
        self.nbytes += nbytes
        if len(self.texts) >= self.options.batch_size or self.nbytes >= self.options.batch_bytes:
            return self.flush()
        return None

    def flush(self) -> DocBatch | None:
        if not self.texts:
            return None
        batch = DocBatch(
            self.texts,
            pa.array(self.ids, type=pa.string()),
            np.array(self.source, dtype=np.int32),
            np.array(self.position, dtype=np.int64),
            self.nbytes,
        )
        self._reset()
        return batch


def read_batches(
    sources: list[Source], options: ReadOptions, problems: Problems
) -> Iterator[DocBatch]:
    """All documents of ``sources`` in order, in batches; fills each source's document range."""
    batcher = _Batcher(options)
    count = 0
    for index, source in enumerate(sources):
        source.first_doc = count
        if source.kind == PARQUET:
            # Parquet batches go on as Arrow arrays; flush the pending Python ones first
            pending = batcher.flush()
            if pending is not None:
                yield pending
            for row, batch, mask in parquet_batches(source.path, options, problems):
                batch = _parquet_docs(batch, row, mask, index, source.path, options)
                count += len(batch)
                if len(batch):
                    yield batch
        elif source.kind == JSONL:
            where = shown(source.path)
            for item in jsonl_documents(source.path, index, options, problems):
                if isinstance(item, DocBatch):
                    pending = batcher.flush()
                    if pending is not None:
                        yield pending
                    count += len(item)
                    yield item
                    continue
                line_no, raw, text, doc_id = item
                if text is None:
                    continue
                count += 1
                done = batcher.add(
                    text,
                    doc_id if doc_id is not None else f"{where}:{line_no}",
                    index,
                    line_no,
                    len(raw),
                )
                if done is not None:
                    yield done
        else:
            text = read_text_file(source.path, problems, options)
            if text is not None:
                count += 1
                done = batcher.add(text, shown(source.path), index, -1, len(text.encode()))
                if done is not None:
                    yield done
        source.num_docs = count - source.first_doc
    last = batcher.flush()
    if last is not None:
        yield last


def _parquet_docs(
    batch: pa.RecordBatch, row: int, mask: np.ndarray, source: int, path: str, options: ReadOptions
) -> DocBatch:
    texts = _as_text(batch.column(options.column))
    rows = np.arange(row, row + len(batch), dtype=np.int64)
    if options.id_column is not None:
        # every id type _id_type admits casts to string; dictionaries and views too
        ids = batch.column(options.id_column).cast(pa.string())
    else:
        ids = pa.array([f"{shown(path)}:{r}" for r in rows.tolist()], type=pa.string())
    if not mask.all():
        keep = pa.array(mask)
        texts, ids, rows = texts.filter(keep), ids.filter(keep), rows[mask]
    if ids.null_count:
        # a null id would leave the document nameless; fall back to file and row
        fallback = pa.array([f"{shown(path)}:{r}" for r in rows.tolist()], type=pa.string())
        ids = pc.if_else(ids.is_null(), fallback, ids)
    return DocBatch(texts, ids, np.full(len(rows), source, dtype=np.int32), rows, int(texts.nbytes))

"""JSON Lines files: one document per line, the ``text_field`` of a JSON object.

Names ending in ``.jsonl``, ``.ndjson`` or ``.json`` (optionally compressed:
``.gz``, ``.zst``/``.zstd``, ``.bz2``, ``.xz``) are
JSON Lines. A file is read in blocks of whole lines, each parsed by pyarrow's
threaded JSON reader into Arrow arrays; a block that reader would treat
differently from ``json.loads`` (screened by ``_native.scan_jsonl_block``) or
refuses is parsed line by line with ``json``, which names each bad line. Both
ways give the same documents, ids and warnings. A line longer than
``max_document_bytes`` is read in bounded pieces and skipped, never held whole.

A document's position is its line number, from 1; its id the value of its
``id_field`` (``id`` unless told otherwise; a string, or an integer in decimal), or
``file:line`` where the record has none; its keep value, when asked for, the number in ``keep_field``. The
deduplicated copy holds the kept lines byte for byte, and the lines that are no
documents (any line but a blank one: bad JSON, no string text, too long,
undecodable) byte for byte too, where they stood, unless it is asked to drop them:
a pass cannot judge them, so it does not lose them. Blank lines are no records
and are left out.
"""

from __future__ import annotations

import json
import math
from collections.abc import Iterator

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.json as pj

from velmora_dedup import _native
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.base import (
    DocBatch,
    Document,
    Format,
    Source,
    regular_file,
    shown,
    too_large,
    warn_keep_not_number,
)
from velmora_dedup.io.compression import STREAM_ERRORS
from velmora_dedup.io.jsonl_copy import copy
from velmora_dedup.io.jsonl_lines import open_lines, parse_line, records_of
from velmora_dedup.io.problems import Problems

__all__ = ["FORMAT", "NAME", "SUFFIXES", "jsonl_documents", "read"]

NAME = "jsonl"
_PLAIN = (".jsonl", ".ndjson", ".json")
SUFFIXES = _PLAIN + tuple(
    name + ending for ending in (".gz", ".zst", ".zstd", ".bz2", ".xz") for name in _PLAIN
)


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


# The types an id field is read as in bulk, in the order first tried: Arrow reads a
# column of one type only, and refuses a block whose ids are of another. Integers
# (in int64) become their decimal text, as str() writes them in the line parser;
# a float, true or an object fails both, so the line parser decides those blocks.
ID_TYPES = (pa.string(), pa.int64())


def _read_block(block: bytes, fields: list, options: ReadOptions, longest: int) -> pa.Table:
    return pj.read_json(
        pa.BufferReader(block),
        read_options=pj.ReadOptions(
            use_threads=options.threads != 1, block_size=max(_ARROW_CHUNK, longest + 1)
        ),
        parse_options=pj.ParseOptions(
            explicit_schema=pa.schema(fields), unexpected_field_behavior="ignore"
        ),
    )


def _bulk_parse(
    block: bytes, options: ReadOptions, id_types: list[pa.DataType]
) -> tuple[pa.Array, pa.Array | None, np.ndarray | None, np.ndarray] | None:
    """``(texts, ids or None, keep values or None, line ends)``, one per line, of a block
    every line of which is a document; None when the block must be read line by line.

    The id field is tried as each of ``id_types`` in turn; the one that read the block
    is moved first in the list, so that a file of integer ids is parsed once a block
    after its first."""
    plain, ends, longest = _native.scan_jsonl_block(block)
    lines = len(ends)
    if not plain or not lines or longest > options.max_document_bytes:
        # (a line over the bound goes to the line parser, which names it)
        return None
    fields = [pa.field(options.text_field, pa.string())]
    if options.keep_field is not None:
        # A value of another type (true, a string, an object) fails the whole block,
        # which the line parser then reads, counting such values; null stays null.
        fields.append(pa.field(options.keep_field, pa.float64()))
    table = None
    for id_type in id_types if options.id_field is not None else [None]:
        extra = [] if id_type is None else [pa.field(options.id_field, id_type)]
        try:
            table = _read_block(block, fields + extra, options, longest)
        except pa.ArrowException:
            # Bad JSON, a record without the text, a field of another type, a repeated
            # key, an escaped lone surrogate: all for the line parser to name. (Any
            # other Arrow failure, such as a capacity limit, is no reason to lose the
            # block either.)
            continue
        if id_type is not None and id_types[0] != id_type:
            id_types.remove(id_type)
            id_types.insert(0, id_type)
        break
    if table is None:
        return None
    # More rows than lines: two values on one line, which json.loads refuses.
    if table.num_rows != lines or table.column(0).null_count:
        return None
    texts = table.column(0).combine_chunks()
    ids = None
    if options.id_field is not None:
        ids = pc.cast(table.column(options.id_field).combine_chunks(), pa.string())
    keep = None
    if options.keep_field is not None:
        # null to NaN; a copy of our own, as the line parser's batches are
        column = table.column(options.keep_field).combine_chunks()
        keep = np.array(column.to_numpy(zero_copy_only=False), dtype=np.float64)
    return texts, ids, keep, ends


def _tally(
    block: bytes,
    ends: np.ndarray,
    ids: pa.Array | None,
    lines: int,
    options: ReadOptions,
    problems: Problems,
) -> None:
    """Counts a bulk-parsed block's records: every one holds the text field (else the
    line parser would read the block), and those without an id are counted. While no
    record has held the id field, the block's first line stands for the names of its
    others (one parse per block, only until an id is met)."""
    problems.records += lines
    problems.has("text_field", lines)
    if ids is None:
        return
    lacked = ids.null_count
    problems.has("id_field", lines - lacked)
    if lacked:
        names = ()
        if problems.wants_names("id_field"):
            names = json.loads(bytes(block[: int(ends[0])]))
        problems.lacks("id_field", names, lacked)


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
        yield from records_of(path, options, problems)
        return
    where = shown(path)
    if not regular_file(path, where, problems):
        return
    done = 0  # lines handed out
    id_types = list(ID_TYPES)
    try:
        with open_lines(path) as f:
            for block in _line_blocks(f, options.batch_bytes, options.max_document_bytes):
                if block is None:
                    done += 1
                    problems.records += 1
                    too_large(f"{where}:{done}", where, "line", options, problems)
                    yield done, b"", None, None, math.nan
                    continue
                parsed = _bulk_parse(block, options, id_types)
                if parsed is None:
                    raws = block.split(b"\n")
                    last = raws.pop()
                    raws = [raw + b"\n" for raw in raws] + ([last] if last else [])
                    for k, raw in enumerate(raws, done + 1):
                        yield (k, raw, *parse_line(raw, k, where, options, problems))
                    done += len(raws)
                    continue
                texts, ids, keep, ends = parsed
                _tally(block, ends, ids, len(texts), options, problems)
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
    except STREAM_ERRORS:
        # A damaged stream: read again line by line from the first line not handed out,
        # which meets the fault where the line reader meets it and warns the same way.
        yield from records_of(path, options, problems, skip=done)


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


# ---- the text value in a record's own bytes -----------------------------------------------


FORMAT = Format(NAME, SUFFIXES, "line", read, copy)

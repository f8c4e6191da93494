"""What the passes over a corpus besides deduplication share (``lines``,
``decontaminate``): their input flags, the UTF-8 form of a batch that their
native parts read, progress bars and the way a refusal reaches the user."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from typing import Any

import numpy as np
import pyarrow as pa

from velmora_dedup.errors import DedupError
from velmora_dedup.io import ReadOptions
from velmora_dedup.io.readers import DEFAULT_MAX_DOCUMENT_BYTES, FORMATS

__all__ = ["add_read_arguments", "progress_bar", "read_options", "run_command", "utf8_batch"]


def utf8_batch(texts: Any) -> tuple[Any, np.ndarray]:
    """A batch's texts (list of str, or an Arrow string array) as one UTF-8 buffer and
    ``B + 1`` int64 offsets, the form the native passes read."""
    if not isinstance(texts, (pa.Array, pa.ChunkedArray)):
        texts = pa.array(texts, type=pa.large_string())
    if isinstance(texts, pa.ChunkedArray):
        texts = texts.combine_chunks()
    if not (pa.types.is_string(texts.type) or pa.types.is_large_string(texts.type)):
        texts = texts.cast(pa.large_string())
    offset_type = np.int32 if pa.types.is_string(texts.type) else np.int64
    _, offsets_buf, data_buf = texts.buffers()
    n = len(texts)
    if offsets_buf is None:
        return b"", np.zeros(n + 1, dtype=np.int64)
    offsets = np.frombuffer(offsets_buf, dtype=offset_type)[texts.offset : texts.offset + n + 1]
    return (data_buf if data_buf is not None else b""), offsets.astype(np.int64)


def progress_bar(progress: bool, **kwargs):
    from tqdm import tqdm

    # disable=None: bars only when stderr is a terminal
    return tqdm(file=sys.stderr, leave=False, disable=None if progress else True, **kwargs)


def add_read_arguments(
    p: argparse.ArgumentParser, batch_help: str = "documents read at a time (default 4096)"
) -> argparse._ArgumentGroup:
    """The input flags every command over a corpus shares, as the group ``input``."""
    i = p.add_argument_group("input")
    i.add_argument(
        "--format",
        choices=("auto",) + FORMATS,
        default="auto",
        help="read every file as this format (default: by file name)",
    )
    i.add_argument("--text-field", default="text", help="JSON Lines text field (default text)")
    i.add_argument("--id-field", default=None, help="JSON Lines id field (default: file:line)")
    i.add_argument("--column", default="text", help="Parquet text column (default text)")
    i.add_argument("--id-column", default=None, help="Parquet id column (default: file:row)")
    i.add_argument("--batch-size", type=int, default=4096, help=batch_help)
    i.add_argument(
        "--max-document-bytes",
        type=int,
        default=DEFAULT_MAX_DOCUMENT_BYTES,
        metavar="N",
        help="largest document in bytes: a JSON Lines line (without its line break), a "
        "text file or a Parquet text value; a longer one is warned about and skipped as "
        "bad input (such a line or file is never read whole) (default 67108864, 64 MiB)",
    )
    i.add_argument(
        "--strict",
        action="store_true",
        help="stop with exit code 1 at the first bad input instead of warning",
    )
    return i


def read_options(args: argparse.Namespace) -> ReadOptions:
    return ReadOptions(
        format=args.format,
        text_field=args.text_field,
        id_field=args.id_field,
        column=args.column,
        id_column=args.id_column,
        batch_size=args.batch_size,
        max_document_bytes=args.max_document_bytes,
    )


def run_command(what: Callable[[], None]) -> int:
    """Runs ``what()`` as a command does: a refusal is one line on stderr, exit 1."""
    try:
        what()
    except KeyboardInterrupt:
        print("velmora-dedup: interrupted; no output was written", file=sys.stderr)
        return 1
    except (DedupError, OSError) as error:
        print(f"velmora-dedup: error: {error}", file=sys.stderr)
        return 1
    return 0

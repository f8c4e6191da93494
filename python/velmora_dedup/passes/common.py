"""What the passes over a corpus besides deduplication share (``lines``,
``decontaminate``): the UTF-8 form of a batch that their
native parts read and the way a refusal reaches the user."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

import numpy as np
import pyarrow as pa

from velmora_dedup.errors import DedupError

__all__ = ["run_command", "utf8_batch"]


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

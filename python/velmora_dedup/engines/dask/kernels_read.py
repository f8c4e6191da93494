"""The Dask engine's kernels of the read stage: each partition read, hashed and sketched.

Plain pandas and NumPy over one partition: each runs on a worker and is testable
alone. A document's global id is ``partition << ID_BITS | its number within the
partition``, which orders ids as the input is ordered without any coordination
between tasks; every later stage finds a document's partition from its id.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Iterator
from contextlib import contextmanager

import numpy as np
import pandas as pd
import pyarrow as pa

from velmora_dedup._native import band_keys
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.decide import pipeline
from velmora_dedup.decide.representatives import keep_key, order_by_key
from velmora_dedup.errors import BadInputError, RunError
from velmora_dedup.io.base import Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import read_batches
from velmora_dedup.text.sketch import text_hashes, word_counts

__all__ = [
    "COPY_META",
    "HASH_META",
    "ID_BITS",
    "LOCAL_MASK",
    "STRING",
    "divisions",
    "doc_meta",
    "exact_copies",
    "hash_partition",
    "keys_meta",
    "sketch_partition",
]

ID_BITS = 32
LOCAL_MASK = (1 << ID_BITS) - 1


class _WarningHold(logging.Filter):
    """Holds back the package's warnings made on a thread that asked for it.

    A worker's log goes to the worker's stderr (or nowhere), with its own
    format; the warnings of a task are returned to the client instead, which
    shows them as the local engine does, in input order.
    """

    def __init__(self) -> None:
        super().__init__()
        self.local = threading.local()

    def filter(self, record: logging.LogRecord) -> bool:
        held = getattr(self.local, "held", None)
        if held is None:
            return True
        # with its kind and source, for the client to cap as the local engine does
        kind, source = getattr(record, "problem", (None, None))
        held.append((kind, source, record.getMessage()))
        return False


_HOLD = _WarningHold()


@contextmanager
def _held_warnings() -> Iterator[list[tuple[str | None, str | None, str]]]:
    """The package's warnings logged by this thread in the body, not shown."""
    logger = logging.getLogger("velmora_dedup")
    if _HOLD not in logger.filters:
        logger.addFilter(_HOLD)
    held: list[tuple[str | None, str | None, str]] = []
    _HOLD.local.held = held
    try:
        yield held
    finally:
        _HOLD.local.held = None


def divisions(n_parts: int) -> tuple[int, ...]:
    # partition p holds the ids p << 32 .. (p << 32) + count - 1
    return tuple(p << ID_BITS for p in range(n_parts)) + ((n_parts << ID_BITS) - 1,)


STRING = pd.ArrowDtype(pa.string())


def doc_meta(width: int) -> pd.DataFrame:
    # missing and score: the document's keep key (representatives.keep_key)
    columns = {
        "doc_id": pd.Series([], dtype=STRING),
        "missing": np.empty(0, bool),
        "score": np.empty(0, np.float64),
    }
    columns.update({f"s{j}": np.empty(0, np.uint64) for j in range(width)})
    return pd.DataFrame(columns, index=pd.Index(np.empty(0, np.int64), name="gid"))


def keys_meta(num_bands: int) -> pd.DataFrame:
    return pd.DataFrame(
        {f"k{b}": np.empty(0, np.uint64) for b in range(num_bands)},
        index=pd.Index(np.empty(0, np.int64), name="gid"),
    )


def sketch_partition(
    part: int,
    sources: list[Source],
    read: ReadOptions,
    dedup: DedupOptions,
    num_bands: int,
    width: int,
    strict: bool,
    slots: int | None = None,
    copies: pd.DataFrame | None = None,
) -> tuple[pd.DataFrame, pd.DataFrame, dict, np.ndarray]:
    """Stage 1 for one partition: ``(documents, band keys, counts, too-short mask)``.

    ``documents`` holds each sketched document's id, keep key and (``width``
    > 0) its sketch, indexed by global id; ``band keys`` one column per band,
    read from the first ``slots`` slots of each sketch (None: all of it).
    ``copies`` (indexed by global id) are the partition's exact copies: never
    sketched, and never too short.
    """
    skip = (
        np.sort(copies.index.to_numpy(np.int64) & LOCAL_MASK)
        if copies is not None and len(copies)
        else None
    )
    # each kind capped per source here; over all sources by the client, which sees them all
    problems = Problems(strict=strict, shown_per_kind=None)
    gids, ids, sketches, keys, shorts, missing, scores = [], [], [], [], [], [], []
    count = text_bytes = 0
    refused = None
    with _held_warnings() as shown:
        try:
            for batch in read_batches(sources, read, problems):
                if skip is None:
                    rows, too_short = pipeline.sketch_documents(batch.texts, dedup)
                    sketched = np.flatnonzero(~too_short)
                else:
                    rows, too_short, sketched = _sketch_but_copies(batch.texts, count, skip, dedup)
                gids.append((part << ID_BITS) | (count + sketched))
                ids.append(batch.ids.take(pa.array(sketched)).cast(pa.string()))
                keys.append(band_keys(rows[:, :slots], num_bands))
                m, score = _keep_key(batch, sketched, dedup)
                missing.append(m)
                scores.append(score)
                if width:
                    sketches.append(rows)
                shorts.append(too_short)
                count += len(batch)
                text_bytes += batch.text_bytes
        except BadInputError as error:
            # Partitions finish in any order; the client names the first
            # refusal in input order, so this one is returned, not raised.
            refused = str(error)
    if count > LOCAL_MASK:
        raise RunError(f"partition {part} holds more than {LOCAL_MASK} documents; split its input")
    index = pd.Index(np.concatenate(gids) if gids else np.empty(0, np.int64), name="gid")
    # The ids stay in their Arrow buffers: no Python str per document here.
    doc_ids = pd.arrays.ArrowExtensionArray(pa.chunked_array(ids, type=pa.string()))
    docs = pd.DataFrame(
        {
            "doc_id": doc_ids,
            "missing": np.concatenate(missing) if missing else np.empty(0, bool),
            "score": np.concatenate(scores) if scores else np.empty(0, np.float64),
        },
        index=index,
    )
    if width:
        block = np.concatenate(sketches) if sketches else np.empty((0, width), np.uint64)
        docs = pd.concat(
            [docs, pd.DataFrame(block, index=index, columns=[f"s{j}" for j in range(width)])],
            axis=1,
        )
    key_block = np.concatenate(keys) if keys else np.empty((0, num_bands), np.uint64)
    key_frame = pd.DataFrame(key_block, index=index, columns=[f"k{b}" for b in range(num_bands)])
    short = np.concatenate(shorts) if shorts else np.empty(0, bool)
    counts = {
        "documents": count,
        "text_bytes": text_bytes,
        "too_short": int(short.sum()),
        "problems": dict(problems.counts),
        "warnings": shown,
        "once": problems.once,
        "reading": problems.reading(),
        "refused": refused,
    }
    return docs, key_frame, counts, short


def _sketch_but_copies(texts, count: int, skip: np.ndarray, dedup: DedupOptions):
    """``(sketches, too_short, sketched)`` of a batch whose first document is number
    ``count`` in its partition, leaving out the documents numbered in ``skip``."""
    copy = np.isin(np.arange(count, count + len(texts), dtype=np.int64), skip)
    keep = np.flatnonzero(~copy)
    sub = [texts[i] for i in keep.tolist()] if isinstance(texts, list) else texts.take(keep)
    rows, short = pipeline.sketch_documents(sub, dedup)
    too_short = np.zeros(len(texts), dtype=bool)
    too_short[keep] = short
    return rows, too_short, keep[~short]


def _keep_key(batch, sketched: np.ndarray, dedup: DedupOptions) -> tuple[np.ndarray, np.ndarray]:
    """The keep key of the batch's sketched documents (too-short ones are never ranked)."""
    words = values = None
    if dedup.keep == "longest":
        words = word_counts(batch.texts, shingle="word", num_threads=dedup.threads)[sketched]
    elif dedup.keep == "field":
        # the field's value per document, NaN where the document has none
        values = np.asarray(batch.keep_value, np.float64)[sketched]
    return keep_key(len(sketched), dedup.keep, words, values)


# ---- exact copies -------------------------------------------------------------------------------


# One row per document that is not too short: its text hash, keep key and id.
HASH_META = pd.DataFrame(
    {
        "h0": np.empty(0, np.uint64),
        "h1": np.empty(0, np.uint64),
        "gid": np.empty(0, np.int64),
        "missing": np.empty(0, bool),
        "score": np.empty(0, np.float64),
        "doc_id": pd.Series([], dtype=STRING),
    }
)
# One row per exact copy: the survivor of its group (first in keep order), with both ids.
COPY_META = pd.DataFrame(
    {
        "gid": np.empty(0, np.int64),
        "g0": np.empty(0, np.int64),
        "doc_id": pd.Series([], dtype=STRING),
        "g0_id": pd.Series([], dtype=STRING),
        # the copy's own keep key: it is decided at its own place in keep order
        "missing": np.empty(0, bool),
        "score": np.empty(0, np.float64),
    }
)


def hash_partition(part: int, sources: list[Source], read: ReadOptions, dedup: DedupOptions):
    """The exact pass's stage for one partition: a :data:`HASH_META` row per document
    that is not too short (too-short ones are never exact copies). Bad input is
    counted and warned about by the sketching stage, which reads the same documents."""
    frames, count = [], 0
    for batch in read_batches(sources, read, Problems(silent=True)):
        hashes = text_hashes(batch.texts, shingle=dedup.shingle, num_threads=dedup.threads)
        words = word_counts(batch.texts, shingle=dedup.shingle, num_threads=dedup.threads)
        # the too-short rule of pipeline.sketch_documents: no word, or fewer than min_words
        full = np.flatnonzero(words >= max(dedup.min_words, 1))
        missing, score = _keep_key(batch, full, dedup)
        frames.append(
            pd.DataFrame(
                {
                    "h0": hashes[full, 0],
                    "h1": hashes[full, 1],
                    "gid": (part << ID_BITS) | (count + full),
                    "missing": missing,
                    "score": score,
                    "doc_id": pd.arrays.ArrowExtensionArray(
                        batch.ids.take(pa.array(full)).cast(pa.string())
                    ),
                }
            )
        )
        count += len(batch)
    return pd.concat(frames, ignore_index=True) if frames else HASH_META


def exact_copies(frame: pd.DataFrame) -> pd.DataFrame:
    """The :data:`COPY_META` rows of the groups of equal hash in ``frame`` (all of a
    group's rows are in it): every member but the first in keep order."""
    if not len(frame):
        return COPY_META
    h0, h1 = frame["h0"].to_numpy(np.uint64), frame["h1"].to_numpy(np.uint64)
    gid = frame["gid"].to_numpy(np.int64)
    rank = order_by_key(frame["missing"].to_numpy(bool), frame["score"].to_numpy(np.float64), gid)
    order = np.lexsort((rank, h1, h0))
    h0, h1 = h0[order], h1[order]
    head = np.r_[True, (h0[1:] != h0[:-1]) | (h1[1:] != h1[:-1])]
    first = order[np.flatnonzero(head)[np.cumsum(head) - 1]]
    copy = order[~head]
    survivor = first[~head]
    ids = pa.array(frame["doc_id"], type=pa.string(), from_pandas=True)
    return pd.DataFrame(
        {
            "gid": gid[copy],
            "g0": gid[survivor],
            "doc_id": pd.arrays.ArrowExtensionArray(ids.take(pa.array(copy))),
            "g0_id": pd.arrays.ArrowExtensionArray(ids.take(pa.array(survivor))),
            "missing": frame["missing"].to_numpy(bool)[copy],
            "score": frame["score"].to_numpy(np.float64)[copy],
        }
    )

"""Writers: the cluster table, the confirmed pairs, the summary and the deduplicated corpus.

Everything a run writes goes to a staging directory inside the output
directory and is renamed into place only when the whole run has succeeded,
``summary.json`` last, so an output directory never shows a complete-looking
result of a failed or interrupted run.
"""

from __future__ import annotations

import gzip
import json
import os
import shutil
import tempfile
import zlib
from collections.abc import Iterable, Iterator
from contextlib import contextmanager

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from .problems import Problems
from .readers import (
    JSONL,
    PARQUET,
    ReadOptions,
    Source,
    jsonl_records,
    open_lines,
    parquet_batches,
    read_lines,
)

__all__ = [
    "CLUSTER_SCHEMA",
    "PAIR_SCHEMA",
    "Staging",
    "deduplicated_paths",
    "staging",
    "write_deduplicated",
    "write_table",
]

CLUSTER_SCHEMA = pa.schema(
    [
        ("id", pa.string()),
        ("source", pa.string()),
        ("line", pa.int64()),  # JSON Lines documents: line number from 1
        ("row", pa.int64()),  # Parquet documents: row number from 0
        ("cluster", pa.int64()),  # number of the cluster's first document in input order
        ("keep", pa.bool_()),
        ("too_short", pa.bool_()),
    ]
)
PAIR_SCHEMA = pa.schema(
    [
        ("id_a", pa.string()),
        ("id_b", pa.string()),
        ("similarity", pa.float64()),
    ]
)
SUMMARY = "summary.json"
DEDUPLICATED = "deduplicated"


class Staging:
    """A temporary directory beside the outputs; :meth:`commit` moves its files into place."""

    def __init__(self, output_dir: str):
        self.output_dir = output_dir
        os.makedirs(output_dir, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=".velmora-dedup-partial-", dir=output_dir)

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def commit(self) -> None:
        names = sorted(os.listdir(self.dir))
        # An old summary would vouch for files being replaced: drop it first, write ours last.
        old_summary = os.path.join(self.output_dir, SUMMARY)
        if os.path.exists(old_summary):
            os.remove(old_summary)
        for name in sorted(names, key=lambda n: n == SUMMARY):
            target = os.path.join(self.output_dir, name)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            os.replace(os.path.join(self.dir, name), target)
        os.rmdir(self.dir)

    def discard(self) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)


@contextmanager
def staging(output_dir: str | None) -> Iterator[Staging | None]:
    """A :class:`Staging` that is discarded unless the body commits it."""
    if output_dir is None:
        yield None
        return
    stage = Staging(output_dir)
    try:
        yield stage
    finally:
        stage.discard()  # nothing left after a commit; everything after a failure


def write_table(
    path: str, schema: pa.Schema, batches: Iterable[pa.RecordBatch], jsonl_path: str | None = None
) -> int:
    """Write record batches to a Parquet file (and a JSON Lines copy); returns the row count."""
    rows = 0
    jsonl = open(jsonl_path, "w", encoding="utf-8") if jsonl_path else None
    try:
        with pq.ParquetWriter(path, schema) as writer:
            for batch in batches:
                writer.write_batch(batch)
                rows += len(batch)
                if jsonl is not None:
                    for record in batch.to_pylist():
                        jsonl.write(json.dumps(record, ensure_ascii=False) + "\n")
    finally:
        if jsonl is not None:
            jsonl.close()
    return rows


# ---- the deduplicated corpus ------------------------------------------------------


def deduplicated_paths(sources: list[Source]) -> list[str]:
    """Where each source's deduplicated copy goes, relative to ``deduplicated/``.

    Files found under a directory argument keep their place below that
    directory's name; other files keep their own name. Clashes get a suffix.
    """
    taken: set[str] = set()
    out = []
    for source in sources:
        if source.root is not None:
            rel = os.path.join(
                os.path.basename(os.path.normpath(source.root)),
                os.path.relpath(source.path, source.root),
            )
        else:
            rel = os.path.basename(source.path)
        base, k = rel, 2
        while rel in taken:
            stem, dot, ext = base.partition(".")
            rel = f"{stem}-{k}{dot}{ext}"
            k += 1
        taken.add(rel)
        out.append(rel)
    return out


def _copy_lines(path: str, wanted: set[int], out, limit: int) -> None:
    """Copy the lines numbered in ``wanted`` (from 1) of a JSON Lines file, each with a break.
    Lines longer than ``limit`` are no documents and are passed over unread."""
    try:
        with open_lines(path) as f:
            for number, raw in enumerate(read_lines(f, limit), 1):
                if number in wanted:
                    out.write(raw if raw.endswith(b"\n") else raw + b"\n")
    except (EOFError, zlib.error, gzip.BadGzipFile):
        pass  # a damaged stream: the first pass met the fault too, and read no document past it


def write_deduplicated(
    out_dir: str,
    sources: list[Source],
    keep: np.ndarray,
    options: ReadOptions,
    rel_paths: list[str] | None = None,
    positions: np.ndarray | None = None,
) -> int:
    """Copy every source with only its kept documents, in its own format; returns documents written.

    The sources are read again in the same order as the first pass, so their
    documents come back with the same numbers; only the kept ones are
    written. Records that were no documents (warned about in the first pass)
    are left out. ``rel_paths`` gives the targets when ``sources`` is a part
    of the run's sources (see :func:`deduplicated_paths`). ``positions``, the
    documents' line numbers indexed like ``keep``, spares JSON Lines sources a
    second parse: the kept lines are copied by number.
    """
    quiet = Problems(silent=True)
    written = 0
    for source, rel in zip(sources, rel_paths or deduplicated_paths(sources), strict=False):
        keep_here = keep[source.first_doc : source.first_doc + source.num_docs]
        if source.num_docs == 0:
            continue
        target = os.path.join(out_dir, DEDUPLICATED, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if source.kind == JSONL:
            opener = gzip.open if target.lower().endswith(".gz") else open
            with opener(target, "wb") as out:
                if positions is not None:
                    lines = positions[source.first_doc : source.first_doc + source.num_docs]
                    wanted = set(lines[keep_here].tolist())
                    _copy_lines(source.path, wanted, out, options.max_document_bytes)
                else:
                    k = 0
                    for _, raw, text, _ in jsonl_records(source.path, options, quiet):
                        if text is None:
                            continue
                        if keep_here[k]:
                            out.write(raw if raw.endswith(b"\n") else raw + b"\n")
                        k += 1
        elif source.kind == PARQUET:
            k = 0
            writer = None
            try:
                for _, batch, mask in parquet_batches(source.path, options, quiet):
                    docs = np.flatnonzero(mask)
                    chosen = np.zeros(len(batch), dtype=bool)
                    chosen[docs] = keep_here[k : k + len(docs)]
                    k += len(docs)
                    if writer is None:
                        writer = pq.ParquetWriter(target, batch.schema)
                    writer.write_batch(batch.filter(pa.array(chosen)))
            finally:
                if writer is not None:
                    writer.close()
        else:
            if keep_here[0]:
                shutil.copyfile(source.path, target)
        written += int(keep_here.sum())
    return written

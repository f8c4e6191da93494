"""``velmora-dedup lines``: remove boilerplate lines (or paragraphs) from a corpus.

A line held by at least ``--min-docs`` distinct documents is boilerplate: a
licence header, a navigation bar, a cookie notice. Two passes over the input:

1. count: every document is split into units (lines, or with ``--unit
   paragraph`` runs of non-blank lines), each unit with a word is hashed by
   its word-mode normalised text (lowercase letters and digits, words joined
   by one space; so case, punctuation, spacing and CRLF do not matter), and
   a native hash table counts per hash the distinct documents holding it (a
   line repeated inside one document counts once). Units without a word
   (blank lines, rules of dashes) are never counted and never removed.
2. write: the documents are read again and their boilerplate units cut out
   (the line with its break; a paragraph with the blank lines after it). With
   ``--keep-first`` the first document in input order that holds a
   boilerplate line keeps it. A document that lost a unit and is left with
   fewer than ``--min-words`` words, or with no word at all, is dropped and
   counted; a document that lost nothing is never dropped.

Memory: the count is bounded by the number of distinct lines, at most
:data:`BYTES_PER_LINE` (40) bytes each (a 16-byte slot of hash and count in a
flat hash table at least 7/16 full, and its metadata byte). When the table
passes ``--memory-limit`` it is moved to the work directory, split into
:data:`SPILL_PARTITIONS` files by the hash's top bits, and counting starts
again; at the end each partition is summed in turn, so the memory then needs
only a partition's share of the distinct lines. The second pass holds the
boilerplate hashes only.

Hashes are 64-bit: two different lines share one with probability about
``k**2 / 2**65`` for k distinct lines (under 1e-6 for six million).

Outputs (``--output-dir``): ``deduplicated/`` (the copy in the input format,
see :mod:`velmora_dedup.io.rewrite`), ``lines.parquet`` (``line``: the text of
a boilerplate line where it was first met; ``documents``: how many documents
held it; most frequent first) and ``summary.json``, written last.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa

from velmora_dedup import _native
from velmora_dedup.config.passes import BYTES_PER_LINE, LinesOptions
from velmora_dedup.config.read import check_stdin
from velmora_dedup.errors import InputChangedError
from velmora_dedup.io import Problems, ReadOptions, read_batches, staging, write_table
from velmora_dedup.io.base import shown
from velmora_dedup.io.problems import flags_of
from velmora_dedup.io.progress import ReadProgress
from velmora_dedup.io.rewrite import Rewriter
from velmora_dedup.io.stdin import StdinSpool
from velmora_dedup.io.tables import DEDUPLICATED, SUMMARY
from velmora_dedup.io.writers import (
    RunPass,
    deduplicated_paths,
    snapshot,
    snapshot_sources,
    write_summary,
)
from velmora_dedup.passes.common import (
    utf8_batch,
)
from velmora_dedup.results.resources import peak_rss_mb
from velmora_dedup.results.run import open_inputs
from velmora_dedup.results.stages import StageTimer

__all__ = [
    "LINES_PASS",
    "LINES_SCHEMA",
    "OUTPUT_NAMES",
    "SPILL_PARTITIONS",
    "LineCounts",
    "count_lines",
    "run",
]

SPILL_PARTITIONS = 64
_PARTITION_SHIFT = np.uint64(64 - 6)  # top 6 bits: 64 partitions
LINES = "lines.parquet"
OUTPUT_NAMES = (DEDUPLICATED, LINES, SUMMARY)
# The copy goes where the deduplication puts its own: a corpus rewritten by
# either pass has one layout.
LINES_PASS = RunPass("lines", OUTPUT_NAMES, copy_dir=DEDUPLICATED)
LINES_SCHEMA = pa.schema([("line", pa.string()), ("documents", pa.int64())])


@dataclass
class LineCounts:
    """The first pass's answer."""

    keys: np.ndarray  # uint64 hashes of the boilerplate lines
    documents: np.ndarray  # int64 distinct documents holding each
    distinct: int  # distinct lines (with a word) in the corpus
    spilled: bool  # whether the count went through the work directory


class _Counter:
    """The native count, moved to partition files whenever it passes the memory limit."""

    def __init__(self, unit: str, memory_limit: int, work_dir: str):
        self.native = _native.LineCounter(unit)
        self.limit = memory_limit
        self.work_dir = work_dir
        self.spilled = False

    def add(self, data: Any, offsets: np.ndarray, index_base: int) -> int:
        units = self.native.add(data, offsets, index_base)
        if len(self.native) * BYTES_PER_LINE > self.limit:
            self._spill()
        return units

    def _part(self, p: int) -> tuple[str, str]:
        base = os.path.join(self.work_dir, f"lines-{p:02d}")
        return base + ".keys", base + ".counts"

    def _spill(self) -> None:
        keys, counts = self.native.drain()
        self.spilled = True
        part = keys >> _PARTITION_SHIFT
        order = np.argsort(part, kind="stable")
        keys, counts, part = keys[order], counts[order], part[order]
        bounds = np.searchsorted(part, np.arange(SPILL_PARTITIONS + 1, dtype=np.uint64))
        for p in range(SPILL_PARTITIONS):
            lo, hi = bounds[p], bounds[p + 1]
            if lo == hi:
                continue
            key_path, count_path = self._part(p)
            with open(key_path, "ab") as f:
                keys[lo:hi].tofile(f)
            with open(count_path, "ab") as f:
                counts[lo:hi].tofile(f)

    def finish(self, min_docs: int) -> LineCounts:
        if not self.spilled:
            keys, counts = self.native.drain()
            chosen = counts >= min_docs
            return LineCounts(keys[chosen], counts[chosen].astype(np.int64), len(keys), False)
        self._spill()
        found_keys, found_counts, distinct = [], [], 0
        for p in range(SPILL_PARTITIONS):
            key_path, count_path = self._part(p)
            if not os.path.exists(key_path):
                continue
            keys = np.fromfile(key_path, dtype=np.uint64)
            counts = np.fromfile(count_path, dtype=np.uint64)
            os.remove(key_path)
            os.remove(count_path)
            # A line counted before and after a spill has a record in each: sum them.
            order = np.argsort(keys, kind="stable")
            keys, counts = keys[order], counts[order]
            starts = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]])
            keys, counts = keys[starts], np.add.reduceat(counts, starts)
            distinct += len(keys)
            chosen = counts >= min_docs
            found_keys.append(keys[chosen])
            found_counts.append(counts[chosen].astype(np.int64))
        return LineCounts(np.concatenate(found_keys), np.concatenate(found_counts), distinct, True)


def count_lines(
    sources,
    read: ReadOptions,
    options: LinesOptions,
    problems: Problems,
    work_dir: str,
    progress: str | bool = False,
) -> tuple[LineCounts, dict]:
    """Pass 1: the boilerplate lines of ``sources`` and the corpus's totals."""
    counter = _Counter(options.unit, options.memory_limit, work_dir)
    documents = units = text_bytes = 0
    with ReadProgress(progress, "count", sources) as bar:
        for batch in read_batches(sources, read, problems):
            data, offsets = utf8_batch(batch.texts)
            units += counter.add(data, offsets, documents)
            documents += len(batch)
            text_bytes += batch.text_bytes
            bar.batch(batch)
    counts = counter.finish(options.min_docs)
    return counts, {"documents": documents, "lines": units, "bytes_in": text_bytes}


def _filter_pass(
    sources,
    read: ReadOptions,
    options: LinesOptions,
    counts: LineCounts,
    rewriter: Rewriter | None,
    progress: str | bool,
) -> tuple[dict, dict[int, str]]:
    """Pass 2: the documents without their boilerplate, to ``rewriter``."""
    native = _native.LineFilter(counts.keys, options.unit, options.keep_first)
    least = max(options.min_words, 1)
    first_text: dict[int, str] = {}
    totals = {"documents_dropped": 0, "documents_changed": 0, "lines_removed": 0, "bytes_out": 0}
    doc = 0
    # The inputs were warned about in the first pass; the second meets the same faults.
    with ReadProgress(progress, "write", sources) as bar:
        for batch in read_batches(sources, read, Problems(silent=True)):
            data, offsets = utf8_batch(batch.texts)
            out, out_offsets, words, removed, f_hash, f_doc, f_begin, f_end = native.filter(
                data, offsets, doc
            )
            view = memoryview(data)
            for h, d, b, e in zip(
                f_hash.tolist(), f_doc.tolist(), f_begin.tolist(), f_end.tolist(), strict=True
            ):
                at = int(offsets[d - doc])
                first_text[h] = bytes(view[at + b : at + e]).decode("utf-8")
            dropped = (removed > 0) & (words < least)
            totals["documents_dropped"] += int(dropped.sum())
            totals["documents_changed"] += int(((removed > 0) & ~dropped).sum())
            totals["lines_removed"] += int(removed.sum())
            lengths = np.diff(out_offsets)
            totals["bytes_out"] += int(lengths[~dropped].sum())
            if rewriter is not None:
                for i in range(len(batch)):
                    text = None
                    if not dropped[i]:
                        text = out[out_offsets[i] : out_offsets[i + 1]].decode("utf-8")
                    rewriter.put(
                        int(batch.source[i]), int(batch.position[i]), text, bool(removed[i])
                    )
            doc += len(batch)
            bar.batch(batch)
    return totals, first_text


def _line_batches(counts: LineCounts, first_text: dict[int, str]):
    # Most frequent first; ties by the line's text, so the table does not depend on hashing.
    rows = [
        (int(n), first_text[int(k)])
        for k, n in zip(counts.keys, counts.documents, strict=True)
        if int(k) in first_text
    ]
    rows.sort(key=lambda r: (-r[0], r[1]))
    yield pa.record_batch(
        [pa.array([r[1] for r in rows], pa.string()), pa.array([r[0] for r in rows], pa.int64())],
        schema=LINES_SCHEMA,
    )


def _check_unchanged(snapshots: dict[str, tuple[int, int]]) -> None:
    for path, before in snapshots.items():
        try:
            now = snapshot(path)
        except FileNotFoundError:
            now = None
        if now != before:
            raise InputChangedError(
                f"{shown(path)} changed during the run; its copy would not match the lines "
                "counted (run again once the inputs stay put)"
            )


def run(
    inputs: list[str],
    output_dir: str,
    options: LinesOptions,
    read: ReadOptions | None = None,
    strict: bool = False,
    work_dir: str | None = None,
    progress: str | bool = False,
) -> dict:
    """Both passes over ``inputs``; writes the outputs into ``output_dir`` and returns the summary."""
    read = read or ReadOptions()
    check_stdin(inputs, read)
    problems = Problems(strict=strict)
    timer = StageTimer()
    work = tempfile.mkdtemp(prefix="velmora-dedup-lines-", dir=work_dir)
    # (standard input is read once, into the work directory, and then twice from there)
    spool = None
    try:
        spool = StdinSpool(inputs, read, work)
        sources = open_inputs(spool.inputs, read, problems)
        with staging(output_dir, LINES_PASS) as stage:
            # The second pass must meet the documents the first one counted.
            snapshots = snapshot_sources(sources)
            with timer("count"):
                counts, totals = count_lines(sources, read, options, problems, work, progress)
            problems.finish()
            problems.check_read(totals["documents"], len(sources), flags_of(read))
            with timer("write"):
                rewriter = Rewriter(
                    stage.path(LINES_PASS.copy_dir),
                    sources,
                    deduplicated_paths(sources),
                    read,
                    drop_bad=options.drop_bad,
                )
                try:
                    written, first_text = _filter_pass(
                        sources, read, options, counts, rewriter, progress
                    )
                except BaseException:
                    rewriter.close(finish=False)
                    raise
                rewriter.close()
                _check_unchanged(snapshots)
                write_table(stage.path(LINES), LINES_SCHEMA, _line_batches(counts, first_text))
            seconds = sum(timer.stages.values())
            mb = totals["bytes_in"] / 1e6
            summary = {
                "documents": totals["documents"],
                "documents_dropped": written["documents_dropped"],
                "documents_changed": written["documents_changed"],
                "lines": totals["lines"],
                "lines_removed": written["lines_removed"],
                "distinct_lines": counts.distinct,
                "boilerplate_lines": len(counts.keys),
                "bad_input": problems.total,
                "bad_input_kinds": dict(problems.counts),
                "records_passed_through": 0 if options.drop_bad else rewriter.bad,
                "records_dropped_bad": rewriter.bad if options.drop_bad else 0,
                "bytes_in": totals["bytes_in"],
                "bytes_out": written["bytes_out"],
                "unit": options.unit,
                "min_docs": options.min_docs,
                "keep_first": options.keep_first,
                "min_words": options.min_words,
                "spilled": counts.spilled,
                "stages": {
                    name: {
                        "seconds": round(s, 4),
                        **({"mb_per_s": round(mb / s, 2)} if s > 0 else {}),
                    }
                    for name, s in timer.stages.items()
                },
                "seconds": round(seconds, 4),
                "mb_per_s": round(mb / seconds, 2) if seconds > 0 else None,
                "peak_rss_mb": peak_rss_mb(),
            }
            write_summary(stage, LINES_PASS, summary)
            stage.commit()
        return summary
    finally:
        if spool is not None:
            spool.close()
        shutil.rmtree(work, ignore_errors=True)

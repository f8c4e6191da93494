"""Documents' texts read back from the run's inputs, only from inputs that are still what
the run read, and the bounded phrase search over them.

Each input file is checked against the run's record (size, time, hash) before any of its
text is shown; the answer is kept per file while its size and time stay as they were, so a
page does not hash a large input again, and a file changed while the app runs is checked
again at its next read. A changed input is named instead of its text.

A phrase is searched by reading the inputs in order, as no query engine reads every input
format: the scan stops at a number of matches, a number of bytes and a time, and says so.
"""

from __future__ import annotations

import json
import os
import threading
import time
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from velmora_dedup.io.base import shown
from velmora_dedup.io.fingerprints import check_record, record_entries
from velmora_dedup.io.jsonl_lines import open_lines
from velmora_dedup.report.load import RunTables
from velmora_dedup.report.texts import read_documents, text_options

__all__ = ["UNRECORDED", "Inputs", "SearchLimits", "TextRead"]

UNRECORDED = (
    "This run's summary records no sizes or hashes of its inputs (a run of an earlier "
    "version): the texts are read from the inputs as they are now, which cannot be checked "
    "against what the run read."
)

TEXT_LIMIT = 1 << 20  # characters of a document shown (and compared on the pair page)


@dataclass
class TextRead:
    """A document's text, or why it is not shown."""

    text: str | None
    problem: str | None = None


@dataclass(frozen=True)
class SearchLimits:
    matches: int = 50
    bytes: int = 256 << 20
    seconds: float = 5.0


@dataclass
class SearchResult:
    places: dict[str, list[tuple[str, int]]] = field(default_factory=dict)
    whole_files: list[str] = field(default_factory=list)
    read_bytes: int = 0
    stopped: str | None = None  # which bound ended the scan before the last input
    skipped: list[str] = field(default_factory=list)  # changed inputs, named


class Inputs:
    """The run's input files as the pages read them."""

    def __init__(self, run_dir: str, summary: dict):
        self.run_dir = run_dir
        self.summary = summary
        self.options = text_options(summary)
        self._checked: dict[str, tuple[tuple | None, str | None]] = {}
        # a run of an earlier version records no sizes or hashes to check its inputs against
        self.recorded = record_entries(summary) is not None
        self._lock = threading.Lock()

    def change(self, source: str) -> str | None:
        """How ``source`` differs from what the run read (a sentence naming it), or None."""
        try:
            st = os.stat(source)
            key = (st.st_size, st.st_mtime_ns)
        except OSError:
            key = None
        with self._lock:
            known = self._checked.get(source)
            if known is not None and known[0] == key and key is not None:
                return known[1]
        changes = check_record(self.summary, [source])
        if changes is None:
            what = None  # an earlier version's run records nothing to check against
        else:
            what = str(changes[0]) if changes else None
        with self._lock:
            self._checked[source] = (key, what)
        return what

    def text(self, row: dict) -> TextRead:
        """The text of the document of ``row`` (its clusters.parquet row)."""
        what = self.change(row["source"])
        if what is not None:
            return TextRead(None, f"{what}: its text is not shown (it would not be the run's)")
        one = pa.table(
            {
                "source": pa.array([row["source"]], pa.string()),
                "line": pa.array([row["line"]], pa.int64()),
                "row": pa.array([row["row"]], pa.int64()),
            }
        )
        empty = np.array([], dtype=np.int64)
        tables = RunTables(self.run_dir, self.summary, one, empty, empty, empty, True, 0.0)
        found = read_documents(tables, [0], self.options, TEXT_LIMIT)
        if 0 not in found:
            return TextRead(None, f"{shown(row['source'])}: the document could not be read again")
        return TextRead(found[0])

    # ---- phrase search ---------------------------------------------------------------

    def search(
        self, phrase: str, files: list[tuple[str, str]], limits: SearchLimits
    ) -> SearchResult:
        """Places of documents whose text holds ``phrase`` (case ignored), scanning the
        inputs in order within ``limits``."""
        out = SearchResult()
        needle = phrase.casefold()
        start = time.monotonic()
        found = 0
        for source, kind in files:
            if self.change(source) is not None:
                out.skipped.append(shown(source))
                continue
            budget = _Budget(limits, start, out, limits.matches - found)
            if kind == "jsonl":
                hits = self._search_jsonl(source, needle, budget)
            elif kind == "parquet":
                hits = self._search_parquet(source, needle, budget)
            else:
                hits = self._search_text(source, needle, budget)
            found += len(hits)
            if kind == "text":
                out.whole_files += [source] if hits else []
            else:
                out.places.setdefault(kind, []).extend((source, n) for n in hits)
            if budget.stop():
                break
        return out

    def _search_jsonl(self, source: str, needle: str, budget: _Budget) -> list[int]:
        hits = []
        field_ = self.options.text_field
        # a plain ASCII phrase appears as itself in the record's bytes unless escaped, so
        # only lines holding it (or an escape) are decoded; any other phrase decodes all
        plain = needle.isascii() and needle.isprintable() and not set(needle) & {'"', "\\"}
        raw_needle = needle.encode("ascii") if plain else b""
        with open_lines(source) as f:
            for number, raw in enumerate(f, 1):
                budget.read(len(raw))
                if not plain or raw_needle in raw.lower() or b"\\u" in raw:
                    try:
                        record = json.loads(raw)
                    except ValueError:
                        continue
                    value = record.get(field_) if isinstance(record, dict) else None
                    if isinstance(value, str) and needle in value.casefold():
                        hits.append(number)
                        budget.matched()
                if budget.stop():
                    break
        return hits

    def _search_parquet(self, source: str, needle: str, budget: _Budget) -> list[int]:
        hits = []
        f = pq.ParquetFile(source)
        start = 0
        for group in range(f.metadata.num_row_groups):
            meta = f.metadata.row_group(group)
            values = f.read_row_group(group, columns=[self.options.column])[self.options.column]
            budget.read(meta.total_byte_size)
            if pa.types.is_binary(values.type) or pa.types.is_large_binary(values.type):
                values = pc.cast(values, pa.large_string())
            mask = pc.match_substring(values, needle, ignore_case=True).fill_null(False)
            for at in np.flatnonzero(mask.to_numpy(zero_copy_only=False)):
                hits.append(start + int(at))
                budget.matched()
                if budget.stop():
                    return hits
            start += meta.num_rows
            if budget.stop():
                break
        return hits

    def _search_text(self, source: str, needle: str, budget: _Budget) -> list[int]:
        with open(source, "rb") as f:
            data = f.read(TEXT_LIMIT)
        budget.read(len(data))
        if needle in data.decode("utf-8", "replace").casefold():
            budget.matched()
            return [0]
        return []


class _Budget:
    """What one scan may still read, match and spend."""

    def __init__(self, limits: SearchLimits, start: float, out: SearchResult, matches: int):
        self.limits, self.start, self.out, self.left = limits, start, out, matches

    def read(self, n: int) -> None:
        self.out.read_bytes += n

    def matched(self) -> None:
        self.left -= 1

    def stop(self) -> bool:
        if self.left <= 0:
            self.out.stopped = f"the first {self.limits.matches} matches"
        elif self.out.read_bytes >= self.limits.bytes:
            self.out.stopped = f"{self.limits.bytes >> 20} MiB of input read"
        elif time.monotonic() - self.start >= self.limits.seconds:
            self.out.stopped = f"{self.limits.seconds:g} s of reading"
        return self.out.stopped is not None

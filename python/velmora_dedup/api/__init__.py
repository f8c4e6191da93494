"""``deduplicate(data)``: the command's answer on a DataFrame, a dataset, a list of
texts or a stream of them.

The texts go through the local engine as they are: an Arrow-backed input (a
pyarrow array or table, a polars frame, a pandas column of Arrow strings, a
Hugging Face ``datasets.Dataset``, whose table is memory-mapped) is handed to
the native sketcher batch by batch as Arrow strings, so no Python ``str`` is
made per document; a list of str is sketched from the list. A stream (a
generator, an ``IterableDataset``, a ``RecordBatchReader``, a polars
``LazyFrame``, a DuckDB relation) is read a batch at a time and never held
whole (:mod:`.stream`). Sketches go to a file in a temporary work directory, as
in a run of the command, so memory grows with the number of rows, not with
their text.

Rows are documents in their order: a row's number is its place in the input
(not a pandas index label). A null text is a document without words: too
short, always kept. The text column may be any Arrow text layout (string,
large_string, string_view, chunked) or dictionary-encoded text (a pandas
category, a polars Categorical or Enum); ``deduplicated()`` keeps the
column's own type.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import weakref
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field, fields
from typing import Any

import numpy as np
import pyarrow as pa

from velmora_dedup.api.inputs import LABEL, _drop, _kind, _rows
from velmora_dedup.api.stream import Stream, stream_kind, stream_tables
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.engines import LocalOptions, OutputOptions
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide.fixed_points import decide_fixed
from velmora_dedup.decide.from_candidates import decide
from velmora_dedup.engines.local import run as local_run
from velmora_dedup.errors import OptionError, RetuneError
from velmora_dedup.passes.retune import decision_counts, reviewed
from velmora_dedup.results.saved_run import load_run

__all__ = ["DedupResult", "deduplicate"]

# the fields that make an answer: two results are equal when these are
_ANSWER = ("keep", "cluster", "duplicate_of", "similarity", "too_short")


@dataclass(eq=False, repr=False)
class DedupResult:
    """The answer for each row of the input, in its order."""

    keep: np.ndarray  # bool: the row survives
    cluster: np.ndarray  # int64: the row number of its cluster's kept row
    duplicate_of: np.ndarray  # int64: the kept row a removed one duplicates, -1 for kept rows
    similarity: np.ndarray  # float64: of that pair; NaN for kept rows (or not compared)
    too_short: np.ndarray  # bool: too few words to compare (always kept)
    pairs: pa.Table  # the confirmed pairs: row_a, row_b, similarity (+ id_a, id_b with ids)
    summary: dict[str, Any]  # the run's summary, as summary.json of the command
    _data: Any = None
    _texts: Callable[[np.ndarray], Any] | None = field(default=None)  # rows -> their texts
    _ids: Any = None  # pa.Array  # of id_column, when given
    # the run written to a temporary directory, its candidates kept for retune()
    _run_dir: _RunDir | None = None

    @property
    def duplicate_ratio(self) -> float:
        """The share of rows removed (0.0 for an empty input)."""
        n = len(self.keep)
        return float(n - int(self.keep.sum())) / n if n else 0.0

    def deduplicated(self) -> Any:
        """The input without its removed rows, in the input's own type: every other
        column intact (a ``Dataset`` through ``select``, a DataFrame by position, its
        index labels kept). A stream was read once and has no rows to give back."""
        if self._data is None:
            raise TypeError(
                "a streamed input is read once: deduplicated() needs an input held in "
                "memory (use keep, or removed() for the rows it drops)"
            )
        return _drop(self._data, self.keep)

    def removed(self) -> Any:
        """The removed rows beside the kept row each duplicates and their similarity:
        columns ``row``, ``text``, ``kept_row``, ``kept_text``, ``similarity`` (with
        ``id`` and ``kept_id`` when the rows have ids), in input order.

        In the input's own type where it has one (a pandas or polars DataFrame, a
        ``Dataset``, a list of dicts for a list of texts), else a pyarrow Table. A
        stream's texts were not kept: its table has no ``text`` nor ``kept_text``.
        """
        rows = np.flatnonzero(~self.keep)
        kept = self.duplicate_of[rows]
        columns: dict[str, pa.Array] = {"row": pa.array(rows, type=pa.int64())}
        texts = None if self._texts is None else self._texts(np.r_[rows, kept])
        if texts is not None:
            columns["text"] = texts.slice(0, len(rows))
        columns["kept_row"] = pa.array(kept, type=pa.int64())
        if texts is not None:
            columns["kept_text"] = texts.slice(len(rows))
        columns["similarity"] = pa.array(self.similarity[rows], type=pa.float64())
        if self._ids is not None:
            columns["id"] = self._ids.take(pa.array(rows))
            columns["kept_id"] = self._ids.take(pa.array(kept))
        return _in_type_of(self._data, pa.table(columns))

    def retune(
        self,
        threshold: float | None = None,
        cluster: str | None = None,
        keep: str | None = None,
        decisions: str | os.PathLike[str] | Mapping[str, Any] | None = None,
    ) -> DedupResult:
        """The answer at another ``threshold`` from this run's candidates, without
        reading or sketching the input again, as ``velmora-dedup retune`` gives it.

        ``decisions`` (a decisions file, or a mapping of document id to ``"keep"`` or
        ``"remove"``) fixes those documents' answers as ``retune --decisions`` does;
        ``threshold`` is then this run's own unless given, and ``summary["decisions"]``
        counts them.

        Candidates were kept from ``summary["candidates_floor"]`` up; a lower
        threshold is refused. The banding stays the one chosen for this run's
        threshold: below it, pairs are found with the probability the summary's
        ``banding`` gives, so a fresh run there may find more.
        """
        if self._run_dir is None:
            raise RetuneError("this run kept no candidates (runs with confirm='exact' keep none)")
        run = load_run(self._run_dir.name)
        if threshold is None:
            if decisions is None:
                raise TypeError("retune() needs a threshold (or decisions, at this run's own)")
            threshold = float(self.summary["threshold"])
        review = None if decisions is None else reviewed(run.clusters["id"], decisions)
        d = decide(run, threshold, cluster, keep)
        counts = None
        if review is not None:
            rule = d
            d = decide_fixed(run, threshold, review.fixed, cluster, keep)
            counts = decision_counts(review, d.keep, rule.keep)
        a, b, sim = d.pairs
        columns = {"row_a": pa.array(a), "row_b": pa.array(b), "similarity": pa.array(sim)}
        if self._ids is not None:
            columns["id_a"] = self._ids.take(pa.array(a))
            columns["id_b"] = self._ids.take(pa.array(b))
        summary = dict(self.summary, threshold=threshold)
        summary["documents_removed"] = int((~d.keep).sum())
        summary.pop("decisions", None)
        if counts is not None:
            summary["decisions"] = counts
        return DedupResult(
            keep=d.keep,
            cluster=d.cluster,
            duplicate_of=d.duplicate_of,
            similarity=d.similarity,
            too_short=self.too_short,
            pairs=pa.table(columns),
            summary=summary,
            _data=self._data,
            _texts=self._texts,
            _ids=self._ids,
            _run_dir=self._run_dir,
        )

    def __eq__(self, other: object) -> bool:
        """Equal answers: the same keep, cluster, duplicate_of, similarity (NaN equal
        to NaN), too_short and pairs. The summary is not compared: it holds timings."""
        if not isinstance(other, DedupResult):
            return NotImplemented
        for name in _ANSWER:
            mine, theirs = getattr(self, name), getattr(other, name)
            if mine.shape != theirs.shape or mine.dtype != theirs.dtype:
                return False
            nan = mine.dtype.kind == "f"
            if not np.array_equal(mine, theirs, equal_nan=nan):
                return False
        return bool(self.pairs.equals(other.pairs))

    __hash__ = None  # type: ignore[assignment]  # mutable arrays: not hashable

    def __repr__(self) -> str:
        n = len(self.keep)
        threshold = self.summary.get("threshold")
        shown = "" if threshold is None else f", threshold={threshold:g}"
        return (
            f"DedupResult(rows={n}, removed={n - int(self.keep.sum())}, "
            f"duplicate_ratio={self.duplicate_ratio:.4f}{shown})"
        )


def _in_type_of(data: Any, table: pa.Table) -> Any:
    """``table`` as the kind of table ``data`` is, where it is one."""
    if data is None:
        return table
    kind = _kind(data)
    if kind == "sequence":
        return table.to_pylist()
    if kind.startswith("pandas"):
        return table.to_pandas()
    if kind.startswith("polars"):
        import polars as pl

        return pl.from_arrow(table)
    if kind == "dataset":
        import datasets

        return datasets.Dataset(table)
    return table


def _options(
    options: DedupOptions | None, settings: dict[str, Any], keep_column: str | None
) -> DedupOptions:
    if options is not None and settings:
        raise TypeError("give either options or keyword settings, not both")
    known = {f.name for f in fields(DedupOptions)}
    unknown = sorted(set(settings) - known)
    if unknown:
        raise TypeError(
            f"deduplicate got an unexpected keyword argument {unknown[0]!r} "
            f"(options: {', '.join(sorted(known))})"
        )
    dedup = options or DedupOptions(**settings)
    if dedup.keep == "field" and keep_column is None:
        raise OptionError('keep="field" needs keep_column')
    if keep_column is not None and dedup.keep != "field":
        raise OptionError('keep_column is used only with keep="field"')
    return dedup


def _input_kind(data: Any) -> tuple[str, bool]:
    """``(kind, streamed)`` of ``data``; inputs held whole come first, so a list stays one."""
    try:
        return _kind(data), False
    except TypeError:
        kind = stream_kind(data)
        if kind is None:
            raise
        return kind, True


def deduplicate(
    data: Any,
    *,
    column: str = "text",
    id_column: str | None = None,
    keep_column: str | None = None,
    options: DedupOptions | None = None,
    work_dir: str | os.PathLike[str] | None = None,
    batch_size: int = 4096,
    progress: bool | str = False,
    **settings: Any,
) -> DedupResult:
    """Find the near-duplicate rows of ``data`` and say which to keep.

    ``settings`` are the options of the command that decide the answer, by the
    names of :class:`~velmora_dedup.decide.pipeline.DedupOptions` (``threshold=0.8``,
    ``num_perm``, ``bands``, ``seed``, ``ngram``, ``shingle``, ``min_words``,
    ``cluster``, ``keep``, ``threads``, ...), or the whole object as ``options``.
    ``column`` names the text column of a table (or the field of a stream of
    dicts), ``id_column`` a column whose values name the rows in ``pairs`` (row
    numbers otherwise) and ``keep_column`` the number each row is kept by with
    ``keep="field"`` (higher first). ``progress`` is how the stages' progress is
    shown on stderr, as the command's ``--progress``: ``"auto"``, ``"bar"``,
    ``"log"`` or ``"none"`` (True is ``"auto"``; False, the default, ``"none"``).

    The answer is the command's on the same texts, in the same order.
    """
    dedup = _options(options, settings, keep_column)
    kind, streamed = _input_kind(data)
    # the run's tables and candidates, for retune(); removed with the result
    run_dir = _RunDir(None if work_dir is None else os.fspath(work_dir))
    run_options = RunOptions(
        [LABEL],
        dedup=dedup,
        read=ReadOptions(batch_size=batch_size, keep_field=keep_column, threads=dedup.threads),
        # True and False, this call's first spelling, are the modes "auto" and "none"
        output=OutputOptions(
            progress=("auto" if progress else "none") if isinstance(progress, bool) else progress,
            top=0,
            output_dir=run_dir.name,
        ),
        local=LocalOptions(work_dir=None if work_dir is None else os.fspath(work_dir)),
    )
    wanted = list(dict.fromkeys([column, *(c for c in (id_column, keep_column) if c)]))
    with tempfile.TemporaryDirectory(
        prefix="velmora-api-", dir=run_options.local.work_dir
    ) as spool:
        rows: Any  # documents for the engine: a Stream, or the rows held whole
        if streamed:
            tables = stream_tables(data, kind, column, wanted, batch_size)
            # read twice only to compare shingle sets exactly: then spooled to disk
            spool_dir = spool if dedup.confirm == "exact" else None
            rows = Stream(tables, column, id_column, keep_column, spool_dir)
        else:
            rows = _rows(data, kind, column, id_column, keep_column)
        result = local_run(run_options, documents=rows)
        ids: Any = rows.ids() if streamed else (rows.ids if id_column is not None else None)
        texts = None if streamed else _texts_of(rows.texts)
    # the local engine holds its answers in this process: every array is there
    assert result.pairs is not None and result.keep is not None
    assert result.cluster is not None and result.duplicate_of is not None
    assert result.similarity is not None and result.too_short is not None
    a, b, sim = result.pairs
    columns = {"row_a": pa.array(a), "row_b": pa.array(b), "similarity": pa.array(sim)}
    if id_column is not None:
        columns["id_a"] = ids.take(pa.array(a))
        columns["id_b"] = ids.take(pa.array(b))
    summary = dict(result.summary)
    # no command reads these rows again, and they were not read from files
    for key in ("command", "read", "pass", *(k for k in summary if k.startswith("candidates_"))):
        summary.pop(key, None)
    summary["inputs"] = [f"<{kind}>"]
    return DedupResult(
        keep=result.keep,
        cluster=result.cluster,
        duplicate_of=result.duplicate_of,
        similarity=result.similarity,
        too_short=result.too_short,
        pairs=pa.table(columns),
        summary=summary,
        _data=None if streamed else data,
        _texts=texts,
        _ids=ids,
        _run_dir=None if dedup.confirm == "exact" else run_dir,
    )


class _RunDir:
    """A temporary run directory, removed when no result holds it any more."""

    def __init__(self, parent: str | None):
        self.holder = tempfile.mkdtemp(prefix="velmora-run-", dir=parent)
        self.name = os.path.join(self.holder, "run")
        weakref.finalize(self, shutil.rmtree, self.holder, ignore_errors=True)


def _texts_of(texts: Any) -> Callable[[np.ndarray], Any]:
    """A function from row numbers to their texts, over a list or an Arrow column."""

    def take(rows: np.ndarray) -> Any:
        if isinstance(texts, list):
            return pa.array([texts[i] for i in rows.tolist()], type=pa.string())
        return texts.take(pa.array(rows, type=pa.int64())).combine_chunks()

    return take

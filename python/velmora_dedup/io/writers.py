"""Writers: the cluster table, the confirmed pairs, the summary and the deduplicated corpus.

Every pass (the deduplication, ``retune``, ``lines``, ``decontaminate``) writes
its run directory under one contract, :func:`staging` with the pass's
:class:`RunPass`:

- everything goes to a staging directory inside the output directory and is
  renamed into place only when the whole run has succeeded, ``summary.json``
  last (:func:`write_summary`), so an output directory never shows a
  complete-looking result of a failed or interrupted run;
- the output directory is locked for the whole run, and a commit replaces
  every output of the previous run of that pass (its ``outputs``) and nothing
  else;
- ``summary.json`` names the pass that wrote it (its first key, ``pass``);
  a pass refuses a directory holding a finished run of another kind
  (:func:`pass_of`, :func:`same_kind`), since replacing only its own names
  would leave the other run's tables beside its summary;
- a rewritten corpus goes under the pass's ``copy_dir``, each input at the
  place :func:`deduplicated_paths` gives it, whatever the pass.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import InputChangedError, RunError
from velmora_dedup.io.base import Source, shown
from velmora_dedup.io.formats import POSITION_COLUMNS, format_of
from velmora_dedup.io.locks import PID_NAME, OutputLock, RunMark, remove_stale
from velmora_dedup.io.remote import RemoteStaging, filesystem, is_url, local_path
from velmora_dedup.io.remote import snapshot as remote_snapshot
from velmora_dedup.io.tables import (
    DEDUPLICATED,
    OUTPUT_NAMES,
    SUMMARY,
)

__all__ = [
    "DEDUP",
    "PASS_KEY",
    "RETUNE",
    "Copied",
    "PositionColumns",
    "RunPass",
    "Staging",
    "deduplicated_paths",
    "pass_of",
    "same_kind",
    "snapshot",
    "snapshot_sources",
    "staging",
    "write_deduplicated",
    "write_summary",
    "write_table",
]

PARTIAL_PREFIX = ".velmora-dedup-partial-"
_REPLACED = ".replaced"
PASS_KEY = "pass"  # summary.json's name of the pass that wrote the run


@dataclass(frozen=True)
class RunPass:
    """A pass as its run directory shows it.

    ``name`` goes into ``summary.json``; ``outputs`` is every name the pass may
    write there (its commit replaces all of them and touches nothing else);
    ``copy_dir`` holds its rewritten corpus, if it writes one. Passes of one
    ``family`` write the same outputs and may replace each other's runs.
    """

    name: str
    outputs: tuple[str, ...]
    copy_dir: str | None = None
    family: str | None = None

    @property
    def kind(self) -> str:
        return self.family or self.name


# retune writes a deduplication's run (the same tables, decided again): either
# may replace the other's run in a directory.
DEDUP = RunPass("dedup", OUTPUT_NAMES, DEDUPLICATED)
RETUNE = RunPass("retune", OUTPUT_NAMES, DEDUPLICATED, family=DEDUP.name)
_KINDS = {DEDUP.name: DEDUP.kind, RETUNE.name: RETUNE.kind}

# Summaries written before the pass was recorded: the other passes are told
# by a count only they write; anything else is a deduplication's.
_OLDER_PASSES = (("lines_removed", "lines"), ("contaminated_documents", "decontaminate"))


def pass_of(summary: dict) -> str:
    """The pass that wrote ``summary`` (``summary.json`` read as a dict)."""
    named = summary.get(PASS_KEY)
    if isinstance(named, str):
        return named
    for key, name in _OLDER_PASSES:
        if key in summary:
            return name
    return DEDUP.name


def same_kind(a: str, b: str) -> bool:
    """Whether runs of passes ``a`` and ``b`` may replace each other."""
    return _KINDS.get(a, a) == _KINDS.get(b, b)


def write_summary(stage: Staging | RemoteStaging, run_pass: RunPass, summary: dict) -> None:
    """Stage ``summary.json``, the pass first, and record the pass in ``summary``
    too (so what a run returns is what it wrote). The last file a pass stages."""
    named = {PASS_KEY: run_pass.name, **{k: v for k, v in summary.items() if k != PASS_KEY}}
    summary.clear()
    summary.update(named)
    with open(stage.path(SUMMARY), "w") as f:
        json.dump(summary, f, indent=2)


def _held_summary(output_dir: str) -> dict | None:
    """The summary of the finished run in ``output_dir``, if one is there and readable."""
    try:
        if is_url(output_dir):
            fs, root = filesystem(output_dir)
            text = fs.cat_file(root.rstrip("/") + "/" + SUMMARY).decode("utf-8")
        else:
            with open(os.path.join(output_dir, SUMMARY), encoding="utf-8") as f:
                text = f.read()
        summary = json.loads(text)
    except (OSError, ValueError):
        return None  # none, or no run's: replaced as before
    return summary if isinstance(summary, dict) else None


def _refuse_other_kind(output_dir: str, run_pass: RunPass) -> None:
    summary = _held_summary(output_dir)
    if summary is None:
        return
    held = pass_of(summary)
    if not same_kind(held, run_pass.name):
        raise RunError(
            f"{shown(output_dir)} holds a {held} run; a {run_pass.name} run would leave "
            f"that run's outputs beside its own (write to another directory, or remove "
            f"the {held} run first)"
        )


class Staging:
    """A temporary directory inside the outputs; :meth:`commit` moves its files into place.

    Opening it takes the output directory's lock (a second run refuses with
    :class:`~velmora_dedup.io.locks.DirectoryBusyError`) and removes what
    killed runs left there. The lock is held until :meth:`commit` or
    :meth:`discard`, so two runs never mix their outputs.

    ``summary.json`` is the commit point: the old one goes first and the new
    one comes last, each in one rename, so whenever a summary is present every
    file beside it is from the run it describes.
    """

    def __init__(self, output_dir: str, names: tuple[str, ...] = OUTPUT_NAMES):
        self.output_dir = output_dir
        # The outputs of the pass that writes here (another pass has its own).
        self.names = names
        os.makedirs(output_dir, exist_ok=True)
        self._lock = OutputLock(output_dir)
        try:
            # Under the lock no other live run can own a staging directory here.
            remove_stale(output_dir, PARTIAL_PREFIX, unmarked=True)
            self.dir = tempfile.mkdtemp(prefix=PARTIAL_PREFIX, dir=output_dir)
            self._mark = RunMark(self.dir)
        except BaseException:
            self._lock.release()
            raise

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def commit(self) -> None:
        if self._lock is None:
            raise RuntimeError("staging already committed or discarded")
        names = set(os.listdir(self.dir)) - {PID_NAME}
        unknown = names - set(self.names)
        if unknown:
            raise ValueError(f"not an output of this tool: {sorted(unknown)}")
        replaced = self.path(_REPLACED)
        os.mkdir(replaced)
        # The previous run's outputs leave first, its summary before anything else,
        # into the staging directory: removed with it, or by the next run after a crash.
        for name in sorted(self.names, key=lambda n: n != SUMMARY):
            target = os.path.join(self.output_dir, name)
            if os.path.lexists(target):
                os.rename(target, os.path.join(replaced, name))
        for name in sorted(names, key=lambda n: n == SUMMARY):
            os.rename(self.path(name), os.path.join(self.output_dir, name))
        self.discard()

    def discard(self) -> None:
        if self._lock is None:
            return
        self._mark.release()
        shutil.rmtree(self.dir, ignore_errors=True)
        self._lock.release()
        self._lock = None


@contextmanager
def staging(
    output_dir: str | None, run_pass: RunPass = DEDUP
) -> Iterator[Staging | RemoteStaging | None]:
    """A :class:`Staging` of the outputs of ``run_pass`` that is discarded unless the
    body commits it.

    An output directory at a URL gets a :class:`~.remote.RemoteStaging`, which
    the run writes to as it would to a local one and which uploads on commit.
    A directory holding another kind of pass's run is refused (:class:`RunError`)
    once the lock is taken, before the run reads anything.
    """
    if output_dir is None:
        yield None
        return
    output_dir = local_path(output_dir)
    stage: Staging | RemoteStaging
    if is_url(output_dir):
        stage = RemoteStaging(output_dir, run_pass.outputs, PARTIAL_PREFIX)
    else:
        stage = Staging(output_dir, run_pass.outputs)
    try:
        # under the lock: no run of another pass can be committed here meanwhile
        _refuse_other_kind(output_dir, run_pass)
        yield stage
    finally:
        stage.discard()  # nothing left after a commit; everything after a failure


class PositionColumns:
    """The cluster table's position columns (``line``, ``row``) of documents of ``sources``.

    Each document's position goes into the column its source's format names;
    the others are null there (a text file's documents have none at all).
    """

    def __init__(self, sources: list[Source]):
        # (one entry at least, so that indexing by an empty source array works)
        self._column = np.array([format_of(s.kind).position_column or "" for s in sources] or [""])

    def __call__(self, source: np.ndarray, position: np.ndarray) -> list[pa.Array]:
        """The columns, in the table's order, for documents of these source numbers and positions."""
        column = self._column[source]
        return [pa.array(position, mask=column != name) for name in POSITION_COLUMNS]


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


def _inside(rel: str) -> str:
    # Only plain names: an argument such as ".." (or "/") would otherwise put
    # its files beside deduplicated/, over the run's own tables and summary.
    parts = [p for p in rel.replace(os.sep, "/").split("/") if p not in ("", ".", "..")]
    return os.path.join(*parts) if parts else "document"


def deduplicated_paths(sources: list[Source]) -> list[str]:
    """Where each source's deduplicated copy goes, relative to ``deduplicated/``.

    Files found under a directory argument keep their place below that
    directory's name; other files keep their own name. Clashes get a suffix.
    A directory argument without a name of its own (``.``, ``..``, ``/``)
    adds no level. Every path stays inside ``deduplicated/``.
    """
    taken: set[str] = set()
    out = []
    for source in sources:
        if source.root is not None:
            rel = _inside(
                os.path.join(
                    os.path.basename(os.path.normpath(source.root)),
                    os.path.relpath(source.path, source.root),
                )
            )
        else:
            rel = _inside(os.path.basename(source.path))
        base, k = rel, 2
        while rel in taken:
            stem, dot, ext = base.partition(".")
            rel = f"{stem}-{k}{dot}{ext}"
            k += 1
        taken.add(rel)
        out.append(rel)
    return out


def snapshot(path: str) -> tuple[int, int | str]:
    """What identifies a file's content cheaply: ``(st_size, st_mtime_ns)``; for a file
    at a URL its size and the store's version of it (:func:`.remote.snapshot`)."""
    if is_url(path):
        return remote_snapshot(path)
    st = os.stat(path)
    return st.st_size, st.st_mtime_ns


def snapshot_sources(sources: list[Source]) -> dict[str, tuple[int, int | str]]:
    """The :func:`snapshot` of every source that can be read, by path."""
    out = {}
    for source in sources:
        try:
            out[source.path] = snapshot(source.path)
        except OSError:
            pass  # unreadable: the read warns about it and it gets no copy
    return out


def _check_unchanged(path: str, before: tuple[int, int | str]) -> None:
    try:
        now = snapshot(path)
    except FileNotFoundError:
        now = None
    if now != before:
        what = "was deleted" if now is None else "was changed"
        raise InputChangedError(
            f"{shown(path)} {what} after it was read; its deduplicated copy would not "
            "match the clusters found (run again once the inputs stay put)"
        )


@dataclass
class Copied:
    """What a copy of the corpus wrote: documents, and the records that were no
    documents, passed through as they were (or dropped, when asked)."""

    documents: int = 0
    passed_through: int = 0
    dropped_bad: int = 0

    def add(self, other: Copied) -> Copied:
        """Counts ``other`` in (the parts of one copy); returns self."""
        self.documents += other.documents
        self.passed_through += other.passed_through
        self.dropped_bad += other.dropped_bad
        return self

    def summary(self) -> dict:
        """The summary's counts of the records no document could be made of."""
        return {
            "records_passed_through": self.passed_through,
            "records_dropped_bad": self.dropped_bad,
        }


def write_deduplicated(
    out_dir: str,
    sources: list[Source],
    keep: np.ndarray,
    options: ReadOptions,
    rel_paths: list[str] | None = None,
    positions: np.ndarray | None = None,
    snapshots: dict[str, tuple[int, int | str]] | None = None,
    subdir: str = DEDUPLICATED,
    drop_bad: bool = False,
) -> Copied:
    """Copy every source with only its kept documents, in its own format; returns
    what it wrote.

    The sources are read again in the same order as the first pass, so their
    documents come back with the same numbers; only the kept ones are
    written. Records that were no documents (warned about in the first pass:
    bad JSON, no text, a text too long or undecodable) are nobody's to remove:
    they are copied as they were, in their place, unless ``drop_bad``; a file
    that could not be read at all gets no copy. ``rel_paths`` gives the targets
    when ``sources`` is a part of the run's sources (see
    :func:`deduplicated_paths`). ``positions``, the documents' line numbers
    indexed like ``keep``, spares JSON Lines sources a second parse: the kept
    lines are copied by number. ``snapshots`` maps each path to its
    :func:`snapshot` taken before the first pass: a source that differs before
    or after its copy raises :class:`InputChangedError`. The copies go under
    ``out_dir/subdir``.
    """
    copied = Copied()
    for source, rel in zip(sources, rel_paths or deduplicated_paths(sources), strict=False):
        keep_here = keep[source.first_doc : source.first_doc + source.num_docs]
        root = os.path.join(out_dir, subdir)
        target = os.path.join(root, rel)
        if os.path.commonpath([os.path.abspath(root), os.path.abspath(target)]) != (
            os.path.abspath(root)
        ):
            raise ValueError(f"deduplicated copy {rel!r} would leave {subdir}/")
        before = snapshots.get(source.path) if snapshots is not None else None
        if before is not None:
            _check_unchanged(source.path, before)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        here = slice(source.first_doc, source.first_doc + source.num_docs)
        bad = format_of(source.kind).copy(
            source,
            target,
            keep_here,
            options,
            None if positions is None else positions[here],
            drop_bad,
        )
        if before is not None:
            _check_unchanged(source.path, before)  # changed while being copied
        passed = 0 if drop_bad else bad
        copied.add(Copied(int(keep_here.sum()), passed, bad - passed))
    return copied

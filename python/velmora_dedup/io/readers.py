"""Readers: input paths to batches of documents, in a fixed input order.

Each input format reads its own files (:mod:`.text`: a file is one document;
:mod:`.jsonl`: a JSON Lines line is one; :mod:`.parquet`: a Parquet row is
one); :mod:`.formats` names them, and a file's name picks its format unless
one is forced for every file.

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
import os
from collections.abc import Iterator

import numpy as np
import pyarrow as pa

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io import jsonl, parquet, text
from velmora_dedup.io.base import DocBatch, Document, Source, shown
from velmora_dedup.io.formats import FORMATS as _REGISTRY
from velmora_dedup.io.formats import detect_format, format_of
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.remote import expand_url, is_url

__all__ = ["expand_inputs", "read_batches"]

TEXT, JSONL, PARQUET = text.NAME, jsonl.NAME, parquet.NAME
FORMATS = tuple(_REGISTRY)  # the format names, as --format offers them


def expand_inputs(inputs: list[str], options: ReadOptions, problems: Problems) -> list[Source]:
    """The input files in reading order: each argument in turn, globs and directories sorted.

    A path that does not exist (and a glob that matches nothing) is a warned
    problem, not an error: the other inputs are still read. A URL is expanded by
    its file system (:mod:`.remote`) into the same order.
    """
    sources: list[Source] = []
    for arg in inputs:
        if is_url(arg):
            for url, root, reason in expand_url(arg):
                if url is None:
                    problems.warn(root or "missing path", shown(arg), reason)
                else:
                    sources.append(Source(url, detect_format(url, options.format), root))
        elif glob.has_magic(arg) and not os.path.lexists(arg):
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


# ---- all sources as batches ---------------------------------------------------------


class _Batcher:
    """Gathers the documents read one at a time, from any number of sources, into batches."""

    def __init__(self, options: ReadOptions):
        self.options = options
        self._reset()

    def _reset(self) -> None:
        self.texts: list[str] = []
        self.ids: list[str] = []
        self.source: list[int] = []
        self.position: list[int] = []
        self.keep: list[float] = []
        self.nbytes = 0

    def add(self, doc: Document, source: int) -> DocBatch | None:
        self.texts.append(doc.text)
        self.ids.append(doc.id)
        self.source.append(source)
        self.position.append(doc.position)
        self.keep.append(doc.keep_value)
        self.nbytes += doc.nbytes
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
            None if self.options.keep_field is None else np.array(self.keep, dtype=np.float64),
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
        fmt = format_of(source.kind)
        if fmt.batches_only:
            pending = batcher.flush()
            if pending is not None:
                yield pending
        for item in fmt.read(source, index, options, problems):
            if isinstance(item, DocBatch):
                # Arrow batches go on as they are; the documents gathered before them first
                pending = batcher.flush()
                if pending is not None:
                    yield pending
                count += len(item)
                yield item
                continue
            count += 1
            done = batcher.add(item, index)
            if done is not None:
                yield done
        source.num_docs = count - source.first_doc
    last = batcher.flush()
    if last is not None:
        yield last

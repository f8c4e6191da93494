"""A saved index: the sketches and ids of a deduplicated corpus, for later runs against it.

A saved index is a directory of three files:

- ``sketches.npy``: the ``(count, size)`` uint64 sketches, in input order;
- ``ids.parquet``: one string column ``id``, the same documents in the same order;
- ``index.json``: the manifest: a magic string, the format version, the
  parameters that give the sketches their meaning (size, seed, shingle mode,
  n, and the bands, rows, slots and threshold of the run that made it), the
  document count, and each file's length and SHA-256.

- ``bands/keys-JJ.npy`` and ``bands/items-JJ.npy``: for each band ``JJ`` of the
  banding the index was saved with, every item's key in that band, sorted by
  key, and the item numbers in the same order (uint32 while they fit).

A later run with the same banding finds the saved items of its own keys by
binary search in the band files and reads the sketches of candidate pairs
only: nothing of the index is loaded whole, and memory does not grow with
it. A run with another banding (another threshold) sorts the saved corpus's
rows for its own banding from the sketches, in the work directory. Loading
checks everything it can before use and refuses with :class:`SavedIndexError`
naming the problem.

Where the files live (the layout), and why a crash never loses an index:

- ``index.json`` sits at the top of the index directory; its ``data`` field names
  the directory of the files it describes, ``versions/<id>/``, one per save.
  Indexes saved before versions have no ``data`` field and their files beside
  the manifest; they are still read, and the next save replaces them.
- A save writes every file of the new index under a new ``versions/<id>/``,
  flushes it to disk, and only then replaces ``index.json``: locally with one
  ``os.replace`` of a flushed file, at a URL with one PUT (which object stores
  apply whole or not at all). Until that moment the old manifest and its files
  are untouched; from it, the new ones are complete. A reader follows the
  manifest it read, and reads again when that version was removed under it.
- What a killed save leaves (a version never named, the versions and files a
  later manifest superseded, a pointer never put in place, and the leftovers of
  saves made before versions) is removed by the next save or load of the index,
  under the index's lock (a save holds it throughout, so nothing of a live save
  is touched). Locally, a run reading a version holds a shared lock on its
  sketch file, and a version is removed only under the exclusive one, so a
  superseded index stays whole while a run still uses it.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import tempfile
import time
import uuid
from collections.abc import Iterable
from contextlib import suppress
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from velmora_dedup import _native
from velmora_dedup.errors import SavedIndexError
from velmora_dedup.io.locks import (
    LOCK_NAME,
    PID_NAME,
    DirectoryBusyError,
    OutputLock,
    RunMark,
    remove_stale,
)
from velmora_dedup.io.remote import (
    RemoteLock,
    RemoteStorageError,
    filesystem,
    held_by_live_run,
    is_url,
    local_path,
    remove_dead_lock,
)

__all__ = [
    "FORMAT_VERSION",
    "LazyIds",
    "StoredBands",
    "MAGIC",
    "SavedIndex",
    "check_save_target",
    "load_index",
    "save_index",
]

MAGIC = "velmora-dedup saved index"
# 2: word mode makes each letter of a script written without spaces (Han, kana,
# Thai, ...) a word of its own, so version 1 word-mode sketches of such text
# are not comparable with a later run's.
# 3: the band rows are stored, sorted (bands/), so that a run against the index
# never loads it whole.
# 4: shingles are hashed by the application's own seeded token hash (XXH3-64)
# instead of the module's byte-string hash, so version 3 sketches are not
# comparable with a later run's.
FORMAT_VERSION = 4
MANIFEST = "index.json"
SKETCHES = "sketches.npy"
IDS = "ids.parquet"
BANDS_DIR = "bands"
IDS_ROW_GROUP = 65536  # ids read back a row group at a time
# Ours are a few hundred bytes; a bound keeps a hostile one from filling memory.
MANIFEST_LIMIT = 1 << 20
# Staging directories of saves at URLs (and of local saves made before versions,
# whose leftovers are still removed).
STAGING_PREFIX = ".velmora-index-"
# Each save's files, under the index directory: versions/<32 hex digits>/.
VERSIONS_DIR = "versions"
_VERSION_NAME = re.compile(r"[0-9a-f]{32}")
# A local save's next manifest, written beside index.json and renamed over it.
POINTER_PREFIX = ".velmora-index-pointer-"
# Times a reader follows the manifest again when the version it named was removed
# under it by a later save (each time a newer save has completed).
LOAD_ATTEMPTS = 20
# Tries, 50 ms apart, at the lock of a local index a reader may hold for a moment.
LOCK_ATTEMPTS = 20
# Test seam: a save reaching the step this environment variable names (see
# _step) kills its own process there, as a crash or SIGKILL would at that
# instant. Never set outside the tests.
KILL_AT = "VELMORA_DEDUP_KILL_AT"
# Where a saved index at a URL is downloaded to be checked and memory-mapped.
DOWNLOAD_PREFIX = ".velmora-index-download-"
# The parameters a later run must share for the sketches to be comparable.
MATCHING = ("size", "seed", "shingle", "ngram")


def band_files(bands: int) -> list[str]:
    """The names of the band files of an index saved with ``bands`` bands."""
    return [f"{BANDS_DIR}/{kind}-{j:02d}.npy" for j in range(bands) for kind in ("keys", "items")]


@dataclass
class StoredBands:
    """The sorted band rows a saved index holds, opened when used."""

    path: str
    bands: int
    slots: int
    count: int

    def matches(self, bands: int, slots: int) -> bool:
        return (bands, slots) == (self.bands, self.slots)

    def open(self):
        from velmora_dedup.store.band_runs import SortedBands

        keys, items = [], []
        for j in range(self.bands):
            k = np.load(os.path.join(self.path, BANDS_DIR, f"keys-{j:02d}.npy"), mmap_mode="r")
            i = np.load(os.path.join(self.path, BANDS_DIR, f"items-{j:02d}.npy"), mmap_mode="r")
            if k.shape != (self.count,) or i.shape != (self.count,) or k.dtype != np.uint64:
                raise SavedIndexError(f"saved index {self.path}: band {j}'s files are damaged")
            keys.append(k)
            items.append(i)
        return SortedBands(keys, items)


def take_in_groups(starts: np.ndarray, numbers: np.ndarray, read_groups) -> pa.Array:
    """The values at ``numbers`` of a column kept in groups (group ``g`` holds values
    ``starts[g]..starts[g+1]-1``), in the order asked; ``read_groups(groups)`` yields the
    given groups' values, so that each group needed is read once."""
    group = np.searchsorted(starts, numbers, side="right") - 1
    order = np.argsort(group, kind="stable")
    groups, first = np.unique(group[order], return_index=True)
    ends = np.r_[first[1:], len(order)]
    parts = []
    for values, g, lo, hi in zip(
        read_groups(groups.tolist()), groups.tolist(), first.tolist(), ends.tolist(), strict=True
    ):
        parts.append(values.take(pa.array(numbers[order[lo:hi]] - starts[g])))
    back = np.empty(len(order), dtype=np.int64)
    back[order] = np.arange(len(order), dtype=np.int64)
    return pa.concat_arrays(parts).take(pa.array(back))


# Rows a gather reads at least before it splits them between threads.
SPLIT_ROWS = 4096


def pread_rows(
    fd: int, offset: int, width: int, rows: np.ndarray, pool=None, parts: int = 1
) -> np.ndarray | None:
    """Rows of ``width`` uint64 values of an open file whose first row is at byte
    ``offset``, each distinct row read once with ``pread`` (None: the file is shorter).

    Through a memory map, the kernel maps whole windows around every row touched into
    the process: a few thousand scattered rows of a 10 GB file made a gigabyte of it
    resident. Reads put only the rows asked for in memory. They are made natively,
    without the interpreter lock: a read per row from Python took as long as
    confirming the pairs. Scattered rows cost a system call each, so with a thread
    ``pool`` a large gather is split into ``parts`` read at once.
    """
    unique, inverse = np.unique(np.asarray(rows, dtype=np.int64), return_inverse=True)
    out = pread_unique(fd, offset, width, unique, pool, parts)
    if out is None:
        return None
    return out[inverse.ravel()]


def pread_unique(
    fd: int, offset: int, width: int, unique: np.ndarray, pool=None, parts: int = 1
) -> np.ndarray | None:
    """:func:`pread_rows` of ascending distinct row numbers, in their order."""
    if pool is None or parts < 2 or len(unique) < 2 * SPLIT_ROWS:
        out = _native.read_rows(fd, offset, width, unique)
    else:
        pieces = np.array_split(unique, min(parts, len(unique) // SPLIT_ROWS))
        read = list(pool.map(lambda piece: _native.read_rows(fd, offset, width, piece), pieces))
        out = None if any(r is None for r in read) else np.concatenate(read)
    return out


class LazyIds:
    """The ids of a saved index, read from its Parquet file a row group at a time, as
    asked: a run against a large index needs the ids of its matches only."""

    def __init__(self, path: str, count: int):
        self.path = path
        self._file = pq.ParquetFile(path)
        meta = self._file.metadata
        sizes = [meta.row_group(g).num_rows for g in range(meta.num_row_groups)]
        self.starts = np.r_[0, np.cumsum(sizes)].astype(np.int64)
        self.nbytes = sum(meta.row_group(g).total_byte_size for g in range(meta.num_row_groups))
        if int(self.starts[-1]) != count:
            raise SavedIndexError(
                f"saved index {os.path.dirname(path)}: {IDS} holds {int(self.starts[-1])} "
                f"ids, expected {count}"
            )

    def __len__(self) -> int:
        return int(self.starts[-1])

    def _group(self, g: int) -> pa.Array:
        try:
            ids = self._file.read_row_group(g, columns=["id"]).column("id").combine_chunks()
            ids.validate(full=True)
        except Exception as error:  # noqa: BLE001
            raise SavedIndexError(
                f"saved index {os.path.dirname(self.path)}: {IDS} is unreadable ({error})"
            ) from None
        if not pa.types.is_string(ids.type):
            raise SavedIndexError(
                f"saved index {os.path.dirname(self.path)}: {IDS} holds {ids.type}, not strings"
            )
        return ids

    def take(self, numbers) -> pa.Array:
        numbers = np.asarray(
            numbers.to_numpy(zero_copy_only=False) if isinstance(numbers, pa.Array) else numbers,
            dtype=np.int64,
        )
        if not len(numbers):
            return pa.array([], pa.string())
        return take_in_groups(self.starts, numbers, lambda groups: map(self._group, groups))

    def __getitem__(self, number: int) -> pa.Scalar:
        return self.take(np.array([number]))[0]

    def chunks(self):
        for g in range(len(self.starts) - 1):
            yield self._group(g)


class _RowFile:
    """Rows of a ``.npy`` file read with ``pread`` (see :func:`pread_rows`), the file
    held open."""

    def __init__(self, path: str, offset: int, width: int, count: int, fd: int | None = None):
        # (``fd``: the file already open, its descriptor now this object's to close)
        self.fd = os.open(path, os.O_RDONLY) if fd is None else fd
        self.offset, self.width, self.count = offset, width, count

    def __del__(self) -> None:
        fd, self.fd = getattr(self, "fd", None), None
        if fd is not None:
            os.close(fd)

    def gather(self, rows: np.ndarray) -> np.ndarray:
        out = pread_rows(self.fd, self.offset, self.width, rows)
        if out is None:
            raise SavedIndexError("a saved index's sketch file is shorter than its manifest says")
        return out

    def chunks(self, chunk: int):
        """``(first row, rows)`` in order, one chunk read at a time."""
        for start in range(0, self.count, chunk):
            k = min(chunk, self.count - start)
            data = os.pread(self.fd, k * self.width * 8, self.offset + start * self.width * 8)
            if len(data) != k * self.width * 8:
                raise SavedIndexError(
                    "a saved index's sketch file is shorter than its manifest says"
                )
            yield start, np.frombuffer(data, dtype=np.uint64).reshape(k, self.width)


@dataclass
class SavedIndex:
    path: str
    parameters: dict
    sketches: np.ndarray  # (count, size) uint64, memory-mapped read-only
    ids: pa.Array | LazyIds  # count string ids (read as needed when opened lazily)
    bands: StoredBands | None = None
    rows: _RowFile | None = None  # the sketches read without the map

    def __len__(self) -> int:
        return len(self.sketches)

    def gather(self, items: np.ndarray) -> np.ndarray:
        """The sketches of saved items (any order, repeats allowed)."""
        if self.rows is None:
            return np.asarray(self.sketches[items])
        return self.rows.gather(items)

    def chunks(self, chunk: int):
        """``(first item, sketches)`` in order."""
        if self.rows is None:
            for start in range(0, len(self), chunk):
                yield start, np.asarray(self.sketches[start : start + chunk])
        else:
            yield from self.rows.chunks(chunk)


def _manifest_digest(manifest: dict) -> str:
    # The manifest's own checksum: a flipped bit in a parameter (a seed of 7
    # read as 6) would otherwise pass every file check and compare sketches
    # made with different seeds.
    body = {key: value for key, value in manifest.items() if key != "manifest_sha256"}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), allow_nan=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _sha256(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def _read_manifest(path: str, fs=None) -> object:
    """The parsed manifest of directory ``path`` (in file system ``fs``, an fsspec one,
    when given); SavedIndexError when it cannot be read."""
    try:
        if fs is None:
            with open(os.path.join(path, MANIFEST), "rb") as f:
                data = f.read(MANIFEST_LIMIT + 1)
        else:
            with fs.open(f"{path.rstrip('/')}/{MANIFEST}", "rb") as f:
                data = f.read(MANIFEST_LIMIT + 1)
    except FileNotFoundError:
        raise SavedIndexError(f"saved index {path}: {MANIFEST} is missing") from None
    except OSError as error:
        raise SavedIndexError(f"saved index {path}: {MANIFEST} is unreadable ({error})") from None
    if len(data) > MANIFEST_LIMIT:
        raise SavedIndexError(
            f"saved index {path}: {MANIFEST} is unreadable (larger than {MANIFEST_LIMIT} bytes)"
        )
    try:
        return json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as error:
        # RecursionError: JSON nested deeper than the parser's stack
        reason = "nested too deeply" if isinstance(error, RecursionError) else error
        raise SavedIndexError(f"saved index {path}: {MANIFEST} is unreadable ({reason})") from None


def _step(name: str) -> None:
    """A named step of a save. Test seam: when ``VELMORA_DEDUP_KILL_AT`` names it, the
    process kills itself here with SIGKILL, so that the tests can check what a crash
    at each instant of a save leaves for the next run."""
    if os.environ.get(KILL_AT) == name:
        os.kill(os.getpid(), signal.SIGKILL)


def _is_version(name: str) -> bool:
    return _VERSION_NAME.fullmatch(name) is not None


def _only_leftovers(names: Iterable[str], versions: Iterable[str]) -> bool:
    """Whether an index directory holding ``names`` (and, under ``versions/``, the
    names ``versions``) holds only what saves leave behind: a lock, staging, pointers
    never put in place, versions no manifest names. Such a directory may be saved
    over; a ``versions/`` holding anything of another name makes it someone else's."""
    for name in names:
        if name == VERSIONS_DIR:
            if not all(_is_version(v) for v in versions):
                return False
        elif not (name == LOCK_NAME or name.startswith(STAGING_PREFIX)):
            return False
    return True


def check_save_target(path: str) -> None:
    """Refuse a ``save_index`` destination that holds anything but a saved index of ours.

    Replacing an index deletes its files: only an absent or empty directory, one
    holding only what killed saves leave behind, or one whose manifest carries our
    magic and a format version, may be saved to. A file merely named ``index.json``
    is not enough.
    """
    path = local_path(path)
    if is_url(path):
        _check_remote_target(path)
        return
    path = os.path.abspath(path)
    if not os.path.lexists(path):
        return
    if os.path.islink(path) or not os.path.isdir(path):
        raise SavedIndexError(f"{path} exists and is not a saved index; not replacing it")
    try:
        names = os.listdir(path)
        versions_dir = os.path.join(path, VERSIONS_DIR)
        versions = os.listdir(versions_dir) if os.path.isdir(versions_dir) else []
    except OSError as error:
        raise SavedIndexError(
            f"{path} cannot be read ({error.strerror}); not replacing it"
        ) from None
    if _only_leftovers(names, versions):
        return
    try:
        manifest = _read_manifest(path)
    except SavedIndexError:
        manifest = None
    if not _ours(manifest):
        raise SavedIndexError(f"{path} exists and is not a saved index; not replacing it")


def _ours(manifest: object) -> bool:
    return (
        isinstance(manifest, dict)
        and manifest.get("magic") == MAGIC
        and isinstance(manifest.get("format_version"), int)
    )


def _remote(url: str):
    """``(file system, path)`` of a saved index's URL, its listings fresh."""
    try:
        fs, path = filesystem(url)
    except RemoteStorageError as error:
        raise SavedIndexError(str(error)) from None
    fs.invalidate_cache()
    return fs, path.rstrip("/")


def _names(fs, path: str) -> list[str]:
    """The names (last parts) of what a remote directory holds; none when it is absent."""
    try:
        return [e.rstrip("/").rsplit("/", 1)[-1] for e in fs.ls(path, detail=False)]
    except FileNotFoundError:
        return []


def _check_remote_target(url: str) -> None:
    """:func:`check_save_target` for a URL: absent, empty, or one of our indexes."""
    fs, path = _remote(url)
    if not fs.exists(path):
        return
    if not fs.isdir(path):
        raise SavedIndexError(f"{url} exists and is not a saved index; not replacing it")
    names = _names(fs, path)
    versions = _names(fs, f"{path}/{VERSIONS_DIR}") if VERSIONS_DIR in names else []
    if _only_leftovers(names, versions):
        return
    try:
        manifest = _read_manifest(path, fs)
    except SavedIndexError:
        manifest = None
    if not _ours(manifest):
        raise SavedIndexError(f"{url} exists and is not a saved index; not replacing it")


def _signed(manifest: dict, version: str) -> dict:
    """The manifest of files saved under ``versions/<version>/``, with its checksum."""
    manifest = {**manifest, "data": f"{VERSIONS_DIR}/{version}"}
    manifest["manifest_sha256"] = _manifest_digest(manifest)
    return manifest


def _data_of(shown: str, manifest: dict) -> str | None:
    """Where the files a manifest describes are, relative to the index directory:
    ``versions/<id>``, or None for an index saved before versions (files beside it)."""
    if "data" not in manifest:
        return None
    data = manifest["data"]
    head, _, name = data.partition("/") if isinstance(data, str) else ("", "", "")
    if head != VERSIONS_DIR or not _is_version(name):
        raise SavedIndexError(f"saved index {shown}: {MANIFEST} is incomplete or malformed")
    return data


def _write_npy(path: str, sketch_chunks: Iterable[np.ndarray], count: int, size: int) -> None:
    # Ordinary writes, not a memory map: a map of a sparse file on a full disk
    # fails with SIGBUS at whichever page first lacks a block, killing the run
    # without a word. A write fails with ENOSPC, which can be reported.
    header = {
        "descr": np.lib.format.dtype_to_descr(np.dtype(np.uint64)),
        "fortran_order": False,
        "shape": (count, size),
    }
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, header)
        written = 0
        for rows in sketch_chunks:
            rows = np.ascontiguousarray(rows, dtype=np.uint64)
            if rows.ndim != 2 or rows.shape[1] != size:
                raise SavedIndexError(
                    f"cannot save the index: sketch rows of shape {rows.shape}, "
                    f"expected (n, {size}); nothing was saved"
                )
            if written + len(rows) > count:
                raise SavedIndexError(
                    f"cannot save the index: expected {count} sketch rows, got more; "
                    "nothing was saved"
                )
            f.write(rows.reshape(-1).view(np.uint8))
            written += len(rows)
        if written != count:
            raise SavedIndexError(
                f"cannot save the index: expected {count} sketch rows, got {written}; "
                "nothing was saved"
            )
        f.flush()
        os.fsync(f.fileno())


def save_index(
    path: str,
    parameters: dict,
    sketch_chunks: Iterable[np.ndarray],
    id_chunks: Iterable[pa.Array],
    count: int,
    id_bytes: int = 0,
) -> None:
    """Write a saved index to directory ``path``, replacing an earlier saved index there.

    ``sketch_chunks`` and ``id_chunks`` yield the rows and ids in order, so the
    corpus never has to be in memory at once. The files go to a new
    ``versions/<id>/`` inside ``path``, flushed to disk, and ``index.json``, which
    names that version, is replaced last, in one rename: a crash at any instant
    leaves either the earlier index or the new one, whole (see the module's
    documentation). ``id_bytes`` (the ids' total length, if known) joins the
    sketches in the free-space check made before anything is written.

    At a URL the files are written in a local temporary directory, uploaded under
    a new version and the manifest put last, in one PUT (see :func:`_upload`).
    """
    path = local_path(path)
    if is_url(path):
        _save_remote(path, parameters, sketch_chunks, id_chunks, count, id_bytes)
        return
    path = os.path.abspath(path)
    check_save_target(path)
    size = int(parameters["size"])
    parent = os.path.dirname(path)
    os.makedirs(parent, exist_ok=True)
    needed = 128 + count * size * 8 + int(id_bytes) + 4096 + _band_bytes(parameters, count)
    usage = shutil.disk_usage(parent)
    if usage.free < needed:
        raise SavedIndexError(
            f"not enough space to save the index in {parent}: {needed} bytes needed, "
            f"{usage.free} free; nothing was saved"
        )
    created = not os.path.lexists(path)
    os.makedirs(path, exist_ok=True)
    _remove_legacy_leftovers(parent)
    lock = _index_lock(path)
    switched = False
    try:
        _collect_local(path)  # what killed saves left, before the new files take space
        version = uuid.uuid4().hex
        data = os.path.join(path, VERSIONS_DIR, version)
        pointer = os.path.join(path, POINTER_PREFIX + version)
        try:
            os.makedirs(data)
            manifest = _signed(
                _write_files(data, parameters, sketch_chunks, id_chunks, count), version
            )
            _fsync_tree(data)
            _fsync_dir(os.path.join(path, VERSIONS_DIR))
            with open(pointer, "w") as f:
                json.dump(manifest, f, indent=2)
                f.flush()
                os.fsync(f.fileno())
            _step("pointer written")
        except OSError as error:
            shutil.rmtree(data, ignore_errors=True)
            with suppress(FileNotFoundError):
                os.unlink(pointer)
            if error.errno in (errno.ENOSPC, errno.EDQUOT):
                raise SavedIndexError(
                    f"{parent} ran out of space while saving the index ({needed} bytes "
                    "needed); nothing was saved"
                ) from None
            raise
        except BaseException:
            shutil.rmtree(data, ignore_errors=True)
            with suppress(FileNotFoundError):
                os.unlink(pointer)
            raise
        try:
            os.replace(pointer, os.path.join(path, MANIFEST))  # the new index, from here on
            switched = True
        except BaseException:
            shutil.rmtree(data, ignore_errors=True)
            with suppress(FileNotFoundError):
                os.unlink(pointer)
            raise
        _fsync_dir(path)
        _step("switched")
        _collect_local(path)
    except BaseException:
        if created and not switched:  # nothing saved: no empty index directory left either
            shutil.rmtree(path, ignore_errors=True)
        raise
    finally:
        lock.release()


def _remove_legacy_leftovers(parent: str) -> None:
    """Remove what local saves made before versions left beside their index directory
    (``.velmora-index-*``): the marked ones whose run is gone, and the copies of a
    replaced index (``.velmora-index-old-*``) whose removal was cut short, their mark
    already gone but so is their manifest. A whole copy without a mark is left: a
    save killed between its two renames left the only copy of its index there."""
    remove_stale(parent, STAGING_PREFIX)
    with suppress(OSError):
        for entry in os.scandir(parent):
            if not entry.name.startswith(STAGING_PREFIX + "old-"):
                continue
            if not entry.is_dir(follow_symlinks=False):
                continue
            if os.path.lexists(os.path.join(entry.path, PID_NAME)):
                continue  # marked: remove_stale judged it
            if not os.path.isfile(os.path.join(entry.path, "index", MANIFEST)):
                shutil.rmtree(entry.path, ignore_errors=True)


def _index_lock(path: str) -> OutputLock:
    """The lock of the local index ``path`` for a save. A run reading the index takes it
    for the moment it removes leftovers (:func:`_tidy_local`), so a save waits a
    little before it concludes that another save holds it."""
    for attempt in range(LOCK_ATTEMPTS):
        try:
            return OutputLock(path)
        except DirectoryBusyError:
            if attempt + 1 == LOCK_ATTEMPTS:
                raise SavedIndexError(
                    f"{path} is being saved by another velmora-dedup run; wait for it to finish"
                ) from None
            time.sleep(0.05)
    raise AssertionError("unreachable")


def _fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_tree(root: str) -> None:
    """Every file and directory below ``root`` flushed to disk: the manifest that
    names them must never reach the disk before they do."""
    for directory, _, files in os.walk(root):
        for name in files:
            fd = os.open(os.path.join(directory, name), os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        _fsync_dir(directory)


def _hold(directory: str) -> int | None:
    """The sketch file of the index files in ``directory``, opened under a shared lock
    that keeps any later save from removing them (see :func:`_remove_locked`); None
    when they are gone or being removed."""
    file = os.path.join(directory, SKETCHES)
    try:
        fd = os.open(file, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EACCES):
                raise  # a save is removing them
            # (a file system without locks: read unprotected, as before versions)
        if os.path.samestat(os.fstat(fd), os.stat(file)):
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def _remove_locked(directory: str, names: Iterable[str]) -> bool:
    """Remove ``names`` in ``directory`` (index files no manifest names any more)
    unless a run still reads them: the exclusive lock on their sketch file is taken
    first, and a reader's shared one (:func:`_hold`) refuses it."""
    fd = None
    try:
        fd = os.open(os.path.join(directory, SKETCHES), os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        pass  # never completed: nobody reads it
    except OSError:
        return False
    try:
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return False  # in use: the next save or load removes it
        _step("removing a version")
        for name in names:
            target = os.path.join(directory, name)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target, ignore_errors=True)
            else:
                with suppress(FileNotFoundError):
                    os.unlink(target)
        return True
    finally:
        if fd is not None:
            os.close(fd)


def _collect_local(path: str) -> None:
    """Remove what earlier saves of the local index ``path`` left: versions its
    manifest does not name, the files of the layout before versions once it names
    one, and pointers never put in place. The caller holds the index's lock, so no
    live save owns any of it. A manifest that cannot be read leaves everything."""
    try:
        manifest = _read_manifest(path)
    except SavedIndexError as error:
        if not str(error).endswith(f"{MANIFEST} is missing"):
            return
        manifest = None
    if manifest is not None and not _ours(manifest):
        return
    try:
        current = _data_of(path, manifest) if manifest is not None else None
    except SavedIndexError:
        return
    versions = os.path.join(path, VERSIONS_DIR)
    with suppress(OSError):
        for name in os.listdir(versions):
            if _is_version(name) and f"{VERSIONS_DIR}/{name}" != current:
                version = os.path.join(versions, name)
                if _remove_locked(version, os.listdir(version)):
                    with suppress(OSError):
                        os.rmdir(version)
    with suppress(OSError):
        names = os.listdir(path)
        for name in names:
            if name.startswith(POINTER_PREFIX):
                os.unlink(os.path.join(path, name))
        if current is not None:
            legacy = [n for n in (SKETCHES, IDS, BANDS_DIR) if n in names]
            if legacy:
                _remove_locked(path, legacy)


def _tidy_local(path: str) -> None:
    """:func:`_collect_local` by a run that reads the index, when no save holds it
    (and the directory can be written at all)."""
    try:
        lock = OutputLock(path)
    except (DirectoryBusyError, OSError):
        return
    try:
        _collect_local(path)
    finally:
        lock.release()


def _banding(parameters: dict) -> tuple[int, int]:
    """``(bands, slots)`` of the band rows an index is saved with."""
    bands = int(parameters["bands"])
    slots = int(parameters.get("slots") or bands * int(parameters["rows"]))
    return bands, slots


def _band_bytes(parameters: dict, count: int) -> int:
    """Disk the band files take (and as much again while they are sorted)."""
    bands, _ = _banding(parameters)
    return 2 * count * bands * 16


def _write_files(
    staging: str,
    parameters: dict,
    sketch_chunks: Iterable[np.ndarray],
    id_chunks: Iterable[pa.Array],
    count: int,
) -> dict:
    """The files of a saved index, written into the directory ``staging``; returns the
    manifest that describes them (unsigned: the caller adds where they are)."""
    from velmora_dedup._native import band_keys
    from velmora_dedup.store.band_runs import BandRuns, write_sorted_band

    bands, slots = _banding(parameters)
    os.makedirs(os.path.join(staging, BANDS_DIR))
    runs = BandRuns(os.path.join(staging, BANDS_DIR), bands, count, name="part")
    seen = 0

    def keyed(chunks):
        # the band rows are spread over sorted parts as the sketches are written
        nonlocal seen
        for rows in chunks:
            rows = np.ascontiguousarray(rows, dtype=np.uint64)
            if rows.ndim == 2 and rows.shape[1] >= slots and seen + len(rows) <= count:
                keys = band_keys(np.ascontiguousarray(rows[:, :slots]), bands)
                runs.add(np.arange(seen, seen + len(rows), dtype=np.int64), keys)
            seen += len(rows)
            yield rows

    try:
        _write_npy(
            os.path.join(staging, SKETCHES), keyed(sketch_chunks), count, int(parameters["size"])
        )
        _step("sketches written")
        runs.finish()
        for j in range(bands):
            write_sorted_band(
                runs,
                j,
                os.path.join(staging, BANDS_DIR, f"keys-{j:02d}.npy"),
                os.path.join(staging, BANDS_DIR, f"items-{j:02d}.npy"),
                count,
            )
    finally:
        runs.remove()
    ids_path = os.path.join(staging, IDS)
    with pq.ParquetWriter(ids_path, pa.schema([("id", pa.string())])) as writer:
        n_ids = 0
        pending: list[pa.Array] = []
        held = 0
        for ids in id_chunks:
            pending.append(ids.cast(pa.string()))
            held += len(ids)
            n_ids += len(ids)
            if held >= IDS_ROW_GROUP:
                whole = pa.concat_arrays(pending)
                for start in range(0, len(whole) - len(whole) % IDS_ROW_GROUP, IDS_ROW_GROUP):
                    writer.write_table(
                        pa.table({"id": whole.slice(start, IDS_ROW_GROUP)}),
                        row_group_size=IDS_ROW_GROUP,
                    )
                rest = whole.slice(len(whole) - len(whole) % IDS_ROW_GROUP)
                pending, held = ([rest] if len(rest) else []), len(rest)
        if pending:
            writer.write_table(pa.table({"id": pa.concat_arrays(pending)}))
    if n_ids != count:
        raise SavedIndexError(
            f"cannot save the index: expected {count} ids, got {n_ids}; nothing was saved"
        )
    manifest = {
        "magic": MAGIC,
        "format_version": FORMAT_VERSION,
        "parameters": parameters,
        "count": count,
        "band_rows": {"bands": bands, "slots": slots},
        "files": {
            name: {
                "bytes": os.path.getsize(os.path.join(staging, name)),
                "sha256": _sha256(os.path.join(staging, name)),
            }
            for name in (SKETCHES, IDS, *band_files(bands))
        },
    }
    return manifest


def _save_remote(
    url: str,
    parameters: dict,
    sketch_chunks: Iterable[np.ndarray],
    id_chunks: Iterable[pa.Array],
    count: int,
    id_bytes: int,
) -> None:
    """:func:`save_index` to a URL: written locally first, then uploaded."""
    check_save_target(url)
    temp = tempfile.gettempdir()
    needed = (
        128
        + count * int(parameters["size"]) * 8
        + int(id_bytes)
        + 4096
        + _band_bytes(parameters, count)
    )
    free = shutil.disk_usage(temp).free
    if free < needed:
        raise SavedIndexError(
            f"not enough space in {temp} to write the index before its upload: {needed} bytes "
            f"needed, {free} free; nothing was saved (TMPDIR chooses another directory)"
        )
    remove_stale(temp, STAGING_PREFIX)
    fs, path = _remote(url)
    try:
        lock = RemoteLock(fs, path, url, what="saved index")
    except DirectoryBusyError as error:
        raise SavedIndexError(str(error)) from None
    try:
        staging = tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=temp)
        mark = RunMark(staging)
        try:
            manifest = _write_files(staging, parameters, sketch_chunks, id_chunks, count)
            _upload(fs, path, staging, manifest)
        finally:
            mark.release()
            shutil.rmtree(staging, ignore_errors=True)
    finally:
        lock.release()


def _upload(fs, path: str, staging: str, manifest: dict) -> None:
    """Put the index files of ``staging`` at ``path`` of ``fs``, replacing the index there.

    An object store has no rename of a directory, and a move is a copy and a delete
    per object; so nothing is moved. The files go under a new ``versions/<id>/``;
    the manifest naming it is put last, in one PUT, which replaces the earlier one
    whole: before it the earlier index is untouched, after it the new one is
    complete. The earlier version is removed after the switch. The caller holds the
    index's lock.
    """
    _collect_remote(fs, path, saving=True)
    version = uuid.uuid4().hex
    data = f"{path}/{VERSIONS_DIR}/{version}"
    try:
        for name in manifest["files"]:
            fs.put_file(os.path.join(staging, name), f"{data}/{name}")
            _step(f"uploaded {name}")
        body = json.dumps(_signed(manifest, version), indent=2).encode()
    except BaseException:
        with suppress(Exception):
            fs.rm(data, recursive=True)
        raise
    # (a PUT that fails may still have been applied: the version is left for the next
    # save to remove if the manifest does not name it)
    fs.pipe_file(f"{path}/{MANIFEST}", body)
    _step("switched")
    _collect_remote(fs, path, saving=True)


def _remote_manifest(fs, path: str) -> object:
    """The parsed manifest at ``path``; None when there is none."""
    try:
        return _read_manifest(path, fs)
    except SavedIndexError as error:
        if str(error).endswith(f"{MANIFEST} is missing"):
            return None
        raise


def _collect_remote(fs, path: str, saving: bool) -> None:
    """Remove what earlier saves of the index at ``path`` left: versions the manifest
    does not name, the files of the layout before versions once it names one, and
    those saves' uploads under ``.velmora-index-<token>/`` (after finishing the move
    of one that was killed with its manifest still there, :func:`_recover_moves`).

    A save calls it under its lock. A run that reads the index calls it too, and
    then does nothing while a live run holds the lock; the versions are listed
    before the lock is looked at, so a save starting after that look, whose files
    that listing cannot hold, is never touched. Best effort: a store that refuses
    a listing or a delete (read-only credentials) leaves the rest for later.
    """
    try:
        fs.invalidate_cache()
        names = _names(fs, path)
        versions = _names(fs, f"{path}/{VERSIONS_DIR}") if VERSIONS_DIR in names else []
        if not saving and held_by_live_run(fs, path):
            return
        partials = [n for n in names if n.startswith(STAGING_PREFIX)]
        manifest = _remote_manifest(fs, path)
        if manifest is None and partials and _recover_moves(fs, path, partials):
            manifest = _remote_manifest(fs, path)
        if manifest is not None and not _ours(manifest):
            return
        current = _data_of(path, manifest) if manifest is not None else None
        for name in partials:
            fs.rm(f"{path}/{name}", recursive=True)
        for name in versions:
            if _is_version(name) and f"{VERSIONS_DIR}/{name}" != current:
                _step("removing a version")
                fs.rm(f"{path}/{VERSIONS_DIR}/{name}", recursive=True)
        if current is not None:
            for name in (SKETCHES, IDS, BANDS_DIR):
                if name in names:
                    fs.rm(f"{path}/{name}", recursive=True)
        if not saving:
            remove_dead_lock(fs, path)
        fs.invalidate_cache()
    except Exception:  # noqa: BLE001 (tidying never fails the run)
        return


def _recover_moves(fs, path: str, partials: list[str]) -> bool:
    """Finish a save of the layout before versions that was killed while moving its
    uploads into place: it had deleted the index's manifest, and its own was still
    under ``.velmora-index-<token>/``, each file it names either there or moved
    already (a move of one object is a copy, whole or absent, then a delete). When
    every file is found at its size, the rest are moved and the manifest last, as
    that save would have; returns whether it did."""
    for name in partials:
        partial = f"{path}/{name}"
        try:
            manifest = _read_manifest(partial, fs)
            if not (_ours(manifest) and "data" not in manifest):
                continue
            if manifest.get("manifest_sha256") != _manifest_digest(manifest):
                continue
            files = {file: int(entry["bytes"]) for file, entry in manifest["files"].items()}
        except (SavedIndexError, AttributeError, KeyError, TypeError, ValueError):
            continue
        where = {}
        for file, nbytes in files.items():
            for place in (f"{partial}/{file}", f"{path}/{file}"):
                if fs.exists(place) and fs.size(place) == nbytes:
                    where[file] = place
                    break
        if len(where) != len(files):
            continue
        for file, place in where.items():
            if place.startswith(partial + "/"):
                fs.mv(place, f"{path}/{file}")
        fs.mv(f"{partial}/{MANIFEST}", f"{path}/{MANIFEST}")
        fs.invalidate_cache()
        return True
    return False


def _load_remote(url: str, expected: dict | None, verify: bool) -> SavedIndex:
    """:func:`load_index` for a URL: the files the manifest names are downloaded to a
    local temporary directory, checked there and the sketches memory-mapped; the
    directory is removed at once (the map keeps the file's data until the index is
    dropped). A version removed during the download by a save that has replaced
    it is followed by the manifest again."""
    fs, path = _remote(url)
    if not fs.isdir(path):
        raise SavedIndexError(f"saved index {url}: no such directory")
    if _remote_manifest(fs, path) is None:
        _collect_remote(fs, path, saving=False)  # a killed save's moves, finished
    temp = tempfile.gettempdir()
    remove_stale(temp, DOWNLOAD_PREFIX)
    for attempt in range(LOAD_ATTEMPTS):
        raw = _read_manifest(path, fs)
        parsed = _parse_manifest(url, raw, expected, verify)
        source = path if parsed.data is None else f"{path}/{parsed.data}"
        local = tempfile.mkdtemp(prefix=DOWNLOAD_PREFIX, dir=temp)
        mark = RunMark(local)
        try:
            for name in parsed.entries:
                os.makedirs(os.path.dirname(os.path.join(local, name)), exist_ok=True)
                with suppress(FileNotFoundError):  # said by the check, unless replaced
                    fs.get_file(f"{source}/{name}", os.path.join(local, name))
            try:
                index = _open_files(url, local, parsed, False, verify)
            except SavedIndexError:
                fs.invalidate_cache()
                if attempt + 1 < LOAD_ATTEMPTS and _remote_changed(fs, path, raw):
                    continue
                raise
        finally:
            mark.release()
            shutil.rmtree(local, ignore_errors=True)
        break
    index.path = url
    # the download is gone: a run sorts the saved rows again in its work directory
    index.bands = None
    _collect_remote(fs, path, saving=False)
    return index


def _remote_changed(fs, path: str, raw: object) -> bool:
    try:
        return _read_manifest(path, fs) != raw
    except SavedIndexError:
        return True


@dataclass
class _Parsed:
    """What a checked manifest says."""

    parameters: dict
    count: int
    size: int
    bands: int
    slots: int
    entries: dict  # file name: (bytes, sha256)
    data: str | None  # versions/<id>, or None: the files beside the manifest


def load_index(
    path: str, expected: dict | None = None, verify: bool = True, lazy: bool = False
) -> SavedIndex:
    """Open and check a saved index.

    ``expected`` holds the run's values of the parameters in ``MATCHING``; a
    saved index made with other values is refused, as is any missing,
    truncated or altered file and any other format version. A saved index at a
    URL is downloaded first (:func:`_load_remote`). Locally, the version read is
    held (:func:`_hold`) while the returned index lives, so no later save removes
    it under the run.
    """
    path = local_path(path)
    if is_url(path):
        return _load_remote(path, expected, verify)
    if not os.path.isdir(path):
        raise SavedIndexError(f"saved index {path}: no such directory")
    _remove_legacy_leftovers(os.path.dirname(os.path.abspath(path)))
    for attempt in range(LOAD_ATTEMPTS):
        raw = _read_manifest(path)
        parsed = _parse_manifest(path, raw, expected, verify)
        data = path if parsed.data is None else os.path.join(path, parsed.data)
        fd = _hold(data)
        try:
            index = _open_files(path, data, parsed, lazy, verify, fd)
        except SavedIndexError:
            if fd is not None:
                os.close(fd)
            if attempt + 1 < LOAD_ATTEMPTS and _local_changed(path, raw):
                time.sleep(0.001 * attempt)
                continue
            raise
        break
    _tidy_local(path)
    return index


def _local_changed(path: str, raw: object) -> bool:
    try:
        return _read_manifest(path) != raw
    except SavedIndexError:
        return True


def _parse_manifest(shown: str, manifest: object, expected: dict | None, verify: bool) -> _Parsed:
    """Check a saved index's manifest (named ``shown`` in refusals): ours, of this
    format version, well formed, intact, made with the parameters ``expected``."""
    path = shown
    if not isinstance(manifest, dict) or manifest.get("magic") != MAGIC:
        raise SavedIndexError(f"saved index {path}: {MANIFEST} is not a velmora-dedup index")
    version = manifest.get("format_version")
    if version == 1:
        raise SavedIndexError(
            f"saved index {path}: format version {version} was written by an earlier "
            "velmora-dedup, which split words of text written without spaces (Chinese, "
            "Japanese, Thai, ...) differently, so its sketches do not match this one's; "
            "re-save it by running again on its corpus with --save-index"
        )
    if version == 2:
        raise SavedIndexError(
            f"saved index {path}: format version 2 was written by an earlier "
            "velmora-dedup and holds no sorted band rows, which this one reads instead "
            "of loading the index whole; re-save it by running again on its corpus with "
            "--save-index"
        )
    if version == 3:
        raise SavedIndexError(
            f"saved index {path}: format version 3 was written by an earlier "
            "velmora-dedup, which hashed shingles with another function, so its sketches "
            "do not match this one's; re-save it by running again on its corpus with "
            "--save-index"
        )
    if version != FORMAT_VERSION:
        raise SavedIndexError(
            f"saved index {path}: format version {version!r} is not supported "
            f"(this version reads {FORMAT_VERSION})"
        )
    try:
        parameters = dict(manifest["parameters"])
        count = manifest["count"]
        files = manifest["files"]
        size = parameters["size"]
        for name in MATCHING:
            parameters[name]  # noqa: B018 (presence check)
        if not (isinstance(count, int) and count >= 0 and isinstance(size, int) and size >= 1):
            raise ValueError
        banding = manifest["band_rows"]
        bands, slots = int(banding["bands"]), int(banding["slots"])
        if not (1 <= bands <= slots <= size and slots % bands == 0):
            raise ValueError
        entries = {
            name: (int(files[name]["bytes"]), str(files[name]["sha256"]))
            for name in (SKETCHES, IDS, *band_files(bands))
        }
    except (KeyError, TypeError, ValueError, OverflowError):
        # OverflowError: a byte count of Infinity or 1e400 does not become an int.
        raise SavedIndexError(
            f"saved index {path}: {MANIFEST} is incomplete or malformed"
        ) from None
    for name in MATCHING:
        if expected is not None and name in expected and expected[name] != parameters[name]:
            raise SavedIndexError(
                f"saved index {path} was made with {name} {parameters[name]!r}, this run uses "
                f"{expected[name]!r}; sketches made with other {name}s cannot be compared"
            )
    try:
        intact = manifest.get("manifest_sha256") == _manifest_digest(manifest)
    except (TypeError, ValueError):  # values JSON cannot write back, such as NaN
        intact = False
    if verify and not intact:
        raise SavedIndexError(
            f"saved index {path}: {MANIFEST} does not match its checksum (the file was altered)"
        )
    return _Parsed(parameters, count, size, bands, slots, entries, _data_of(path, manifest))


def _open_files(
    shown: str, data: str, parsed: _Parsed, lazy: bool, verify: bool, fd: int | None = None
) -> SavedIndex:
    """The saved index whose manifest is ``parsed``, its files in directory ``data``,
    each checked against the manifest; ``fd``, the sketch file held open, becomes the
    index's (closed with it) once every check has passed."""
    path = shown
    parameters, count, size = parsed.parameters, parsed.count, parsed.size
    bands, slots, entries = parsed.bands, parsed.slots, parsed.entries
    for name, (nbytes, digest) in entries.items():
        file = os.path.join(data, name)
        if not os.path.isfile(file):
            raise SavedIndexError(f"saved index {path}: {name} is missing")
        actual = os.path.getsize(file)
        if actual != nbytes:
            raise SavedIndexError(
                f"saved index {path}: {name} has {actual} bytes, the manifest "
                f"says {nbytes} (truncated or replaced)"
            )
        if verify and _sha256(file) != digest:
            raise SavedIndexError(
                f"saved index {path}: {name} does not match its checksum (the file was altered)"
            )
    try:
        sketches = np.load(os.path.join(data, SKETCHES), mmap_mode="r", allow_pickle=False)
    except Exception as error:  # noqa: BLE001
        # A damaged .npy header surfaces as whatever NumPy's parser hits first
        # (ValueError, EOFError, tokenize.TokenError, ...): all mean unreadable.
        raise SavedIndexError(f"saved index {path}: {SKETCHES} is unreadable ({error})") from None
    if sketches.dtype != np.uint64 or sketches.shape != (count, size):
        raise SavedIndexError(
            f"saved index {path}: {SKETCHES} holds {sketches.dtype} "
            f"{sketches.shape}, expected uint64 {(count, size)}"
        )
    stored = StoredBands(data, bands, slots, count)

    def rows() -> _RowFile:
        return _RowFile(os.path.join(data, SKETCHES), int(sketches.offset), size, count, fd)

    if lazy:
        try:
            lazy_ids = LazyIds(os.path.join(data, IDS), count)
        except SavedIndexError:
            raise
        except Exception as error:  # noqa: BLE001
            raise SavedIndexError(f"saved index {path}: {IDS} is unreadable ({error})") from None
        return SavedIndex(path, parameters, sketches, lazy_ids, stored, rows())
    try:
        table = pq.read_table(os.path.join(data, IDS))
        ids = table.column("id").combine_chunks()
        # Parquet does not check that string columns hold UTF-8; a damaged one
        # would load and fail later, when the ids are read.
        ids.validate(full=True)
    except Exception as error:  # noqa: BLE001
        raise SavedIndexError(f"saved index {path}: {IDS} is unreadable ({error})") from None
    if len(ids) != count or not pa.types.is_string(ids.type):
        raise SavedIndexError(
            f"saved index {path}: {IDS} holds {len(ids)} ids of type "
            f"{ids.type}, expected {count} strings"
        )
    return SavedIndex(path, parameters, sketches, ids, stored, rows())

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
"""

from __future__ import annotations

import errno
import hashlib
import json
import os
import shutil
import tempfile
import uuid
from collections.abc import Iterable
from contextlib import suppress
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from . import _native
from .errors import DedupError
from .io.locks import RunMark, remove_stale
from .io.remote import RemoteStorageError, filesystem, is_url, local_path

__all__ = [
    "FORMAT_VERSION",
    "LazyIds",
    "StoredBands",
    "MAGIC",
    "SavedIndex",
    "SavedIndexError",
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
STAGING_PREFIX = ".velmora-index-"
# Where a saved index at a URL is downloaded to be checked and memory-mapped.
DOWNLOAD_PREFIX = ".velmora-index-download-"
# The parameters a later run must share for the sketches to be comparable.
MATCHING = ("size", "seed", "shingle", "ngram")


class SavedIndexError(DedupError):
    """A saved index that cannot be used: missing, damaged, or made with other parameters."""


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
        from .engines.band_runs import SortedBands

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

    def __init__(self, path: str, offset: int, width: int, count: int):
        self.fd = os.open(path, os.O_RDONLY)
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


def check_save_target(path: str) -> None:
    """Refuse a ``save_index`` destination that holds anything but a saved index of ours.

    Replacing a directory deletes it: only an absent or empty one, or one whose
    manifest carries our magic and a format version, may be replaced. A file
    merely named ``index.json`` is not enough.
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
        empty = not os.listdir(path)
    except OSError as error:
        raise SavedIndexError(
            f"{path} cannot be read ({error.strerror}); not replacing it"
        ) from None
    if empty:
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


def _check_remote_target(url: str) -> None:
    """:func:`check_save_target` for a URL: absent, empty, or one of our indexes."""
    fs, path = _remote(url)
    if not fs.exists(path):
        return
    if not fs.isdir(path):
        raise SavedIndexError(f"{url} exists and is not a saved index; not replacing it")
    # (uploads a killed save left behind are ours, not a reason to refuse)
    entries = [
        e
        for e in fs.ls(path, detail=False)
        if not e.rstrip("/").rsplit("/", 1)[-1].startswith(STAGING_PREFIX)
    ]
    if not entries:
        return
    try:
        manifest = _read_manifest(path, fs)
    except SavedIndexError:
        manifest = None
    if not _ours(manifest):
        raise SavedIndexError(f"{url} exists and is not a saved index; not replacing it")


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
    corpus never has to be in memory at once. The files are written into a
    temporary sibling directory that is renamed to ``path`` only when complete.
    ``id_bytes`` (the ids' total length, if known) joins the sketches in the
    free-space check made before anything is written.

    At a URL the files are written in a local temporary directory, uploaded under
    a temporary prefix inside ``path`` and moved into place, ``index.json`` last:
    the manifest is what makes the directory an index, and it vouches only for
    files that are complete (see :func:`_upload`).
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
    remove_stale(parent, STAGING_PREFIX)
    staging = tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=parent)
    mark = None
    try:
        mark = RunMark(staging)
        _write_files(staging, parameters, sketch_chunks, id_chunks, count)
        mark.release(remove=True)
        _replace_dir(staging, path)
    except OSError as error:
        shutil.rmtree(staging, ignore_errors=True)
        if error.errno in (errno.ENOSPC, errno.EDQUOT):
            raise SavedIndexError(
                f"{parent} ran out of space while saving the index ({needed} bytes needed); "
                "nothing was saved"
            ) from None
        raise
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    finally:
        if mark is not None:
            mark.release()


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
) -> None:
    """The files of a saved index, written into the directory ``staging``."""
    from ._native import band_keys
    from .engines.band_runs import BandRuns, write_sorted_band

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
    manifest["manifest_sha256"] = _manifest_digest(manifest)
    with open(os.path.join(staging, MANIFEST), "w") as f:
        json.dump(manifest, f, indent=2)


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
    staging = tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=temp)
    mark = RunMark(staging)
    try:
        _write_files(staging, parameters, sketch_chunks, id_chunks, count)
        _upload(staging, url)
    finally:
        mark.release()
        shutil.rmtree(staging, ignore_errors=True)


def _upload(staging: str, url: str) -> None:
    """Put the index files of ``staging`` at ``url``, replacing the index there.

    Uploaded first under a temporary prefix inside the index directory, then moved
    (on object stores a copy and a delete each): the old manifest goes before any
    file is replaced and the new one comes last, so a manifest present vouches for
    the files beside it, and a save that fails part way leaves no index that loads
    with files of two saves. Uploads left by a killed save are removed by the next.
    """
    fs, path = _remote(url)
    for entry in fs.ls(path, detail=False) if fs.exists(path) else []:
        if entry.rstrip("/").rsplit("/", 1)[-1].startswith(STAGING_PREFIX):
            fs.rm(entry, recursive=True)
    partial = f"{path}/{STAGING_PREFIX}{uuid.uuid4().hex}"
    names = (SKETCHES, IDS, *_staged_band_files(staging), MANIFEST)
    for name in names:
        fs.put_file(os.path.join(staging, name), f"{partial}/{name}")
    fs.invalidate_cache()
    if fs.exists(f"{path}/{MANIFEST}"):
        fs.rm_file(f"{path}/{MANIFEST}")
    for name in names:
        fs.mv(f"{partial}/{name}", f"{path}/{name}")
    fs.invalidate_cache()
    with suppress(FileNotFoundError):
        fs.rm(partial, recursive=True)


def _staged_band_files(staging: str) -> list[str]:
    folder = os.path.join(staging, BANDS_DIR)
    return (
        [f"{BANDS_DIR}/{name}" for name in sorted(os.listdir(folder))]
        if os.path.isdir(folder)
        else []
    )


def _load_remote(url: str, expected: dict | None, verify: bool, lazy: bool = False) -> SavedIndex:
    """:func:`load_index` for a URL: the files are downloaded to a local temporary
    directory, checked there and the sketches memory-mapped; the directory is
    removed at once (the map keeps the file's data until the index is dropped)."""
    fs, path = _remote(url)
    if not fs.isdir(path):
        raise SavedIndexError(f"saved index {url}: no such directory")
    temp = tempfile.gettempdir()
    remove_stale(temp, DOWNLOAD_PREFIX)
    local = tempfile.mkdtemp(prefix=DOWNLOAD_PREFIX, dir=temp)
    mark = RunMark(local)
    try:
        names = [MANIFEST, SKETCHES, IDS]
        if fs.isdir(f"{path}/{BANDS_DIR}"):
            os.makedirs(os.path.join(local, BANDS_DIR))
            names += [
                f"{BANDS_DIR}/{entry.rstrip('/').rsplit('/', 1)[-1]}"
                for entry in fs.ls(f"{path}/{BANDS_DIR}", detail=False)
            ]
        for name in names:
            if fs.isfile(f"{path}/{name}"):
                fs.get_file(f"{path}/{name}", os.path.join(local, name))
        try:
            index = load_index(local, expected, verify)
        except SavedIndexError as error:
            # named as the user gave it, not by the download's directory
            raise SavedIndexError(str(error).replace(local, url)) from None
    finally:
        mark.release()
        shutil.rmtree(local, ignore_errors=True)
    index.path = url
    # the download is gone: a run sorts the saved rows again in its work directory
    index.bands = None
    return index


def _replace_dir(new: str, path: str) -> None:
    if os.path.exists(path):
        old = tempfile.mkdtemp(prefix=STAGING_PREFIX + "old-", dir=os.path.dirname(path))
        os.rename(path, os.path.join(old, "index"))
        try:
            os.rename(new, path)
        except BaseException:
            os.rename(os.path.join(old, "index"), path)  # the earlier index back in place
            os.rmdir(old)
            raise
        # Marked only now that it holds a replaced index: a run killed before the
        # removal leaves it to the next run; one killed between the renames leaves
        # the earlier index unmarked, for nobody to remove.
        mark = RunMark(old)
        shutil.rmtree(old, ignore_errors=True)
        mark.release()
    else:
        os.rename(new, path)


def load_index(
    path: str, expected: dict | None = None, verify: bool = True, lazy: bool = False
) -> SavedIndex:
    """Open and check a saved index.

    ``expected`` holds the run's values of the parameters in ``MATCHING``; a
    saved index made with other values is refused, as is any missing,
    truncated or altered file and any other format version. A saved index at a
    URL is downloaded first (:func:`_load_remote`).
    """
    path = local_path(path)
    if is_url(path):
        return _load_remote(path, expected, verify)
    if not os.path.isdir(path):
        raise SavedIndexError(f"saved index {path}: no such directory")
    manifest = _read_manifest(path)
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
    for name, (nbytes, digest) in entries.items():
        file = os.path.join(path, name)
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
        sketches = np.load(os.path.join(path, SKETCHES), mmap_mode="r", allow_pickle=False)
    except Exception as error:  # noqa: BLE001
        # A damaged .npy header surfaces as whatever NumPy's parser hits first
        # (ValueError, EOFError, tokenize.TokenError, ...): all mean unreadable.
        raise SavedIndexError(f"saved index {path}: {SKETCHES} is unreadable ({error})") from None
    if sketches.dtype != np.uint64 or sketches.shape != (count, size):
        raise SavedIndexError(
            f"saved index {path}: {SKETCHES} holds {sketches.dtype} "
            f"{sketches.shape}, expected uint64 {(count, size)}"
        )
    stored = StoredBands(path, bands, slots, count)
    rows = _RowFile(os.path.join(path, SKETCHES), int(sketches.offset), size, count)
    if lazy:
        try:
            lazy_ids = LazyIds(os.path.join(path, IDS), count)
        except SavedIndexError:
            raise
        except Exception as error:  # noqa: BLE001
            raise SavedIndexError(f"saved index {path}: {IDS} is unreadable ({error})") from None
        return SavedIndex(path, parameters, sketches, lazy_ids, stored, rows)
    try:
        table = pq.read_table(os.path.join(path, IDS))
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
    return SavedIndex(path, parameters, sketches, ids, stored, rows)

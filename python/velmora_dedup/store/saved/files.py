"""The files of one saved version: written into a directory, then checked and opened.

Both a local save and one to a URL write the files the same way, in a directory
of their own (``versions/<id>/``, or a local one to upload); both loads open
them from a local directory the same way, after the manifest was checked.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from velmora_dedup._native import band_keys
from velmora_dedup.errors import SavedIndexError
from velmora_dedup.store.band_runs import BandRuns, SortedBands, write_sorted_band
from velmora_dedup.store.rows import RowFile, take_in_groups
from velmora_dedup.store.saved.manifest import (
    BANDS_DIR,
    FORMAT_VERSION,
    IDS,
    MAGIC,
    SKETCHES,
    Parsed,
    band_files,
    save_step,
    sha256,
)

IDS_ROW_GROUP = 65536  # ids read back a row group at a time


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
        keys, items = [], []
        for j in range(self.bands):
            k = np.load(os.path.join(self.path, BANDS_DIR, f"keys-{j:02d}.npy"), mmap_mode="r")
            i = np.load(os.path.join(self.path, BANDS_DIR, f"items-{j:02d}.npy"), mmap_mode="r")
            if k.shape != (self.count,) or i.shape != (self.count,) or k.dtype != np.uint64:
                raise SavedIndexError(f"saved index {self.path}: band {j}'s files are damaged")
            keys.append(k)
            items.append(i)
        return SortedBands(keys, items)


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


@dataclass
class SavedIndex:
    path: str
    parameters: dict
    sketches: np.ndarray  # (count, size) uint64, memory-mapped read-only
    ids: pa.Array | LazyIds  # count string ids (read as needed when opened lazily)
    bands: StoredBands | None = None
    rows: RowFile | None = None  # the sketches read without the map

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


def write_npy(path: str, sketch_chunks: Iterable[np.ndarray], count: int, size: int) -> None:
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


def banding(parameters: dict) -> tuple[int, int]:
    """``(bands, slots)`` of the band rows an index is saved with."""
    bands = int(parameters["bands"])
    slots = int(parameters.get("slots") or bands * int(parameters["rows"]))
    return bands, slots


def band_bytes(parameters: dict, count: int) -> int:
    """Disk the band files take (and as much again while they are sorted)."""
    bands, _ = banding(parameters)
    return 2 * count * bands * 16


def write_files(
    staging: str,
    parameters: dict,
    sketch_chunks: Iterable[np.ndarray],
    id_chunks: Iterable[pa.Array],
    count: int,
) -> dict:
    """The files of a saved index, written into the directory ``staging``; returns the
    manifest that describes them (unsigned: the caller adds where they are)."""

    bands, slots = banding(parameters)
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
        write_npy(
            os.path.join(staging, SKETCHES), keyed(sketch_chunks), count, int(parameters["size"])
        )
        save_step("sketches written")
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
                "sha256": sha256(os.path.join(staging, name)),
            }
            for name in (SKETCHES, IDS, *band_files(bands))
        },
    }
    return manifest


def open_files(
    shown: str, data: str, parsed: Parsed, lazy: bool, verify: bool, fd: int | None = None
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
        if verify and sha256(file) != digest:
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

    def rows() -> RowFile:
        return RowFile(os.path.join(data, SKETCHES), int(sketches.offset), size, count, fd)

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

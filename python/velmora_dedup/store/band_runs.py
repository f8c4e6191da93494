"""Band rows on disk: the candidates of a corpus whose band keys do not fit in memory.

Every sketch row has one key per band; two rows are candidates when they
share a key in some band. Holding all keys costs ``8 x bands`` bytes per
document (128 at 16 bands) and sorting a band costs as much again, so for
large corpora they go to the work directory instead:

1. each ``(key, item)`` row is appended to one *part file* of its band, chosen
   by the key's top bits. Keys are hashes, so parts are of even size, and
   there are enough parts that one fits in memory easily;
2. each part is read, sorted by key and then item (:func:`sort_rows`) and
   scanned for *shared* keys, those of two rows or more. Parts taken in order
   give the band's rows in key order: sorted runs that need no merge of their
   own.

Most keys of a corpus are a single document's, so what stays in memory is
the shared rows only: about ``bands x`` the documents that have a near copy,
not the corpus. :func:`compact_keys` turns them into a band-key matrix over
just the items that share a bucket, on which the in-memory visits run
unchanged and give the same answer as over the whole corpus: an item that
shares no bucket is nobody's candidate.

A saved index keeps its band rows sorted by key in one file per band
(:class:`SortedBands`); a run against it merges its own keys with that file,
read a chunk at a time, so its memory does not grow with the saved corpus.
"""

from __future__ import annotations

import errno
import os
import resource
from collections.abc import Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np

from velmora_dedup._native import band_keys
from velmora_dedup.errors import WorkSpaceError

__all__ = [
    "BandRuns",
    "SharedRows",
    "SortedBands",
    "compact_keys",
    "part_bits",
    "shared_rows",
]

# Rows of one part, about: 1 Mi rows, 12 MiB, sorted in ~0.1 s, in some 40 MiB with
# the sort's own arrays; a part is sorted per thread at a time.
PART_ROWS = 1 << 20
MAX_PART_BITS = 12
WRITE_BUFFER = 1 << 16  # per part file
MERGE_CHUNK = 1 << 20  # saved band rows read at a time (12 MiB)
# Bucket numbers of shared rows stay below this; every other entry of the compact
# matrix is above it, each distinct, so it never puts two items in one bucket.
ALONE = np.uint64(1 << 63)


def free_bytes(directory: str) -> int:
    st = os.statvfs(directory)
    return st.f_bavail * st.f_frsize


def part_bits(rows: int, part_rows: int | None = None, bands: int = 1) -> int:
    """Top key bits that choose a row's part: enough parts that each holds about
    ``part_rows`` rows, as far as the open files allowed (one per band and part) go."""
    part_rows = PART_ROWS if part_rows is None else part_rows
    limit = _file_limit()
    bits = 0
    while (rows >> bits) > part_rows and bits < MAX_PART_BITS and bands << (bits + 1) <= limit:
        bits += 1
    return bits


def _file_limit() -> int:
    """Files this process may hold open for parts, the soft limit raised to the hard
    one if need be, less room for everything else."""
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard > soft:
            want = 1 << 16 if hard == resource.RLIM_INFINITY else min(hard, 1 << 16)
            if want > soft:
                resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
                soft = want
    except (OSError, ValueError):
        return 1024 - 256
    return max(soft - 256, 1)


def row_dtype(items: int) -> np.dtype:
    """A packed ``(key, item)`` row: 12 bytes while item numbers fit 32 bits."""
    item = np.uint32 if items < 2**32 else np.int64
    return np.dtype([("key", "<u8"), ("item", item)])


class BandRuns:
    """The ``(key, item)`` rows of every band, spread over part files by the key's top bits.

    ``items`` is the number of items the caller will add (at most): it sizes
    the parts and their item numbers, and the free space of the directory is
    checked against their rows (those of ``need_items``, when given) before any
    is written, so a disk too small fails at once and names what it needs.
    """

    def __init__(
        self,
        directory: str,
        bands: int,
        items: int,
        name: str = "band",
        need_items: int | None = None,
        buffer: int = WRITE_BUFFER,
    ):
        self.directory = directory
        self.bands = bands
        self.bits = part_bits(items, bands=bands)
        self.parts = 1 << self.bits
        self.dtype = row_dtype(items)
        self.rows = 0
        self.paths = [
            [os.path.join(directory, f"{name}{j:02d}-{p:04d}.rows") for p in range(self.parts)]
            for j in range(bands)
        ]
        need_items = items if need_items is None else need_items
        need = need_items * bands * self.dtype.itemsize
        free = free_bytes(directory)
        if need > free:
            raise WorkSpaceError(
                errno.ENOSPC,
                f"the work directory {directory} has {free / 1e6:.1f} MB free; the band rows "
                f"of {need_items} documents need {need / 1e6:.1f} MB more (sketches aside): "
                "free space there or choose another --work-dir",
            )
        self._files = [[open(p, "wb", buffering=buffer) for p in band] for band in self.paths]

    def split(self, keys: np.ndarray) -> list[tuple[np.ndarray, np.ndarray, list[int]]] | None:
        """Each band's ``(order, keys in part order, ends of the parts)`` of a batch's
        ``(rows, bands)`` keys, for :meth:`add`: the batch's share of the work that
        needs no item number, done on whichever thread made the keys. None with one
        part (the rows go to it as they are)."""
        if self.parts == 1:
            return None
        shift = np.uint64(64 - self.bits)
        out = []
        for j in range(self.bands):
            k = keys[:, j]
            # small integers: NumPy's stable sort of them is a radix sort
            part = (k >> shift).astype(np.uint16)
            order = np.argsort(part, kind="stable")
            ends = np.searchsorted(part[order], np.arange(1, self.parts + 1))
            out.append((order, k[order], ends.tolist()))
        return out

    def add(self, items: np.ndarray, keys: np.ndarray, split=None) -> None:
        """Rows of ``items`` (ascending, after every item added before) with their
        ``(len(items), bands)`` keys; ``split``: :meth:`split` of the keys, when made."""
        rows = np.empty(len(items), dtype=self.dtype)
        rows["item"] = items
        if split is None and self.parts > 1:
            split = self.split(keys)
        try:
            for j in range(self.bands):
                if split is None:
                    rows["key"] = keys[:, j]
                    self._files[j][0].write(rows.data)
                    continue
                order, sorted_keys, ends = split[j]
                rows["key"] = sorted_keys
                rows["item"] = items[order]
                start = 0
                for p, end in enumerate(ends):
                    if end > start:
                        self._files[j][p].write(rows[start:end].data)
                    start = end
        except OSError as error:
            raise self.write_error(error) from None
        self.rows += len(items)

    def write_error(self, error: OSError) -> WorkSpaceError:
        """A failed write of band rows, as the error the user sees."""
        self.close()
        return WorkSpaceError(
            error.errno,
            f"cannot write band rows to the work directory {self.directory}: "
            f"{error.strerror or error} ({self.rows * self.bands * self.dtype.itemsize} "
            f"bytes written, {free_bytes(self.directory)} free): free space there or "
            "choose another --work-dir",
        )

    def close(self) -> None:
        for band in self._files:
            for f in band:
                if not f.closed:
                    try:
                        f.close()
                    except OSError:
                        pass

    def finish(self) -> None:
        """Flush every part; a full disk shows here as when adding."""
        try:
            for band in self._files:
                for f in band:
                    f.flush()
        except OSError as error:
            raise self.write_error(error) from None
        self.close()

    def part(self, band: int, p: int) -> np.ndarray:
        """Part ``p`` of a band, sorted by key, items ascending within a key."""
        rows = np.fromfile(self.paths[band][p], dtype=self.dtype)
        return sort_rows(rows)

    def sorted_band(self, band: int) -> Iterator[np.ndarray]:
        """The band's rows in key order, a part at a time."""
        for p in range(self.parts):
            yield self.part(band, p)

    def remove(self) -> None:
        self.close()
        for band in self.paths:
            for path in band:
                try:
                    os.remove(path)
                except FileNotFoundError:
                    pass


def sort_rows(rows: np.ndarray) -> np.ndarray:
    """``(key, item)`` rows sorted by key, then item.

    NumPy's unstable sort of 64-bit keys is several times its stable one (SIMD
    where the machine has it), and the order it leaves equal keys in may differ
    between machines: the rows of keys held twice or more, few in a corpus, are
    then put in item order apart.
    """
    keys = np.ascontiguousarray(rows["key"])
    order = np.argsort(keys)
    rows = rows[order]
    keys = keys[order]
    del order
    same = keys[1:] == keys[:-1]
    tied = np.flatnonzero(np.r_[False, same] | np.r_[same, False])
    if len(tied):
        sub = rows[tied]
        rows[tied] = sub[np.lexsort((sub["item"], sub["key"]))]
    return rows


@dataclass
class SharedRows:
    """Per band, the rows of buckets that can give candidates: ``item`` (ascending
    within a bucket) and ``bucket`` (numbered in key order within the band)."""

    item: list[np.ndarray]
    bucket: list[np.ndarray]


def _shared(keys: np.ndarray, new: np.ndarray | None) -> np.ndarray:
    """Mask of sorted rows whose bucket gives candidates: two new rows or more, or a
    new row and a saved one (``new`` None: every row is new)."""
    same = keys[1:] == keys[:-1]
    if new is None:
        return np.r_[False, same] | np.r_[same, False]
    starts = np.flatnonzero(np.r_[True, ~same])
    bucket = np.cumsum(np.r_[True, ~same]) - 1
    new_count = np.add.reduceat(new.astype(np.int64), starts) if len(keys) else np.empty(0)
    size = np.diff(np.r_[starts, len(keys)])
    useful = (new_count >= 2) | ((new_count >= 1) & (size > new_count))
    return useful[bucket]


def _part_shared(rows: np.ndarray, saved: SortedBands | None, band: int, m: int):
    """``(items, keys)`` of the shared rows of one sorted part; saved rows (numbered
    from ``m`` on) of the part's keys are merged in from ``saved``."""
    keys, items = rows["key"], rows["item"].astype(np.int64)
    new = None
    if saved is not None and len(keys):
        unique = keys[np.r_[True, keys[1:] != keys[:-1]]]
        s_keys, s_items = saved.matching(band, unique)
        if len(s_keys):
            keys = np.concatenate([keys, s_keys])
            items = np.concatenate([items, s_items + m])
            order = np.lexsort((items, keys))
            keys, items = keys[order], items[order]
            new = items < m
    if len(keys) < 2:
        return np.empty(0, np.int64), np.empty(0, np.uint64)
    mask = _shared(keys, new)
    return items[mask], keys[mask]


def shared_rows(
    runs: BandRuns, saved: SortedBands | None = None, m: int = 0, threads: int = 1
) -> SharedRows:
    """The shared rows of every band of ``runs``; with ``saved``, each band's buckets
    also take the saved rows of their keys (items ``m + saved item``)."""
    tasks = [(j, p) for j in range(runs.bands) for p in range(runs.parts)]

    def one(task):
        j, p = task
        return _part_shared(runs.part(j, p), saved, j, m)

    items: list[list[np.ndarray]] = [[] for _ in range(runs.bands)]
    keys: list[list[np.ndarray]] = [[] for _ in range(runs.bands)]
    # NumPy sorts without the interpreter lock, so parts sort in parallel; the
    # results come back in task order, so each band's rows stay in key order.
    with ThreadPoolExecutor(max(1, threads)) as pool:
        for (j, _), (it, k) in zip(tasks, pool.map(one, tasks), strict=True):
            items[j].append(it)
            keys[j].append(k)
    out_items, out_buckets = [], []
    for j in range(runs.bands):
        k = np.concatenate(keys[j]) if keys[j] else np.empty(0, np.uint64)
        out_items.append(np.concatenate(items[j]) if items[j] else np.empty(0, np.int64))
        out_buckets.append(np.cumsum(np.r_[True, k[1:] != k[:-1]]) - 1 if len(k) else k)
    return SharedRows(out_items, out_buckets)


def _members(items: list[np.ndarray], below: int | None) -> np.ndarray:
    """The distinct items of ``items``, ascending: those below ``below`` (None: all)
    marked in a mask of a byte per item, the rest sorted.

    A sort of every shared row took a second at a million documents; the mask
    takes milliseconds. The items from ``below`` on (a saved corpus's) are few,
    and a mask over them would grow with the saved corpus.
    """
    if below is None:
        below = max((int(i.max()) + 1 for i in items if len(i)), default=0)
    mask = np.zeros(below, dtype=bool)
    rest = []
    for i in items:
        low = i < below
        mask[i[low]] = True
        if not low.all():
            rest.append(i[~low])
    members = np.flatnonzero(mask)
    if rest:
        members = np.concatenate([members, np.unique(np.concatenate(rest))])
    return members


def compact_keys(shared: SharedRows, new_items: int | None = None) -> tuple[np.ndarray, np.ndarray]:
    """``(members, keys)``: the items of any shared row, ascending, and a ``(bands,
    len(members))`` key matrix over them that puts two members in one bucket exactly
    when their rows share one. ``new_items``: the items are this run's below it
    (marked in a mask), a saved corpus's from it on."""
    bands = len(shared.item)
    members = _members(shared.item, new_items)
    c = len(members)
    keys = np.empty((bands, c), dtype=np.uint64)
    alone = ALONE + np.arange(c, dtype=np.uint64)
    for j in range(bands):
        keys[j] = alone
        at = np.searchsorted(members, shared.item[j])
        keys[j][at] = shared.bucket[j].astype(np.uint64)
    return members, keys


class SortedBands:
    """A saved corpus's band rows, sorted by key, one file pair per band.

    Nothing is read until asked: :meth:`matching` merges the wanted keys with
    the band's, reading the files a chunk at a time, so memory does not grow
    with the saved corpus (arrays held in memory are searched instead).
    """

    def _merged(self, band: int, wanted: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return _merge_chunks(self.keys[band], self.items[band], wanted)

    def __init__(self, keys: list[np.ndarray], items: list[np.ndarray]):
        self.keys = keys
        self.items = items

    def matching(self, band: int, wanted: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """``(keys, items)`` of the band's rows whose key is one of ``wanted`` (sorted,
        distinct)."""
        k = self.keys[band]
        if isinstance(k, np.memmap) and len(wanted):
            return self._merged(band, wanted)
        lo = np.searchsorted(k, wanted, side="left")
        hi = np.searchsorted(k, wanted, side="right")
        hit = hi > lo
        if not hit.any():
            return np.empty(0, np.uint64), np.empty(0, np.int64)
        lo, hi = lo[hit], hi[hit]
        counts = hi - lo
        offsets = np.cumsum(counts) - counts
        at = np.repeat(lo - offsets, counts) + np.arange(int(counts.sum()), dtype=np.int64)
        return np.repeat(wanted[hit], counts), np.asarray(self.items[band][at], dtype=np.int64)


def spill(chunks: Iterable[tuple[int, np.ndarray]], runs: BandRuns, slots: int, done=None) -> None:
    """Band rows of ``(first item, sketches)`` chunks into ``runs``, keyed on their first
    ``slots`` slots; ``done(rows)`` after each chunk."""
    for start, rows in chunks:
        keys = band_keys(np.ascontiguousarray(rows[:, :slots]), runs.bands)
        runs.add(np.arange(start, start + len(rows), dtype=np.int64), keys)
        if done is not None:
            done(len(rows))
    runs.finish()


def _bound(fd: int, offset: int, n: int, value: int, right: bool) -> int:
    """Where ``value`` goes in a sorted file of ``n`` uint64 keys, by binary search
    with one 8-byte read a step (a search through the map faults in megabytes)."""
    lo, hi = 0, n
    while lo < hi:
        mid = (lo + hi) // 2
        key = int.from_bytes(os.pread(fd, 8, offset + mid * 8), "little")
        if key < value or (right and key == value):
            lo = mid + 1
        else:
            hi = mid
    return lo


def _merge_chunks(keys: np.memmap, items: np.memmap, wanted: np.ndarray):
    """The rows of a sorted band file whose key is wanted, read a chunk at a time.

    The files are read, not touched through their maps: a search of every wanted
    key would fault in pages all over the file, and they would stay in the
    process. Only the span between the smallest and largest wanted keys is read,
    its bounds found by two searches.
    """
    with open(keys.filename, "rb", buffering=0) as f:
        lo = _bound(f.fileno(), keys.offset, len(keys), int(wanted[0]), right=False)
        hi = _bound(f.fileno(), keys.offset, len(keys), int(wanted[-1]), right=True)
    width = np.dtype(items.dtype).itemsize
    found_k, found_i = [], []
    for start in range(lo, hi, MERGE_CHUNK):
        stop = min(start + MERGE_CHUNK, hi)
        chunk = np.fromfile(
            keys.filename, dtype=np.uint64, count=stop - start, offset=keys.offset + start * 8
        )
        pos = np.searchsorted(wanted, chunk)
        hit = pos < len(wanted)
        hit[hit] = wanted[pos[hit]] == chunk[hit]
        if not hit.any():
            continue
        at = np.flatnonzero(hit)
        it = np.fromfile(
            items.filename,
            dtype=items.dtype,
            count=stop - start,
            offset=items.offset + start * width,
        )
        found_k.append(chunk[at])
        found_i.append(it[at].astype(np.int64))
    if not found_k:
        return np.empty(0, np.uint64), np.empty(0, np.int64)
    return np.concatenate(found_k), np.concatenate(found_i)


def saved_bands(saved, bands: int, slots: int, work: str) -> SortedBands:
    """The saved corpus's band rows under this run's banding: those it was saved with
    when the banding is the same, else sorted anew into the work directory from its
    sketches (a pass over them, in memory bounded by a part)."""
    stored = getattr(saved, "bands", None)
    if stored is not None and stored.matches(bands, slots):
        return stored.open()
    n = len(saved)
    runs = BandRuns(work, bands, n, name="saved")
    try:
        spill(saved.chunks(16384), runs, slots)
        keys, items = [], []
        for j in range(bands):
            kp = os.path.join(work, f"saved-keys-{j:02d}.npy")
            ip = os.path.join(work, f"saved-items-{j:02d}.npy")
            write_sorted_band(runs, j, kp, ip, n)
            keys.append(np.load(kp, mmap_mode="r"))
            items.append(np.load(ip, mmap_mode="r"))
    finally:
        runs.remove()
    return SortedBands(keys, items)


def _npy_file(path: str, dtype, count: int):
    f = open(path, "wb")
    header = {
        "descr": np.lib.format.dtype_to_descr(np.dtype(dtype)),
        "fortran_order": False,
        "shape": (count,),
    }
    np.lib.format.write_array_header_1_0(f, header)
    return f


def write_sorted_band(runs: BandRuns, band: int, key_path: str, item_path: str, count: int):
    """Band ``band`` of ``runs`` sorted by key into a ``.npy`` of keys and one of items
    (ordinary writes: a full disk fails with ENOSPC, not with a signal from a map)."""
    with (
        _npy_file(key_path, np.uint64, count) as kf,
        _npy_file(item_path, runs.dtype["item"], count) as itf,
    ):
        at = 0
        for rows in runs.sorted_band(band):
            kf.write(np.ascontiguousarray(rows["key"]).data)
            itf.write(np.ascontiguousarray(rows["item"]).data)
            at += len(rows)
        if at != count:
            raise ValueError(f"band {band} has {at} rows, not {count}")

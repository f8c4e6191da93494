"""What a run takes from the machine: its cores, its peak memory, and how glibc's heap
gives freed memory back between stages."""

from __future__ import annotations

import ctypes
import os
import resource
from collections.abc import Iterator
from contextlib import contextmanager

__all__ = [
    "batch_heap",
    "give_back_freed_memory",
    "map_apart_from",
    "peak_rss_mb",
    "usable_cores",
]


_libc = None


def _glibc():
    """glibc, for its malloc's settings; None elsewhere."""
    global _libc
    if _libc is None:
        try:
            libc = ctypes.CDLL(None)
            _libc = libc if hasattr(libc, "malloc_trim") and hasattr(libc, "mallopt") else False
        except OSError:
            _libc = False
    return _libc or None


def give_back_freed_memory() -> None:
    """Hand the pages of freed blocks in glibc's heap back to the system.

    Arrays of a stage that are small enough to come from the heap stay in it when
    freed, and the next stage's arrays need not fit in their holes: returned at
    the end of each stage, they count once rather than once per stage. A few
    milliseconds; nothing where the C library is not glibc.
    """
    libc = _glibc()
    if libc is not None:
        libc.malloc_trim(0)


_M_MMAP_THRESHOLD = -3
_mapped_from: int | None = None  # the threshold the command fixed, if it did


def map_apart_from(nbytes: int) -> bool:
    """Have glibc map every block of ``nbytes`` or more apart from its heap, so that
    freeing it gives its memory back at once (the command's setting; see
    :func:`batch_heap`). False where the C library is not glibc."""
    global _mapped_from
    libc = _glibc()
    if libc is None or not libc.mallopt(_M_MMAP_THRESHOLD, nbytes):
        return False
    _mapped_from = nbytes
    return True


# Blocks the read loop serves from the heap: a batch's text, sketches and parse
# buffers are a few MiB each.
BATCH_HEAP_BYTES = 32 << 20


@contextmanager
def batch_heap() -> Iterator[None]:
    """Serve the read loop's per-batch buffers from the heap, where they are reused.

    Mapped apart, every batch's buffers were mapped and unmapped again, and the
    kernel zeroed their pages each time: a million-document run was a fifth
    slower. The small arrays kept per batch pin the heap between them, so its
    free pages go back every few batches (the caller's :func:`give_back_freed_memory`)
    and at the end of the stage (:class:`StageTimer`). Does nothing unless the
    command fixed the threshold.
    """
    if _mapped_from is None:
        yield
        return
    libc = _glibc()
    libc.mallopt(_M_MMAP_THRESHOLD, BATCH_HEAP_BYTES)
    try:
        yield
    finally:
        libc.mallopt(_M_MMAP_THRESHOLD, _mapped_from)


def usable_cores() -> int:
    """The cores this process may run on: those of its affinity mask (taskset, a
    container's cpuset), which can be fewer than the machine's."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):  # (no affinity on this platform)
        return os.cpu_count() or 1


def peak_rss_mb() -> float:
    """The peak resident memory of this process, in MB."""
    return round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)

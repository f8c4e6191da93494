"""Ownership of the directories a run writes: the output lock and the marks of live runs.

A run holds an exclusive ``flock`` on ``.velmora-dedup.lock`` in its output
directory for as long as it may write there, so a second run into the same
directory refuses instead of mixing its outputs with the first one's.

Every temporary directory a run creates (its work directory, the staging
directory of its outputs, that of a saved index) holds ``.velmora-dedup.pid``:
the run's pid, under a ``flock`` the run keeps while it lives. A run killed
with SIGKILL, or a machine that lost power, cannot remove its directories;
the next run does, through :func:`remove_stale`, and only where the lock is
free and the recorded process is gone, so a live run's files are never
touched (not even one in another pid namespace sharing the file system: its
lock is still held).
"""

from __future__ import annotations

import errno
import fcntl
import os
import shutil
from contextlib import suppress

from velmora_dedup.errors import DirectoryBusyError

__all__ = ["LOCK_NAME", "PID_NAME", "OutputLock", "RunMark", "remove_stale"]

LOCK_NAME = ".velmora-dedup.lock"
PID_NAME = ".velmora-dedup.pid"


def _read_pid(path: str) -> int | None:
    try:
        with open(path, "rb") as f:
            text = f.read(32).decode("ascii", "replace").strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def _write_pid(fd: int) -> None:
    os.ftruncate(fd, 0)
    os.pwrite(fd, f"{os.getpid()}\n".encode("ascii"), 0)


class OutputLock:
    """The exclusive lock of an output directory, taken at once or refused.

    The lock file is removed on release. A run that opened it just before
    could then hold a lock on a removed file while a third run locks a new
    one; taking the lock therefore checks that the locked file is still the
    one the name points to, and retries otherwise.
    """

    def __init__(self, directory: str):
        self.path = os.path.join(directory, LOCK_NAME)
        self._fd: int | None = None
        for _ in range(100):
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as error:
                os.close(fd)
                if error.errno not in (errno.EAGAIN, errno.EACCES):
                    raise
                holder = _read_pid(self.path)
                by = f" (pid {holder})" if holder else ""
                raise DirectoryBusyError(
                    f"output directory {directory} is in use by another velmora-dedup run{by}; "
                    "wait for it to finish or choose another --output-dir"
                ) from None
            try:
                same = os.fstat(fd).st_ino == os.stat(self.path).st_ino
            except FileNotFoundError:
                same = False
            if same:
                _write_pid(fd)
                self._fd = fd
                return
            os.close(fd)  # released and removed by its holder meanwhile: lock the new one
        raise DirectoryBusyError(f"output directory {directory}: its lock keeps changing hands")

    def release(self) -> None:
        if self._fd is None:
            return
        # Removed while still held, so no other run can lock this file after we let go.
        with suppress(FileNotFoundError):
            os.unlink(self.path)
        os.close(self._fd)
        self._fd = None


class RunMark:
    """Marks a directory as this live run's: its pid, under a lock held until :meth:`release`."""

    def __init__(self, directory: str):
        self.path = os.path.join(directory, PID_NAME)
        self._fd: int | None = os.open(
            self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_EXCL, 0o644
        )
        fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        _write_pid(self._fd)

    def release(self, remove: bool = False) -> None:
        """Let go of the directory; ``remove`` drops the mark, so no later run cleans it up."""
        if self._fd is None:
            return
        if remove:
            with suppress(FileNotFoundError):
                os.unlink(self.path)
        os.close(self._fd)
        self._fd = None


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's process
    return True


def _stale(directory: str, unmarked: bool) -> bool:
    mark = os.path.join(directory, PID_NAME)
    try:
        fd = os.open(mark, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return unmarked
    except OSError:
        return False
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            return False  # its run still holds it
        pid = _read_pid(mark)
        return pid is not None and pid != os.getpid() and not _alive(pid)
    finally:
        os.close(fd)


def remove_stale(parent: str, prefix: str, unmarked: bool = False) -> list[str]:
    """Remove the directories named ``prefix*`` in ``parent`` that dead runs left behind.

    A directory is stale when its mark's lock is free and the process it names
    is gone. ``unmarked`` also removes directories without a mark: only safe
    where the caller's lock rules out any other live run (its output directory).
    Returns the directories removed; a directory that cannot be read is left.
    """
    removed = []
    try:
        entries = list(os.scandir(parent))
    except OSError:
        return removed
    for entry in entries:
        if not entry.name.startswith(prefix):
            continue
        try:
            if not entry.is_dir(follow_symlinks=False):
                continue
        except OSError:
            continue
        if _stale(entry.path, unmarked):
            shutil.rmtree(entry.path, ignore_errors=True)
            removed.append(entry.path)
    return removed

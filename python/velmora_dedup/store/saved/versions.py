"""The versions of a local saved index kept and removed under locks.

A run reading a version holds a shared lock on its sketch file; a version no
manifest names is removed only under the exclusive one, and only by a run that
holds the index's own lock, so nothing a live save or a live reader uses is
touched. Directories and files are flushed before a manifest names them.
"""

from __future__ import annotations

import errno
import fcntl
import os
import shutil
import time
from collections.abc import Iterable
from contextlib import suppress

from velmora_dedup.errors import DirectoryBusyError, SavedIndexError
from velmora_dedup.io.locks import PID_NAME, OutputLock, remove_stale
from velmora_dedup.store.saved.manifest import (
    BANDS_DIR,
    IDS,
    MANIFEST,
    POINTER_PREFIX,
    SKETCHES,
    STAGING_PREFIX,
    VERSIONS_DIR,
    data_of,
    is_version,
    ours,
    read_manifest,
    save_step,
)

# Tries, 50 ms apart, at the lock of a local index a reader may hold for a moment.
LOCK_ATTEMPTS = 20


def remove_legacy_leftovers(parent: str) -> None:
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


def index_lock(path: str) -> OutputLock:
    """The lock of the local index ``path`` for a save. A run reading the index takes it
    for the moment it removes leftovers (:func:`tidy_local`), so a save waits a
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


def fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def fsync_tree(root: str) -> None:
    """Every file and directory below ``root`` flushed to disk: the manifest that
    names them must never reach the disk before they do."""
    for directory, _, files in os.walk(root):
        for name in files:
            fd = os.open(os.path.join(directory, name), os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        fsync_dir(directory)


def hold(directory: str) -> int | None:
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
    first, and a reader's shared one (:func:`hold`) refuses it."""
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
        save_step("removing a version")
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


def collect_local(path: str) -> None:
    """Remove what earlier saves of the local index ``path`` left: versions its
    manifest does not name, the files of the layout before versions once it names
    one, and pointers never put in place. The caller holds the index's lock, so no
    live save owns any of it. A manifest that cannot be read leaves everything."""
    try:
        manifest = read_manifest(path)
    except SavedIndexError as error:
        if not str(error).endswith(f"{MANIFEST} is missing"):
            return
        manifest = None
    if manifest is not None and not ours(manifest):
        return
    try:
        current = data_of(path, manifest) if manifest is not None else None
    except SavedIndexError:
        return
    versions = os.path.join(path, VERSIONS_DIR)
    with suppress(OSError):
        for name in os.listdir(versions):
            if is_version(name) and f"{VERSIONS_DIR}/{name}" != current:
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


def tidy_local(path: str) -> None:
    """:func:`collect_local` by a run that reads the index, when no save holds it
    (and the directory can be written at all)."""
    try:
        lock = OutputLock(path)
    except (DirectoryBusyError, OSError):
        return
    try:
        collect_local(path)
    finally:
        lock.release()

"""Inputs, outputs and saved indexes at URLs (``s3://``, ``gs://``, ``hf://``, ``memory://``, ...).

Every path argument that starts with ``scheme://`` goes through fsspec and the
file system it names; any other path stays on the local code, which never
imports fsspec, so a local run costs exactly what it did. The file systems are
optional installs: a URL whose file system is missing is refused in one line
naming the package to install.

Reading streams as the local readers do (JSON Lines in blocks, gzip
decompressed as it comes, Parquet by row groups through pyarrow); writing is
staged on the local disk and uploaded when the run commits (see
:class:`RemoteStaging`). Credentials and endpoints come from each file
system's usual sources (environment variables such as ``AWS_PROFILE`` or
``AWS_ENDPOINT_URL``, fsspec's configuration files); see docs/remote.md.
"""

from __future__ import annotations

import glob
import io
import os
import re
import shutil
import socket
import tempfile
import uuid
from collections.abc import Iterator
from contextlib import suppress
from typing import IO, Any

from pyarrow.fs import FSSpecHandler, PyFileSystem

from velmora_dedup.errors import DirectoryBusyError, RemoteStorageError
from velmora_dedup.io.compression import wrap_reader
from velmora_dedup.io.locks import LOCK_NAME, PID_NAME, RunMark, remove_stale
from velmora_dedup.io.tables import SUMMARY

__all__ = [
    "RemoteStaging",
    "download",
    "expand_url",
    "filesystem",
    "is_url",
    "local_path",
    "open_binary",
    "snapshot",
]

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")

# The package that gives fsspec each protocol, for the refusal when it is missing.
PACKAGES = {
    "s3": "s3fs",
    "s3a": "s3fs",
    "gs": "gcsfs",
    "gcs": "gcsfs",
    "hf": "huggingface_hub",
    "abfs": "adlfs",
    "az": "adlfs",
}

# Local files a run stages its remote outputs in before uploading them.
UPLOAD_PREFIX = ".velmora-dedup-upload-"
# Bytes read at a time from a remote file: fewer round trips than fsspec's default.
_BLOCK = 8 << 20


def is_url(path: Any) -> bool:
    """Whether ``path`` names a file system by URL (``s3://...``) rather than a local path."""
    return isinstance(path, str) and _URL.match(path) is not None


def local_path(path: str) -> str:
    """A ``file://`` URL as the local path it names; any other path unchanged.

    Outputs and saved indexes at ``file://`` URLs are written as local paths
    are, with the local lock and renames, which are stronger than what a
    generic file system offers.
    """
    return path[len("file://") :] if path.lower().startswith("file://") else path


def filesystem(url: str):
    """``(fsspec file system, path within it)`` of ``url``; refused when it has no file system here."""
    scheme = url.split("://", 1)[0].lower()
    package = PACKAGES.get(scheme)
    try:
        from fsspec.core import url_to_fs
    except ImportError:
        extra = {"s3fs": "s3", "gcsfs": "gcs", "huggingface_hub": "hf"}.get(package or "", "remote")
        raise RemoteStorageError(
            f"{url}: URLs are read through fsspec, which is not installed "
            f"(pip install 'Velmora[{extra}]')"
        ) from None
    try:
        return url_to_fs(url)
    except (ImportError, ValueError) as error:
        # fsspec says ImportError for a known protocol whose package is missing,
        # ValueError for a protocol it does not know at all.
        if package is not None:
            hint = f"pip install {package}"
        else:
            hint = f"{error}; install the fsspec implementation of {scheme}://"
        raise RemoteStorageError(f"{url}: no file system for {scheme}:// ({hint})") from None


# ---- reading ----------------------------------------------------------------------


def _walk_order(path: str) -> tuple:
    # A directory's files come before its subdirectories, each in name order, as
    # the local walk reads them: the reading order decides which copy is first seen,
    # so the same files give the same answer wherever they are stored.
    parts = path.split("/")
    return (*((1, p) for p in parts[:-1]), (0, parts[-1]))


def expand_url(arg: str) -> Iterator[tuple[str | None, str | None, str]]:
    """The files an input URL names, in reading order, as ``(url, directory root or None, "")``.

    A glob is expanded and sorted, a directory (a prefix, in object stores) listed
    recursively. What names nothing comes as ``(None, problem kind, reason)``, for
    the caller to warn about.
    """
    fs, path = filesystem(arg)
    fs.invalidate_cache()  # a listing cached by an earlier run in this process may be stale
    try:
        if glob.has_magic(path) and not fs.exists(path):
            matches = sorted(fs.glob(path))
            if not matches:
                yield None, "missing path", "no file matches this pattern"
            for match in matches:
                yield from _expand_one(fs, match, fs.unstrip_protocol(match))
        else:
            yield from _expand_one(fs, path, arg)
    except OSError as error:
        yield None, "unreadable file", error.strerror or str(error) or type(error).__name__


def _expand_one(fs, path: str, url: str) -> Iterator[tuple[str | None, str | None, str]]:
    if fs.isdir(path):
        root = path.rstrip("/")
        files = fs.find(root)
        files.sort(key=lambda f: _walk_order(f[len(root) :].lstrip("/")))
        top = fs.unstrip_protocol(root)
        for file in files:
            yield fs.unstrip_protocol(file), top, ""
    elif fs.exists(path):
        yield url, None, ""
    else:
        yield None, "missing path", "no such file or directory"


def open_binary(url: str, kind: str | None = None) -> IO[bytes]:
    """``url`` opened for reading bytes, decompressed as it is read when ``kind`` names
    a compression (as :func:`~.compression.compression_of` gives): a file object, as
    ``open`` gives (closing it closes the remote file).

    Buffered, so that reading a line at a time (with a bound) costs what it does
    on a local file rather than a request per few bytes.
    """
    fs, path = filesystem(url)
    raw = fs.open(path, "rb", block_size=_BLOCK)
    try:
        return wrap_reader(io.BufferedReader(raw, buffer_size=1 << 20), kind, url)
    except BaseException:
        raw.close()
        raise


def arrow_file(url: str):
    """``(pyarrow file system, path)`` for reading ``url`` with pyarrow (Parquet)."""
    fs, path = filesystem(url)
    return PyFileSystem(FSSpecHandler(fs)), path


def download(url: str, target: str) -> None:
    """Copy the file at ``url`` to the local path ``target``."""
    fs, path = filesystem(url)
    fs.get_file(path, target)


def snapshot(url: str) -> tuple[int, str]:
    """What identifies a remote file's content cheaply: its size and the store's version
    of it (ETag, generation or modification time, whichever the store gives)."""
    fs, path = filesystem(url)
    fs.invalidate_cache(path)
    info = fs.info(path)
    for key in (
        "ETag",
        "etag",
        "generation",
        "md5Hash",
        "LastModified",
        "mtime",
        "updated",
        "created",
    ):
        if info.get(key) is not None:
            return int(info.get("size") or 0), f"{key}={info[key]}"
    return int(info.get("size") or 0), ""


# ---- writing ----------------------------------------------------------------------


def _join(root: str, *names: str) -> str:
    return "/".join([root.rstrip("/"), *names])


class RemoteLock:
    """The lock of a remote output directory: an object holding a token unique to this run.

    Object stores have no create-if-absent that every store and fsspec offer, so
    the lock is taken by checking that no lock object exists, writing one with
    this run's token and reading it back. Two runs starting within the same
    moment can both pass (see docs/remote.md); a run that finds a lock refuses.
    A lock left by a killed run on this machine (its process gone) is taken over;
    one left from another machine must be removed by hand, as the refusal says.
    """

    def __init__(self, fs, root: str, shown: str, what: str = "output directory"):
        self._fs = fs
        self.path = _join(root, LOCK_NAME)
        host = socket.gethostname()
        token = f"{host} {os.getpid()} {uuid.uuid4().hex}\n".encode()
        fs.invalidate_cache()
        if fs.exists(self.path):
            holder = self._read()
            if not _dead_here(holder, host):
                who = holder.decode("utf-8", "replace").split()
                by = f" (host {who[0]}, pid {who[1]})" if len(who) >= 2 else ""
                raise DirectoryBusyError(
                    f"{what} {shown} is in use by another velmora-dedup run{by}; "
                    f"wait for it to finish, or remove {_join(shown, LOCK_NAME)} if it is gone"
                )
        fs.pipe_file(self.path, token)
        fs.invalidate_cache()
        if self._read() != token:
            raise DirectoryBusyError(
                f"{what} {shown} was locked by another velmora-dedup run "
                "starting at the same time; wait for it to finish"
            )
        self._token: bytes | None = token

    def _read(self) -> bytes:
        try:
            with self._fs.open(self.path, "rb") as f:
                return f.read(256)
        except FileNotFoundError:
            return b""

    def release(self) -> None:
        if self._token is None:
            return
        with suppress(OSError):
            self._fs.invalidate_cache()
            if self._read() == self._token:  # never another run's lock
                self._fs.rm_file(self.path)
        self._token = None


def held_by_live_run(fs, root: str) -> bool:
    """Whether the directory ``root`` holds a :class:`RemoteLock` that may belong to a
    live run (any lock but one left by a process of this machine that is gone)."""
    try:
        with fs.open(_join(root, LOCK_NAME), "rb") as f:
            holder = f.read(256)
    except FileNotFoundError:
        return False
    return not _dead_here(holder, socket.gethostname())


def remove_dead_lock(fs, root: str) -> None:
    """Delete the :class:`RemoteLock` of ``root`` when a process of this machine that
    is gone left it (read again just before, so that a run taking it over meanwhile
    keeps it, but for the moment between that read and the delete)."""
    path = _join(root, LOCK_NAME)
    for _ in range(2):
        try:
            with fs.open(path, "rb") as f:
                holder = f.read(256)
        except FileNotFoundError:
            return
        if not _dead_here(holder, socket.gethostname()):
            return
    with suppress(FileNotFoundError):
        fs.rm_file(path)


def _dead_here(holder: bytes, host: str) -> bool:
    """Whether a lock's token names a process of this machine that is gone."""
    parts = holder.decode("utf-8", "replace").split()
    if len(parts) < 2 or parts[0] != host or not parts[1].isdigit():
        return False
    pid = int(parts[1])
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    return False


class RemoteStaging:
    """:class:`~.writers.Staging` for an output directory at a URL.

    The run writes its outputs to a local staging directory (``dir``) as it
    would for a local output directory. :meth:`commit` uploads them under a
    temporary prefix inside the output URL, and only once every upload has
    succeeded removes the previous run's outputs (``summary.json`` first) and
    moves the new ones into place (``summary.json`` last). An object store has
    no rename: a move is a copy and a delete per object, so the store is never
    in one step from old to new, but a ``summary.json`` present always describes
    the files beside it, as locally.
    """

    def __init__(self, output_url: str, output_names: tuple[str, ...], partial_prefix: str):
        self.output_dir = output_url
        self._names = output_names
        self._fs, self._root = filesystem(output_url)
        self._root = self._root.rstrip("/")
        self._partial_prefix = partial_prefix
        self._lock: RemoteLock | None = RemoteLock(self._fs, self._root, output_url)
        try:
            # Under the lock, uploads left by killed runs are nobody's.
            for entry in self._ls(self._root):
                if entry.rsplit("/", 1)[-1].startswith(partial_prefix):
                    self._fs.rm(entry, recursive=True)
            temp = tempfile.gettempdir()
            remove_stale(temp, UPLOAD_PREFIX)
            self.dir = tempfile.mkdtemp(prefix=UPLOAD_PREFIX, dir=temp)
            self._mark = RunMark(self.dir)
        except BaseException:
            self._lock.release()
            raise

    def _ls(self, path: str) -> list[str]:
        try:
            return [e.rstrip("/") for e in self._fs.ls(path, detail=False)]
        except FileNotFoundError:
            return []

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def commit(self) -> None:
        if self._lock is None:
            raise RuntimeError("staging already committed or discarded")
        names = set(os.listdir(self.dir)) - {PID_NAME}
        unknown = names - set(self._names)
        if unknown:
            raise ValueError(f"not an output of this tool: {sorted(unknown)}")
        fs = self._fs
        partial = _join(self._root, self._partial_prefix + uuid.uuid4().hex)
        moves: list[tuple[str, str]] = []  # (uploaded, final), summary.json last
        try:
            for name in sorted(names, key=lambda n: n == SUMMARY):
                for local, rel in _files(self.path(name), name):
                    fs.put_file(local, _join(partial, rel))
                    moves.append((_join(partial, rel), _join(self._root, rel)))
        except BaseException:
            # The previous outputs are untouched; what was uploaded goes (or, if even
            # that fails, the next run into this directory removes it).
            with suppress(Exception):
                fs.rm(partial, recursive=True)
            raise
        # Every file is up: only now does the previous run's output leave, its
        # summary first, so it never vouches for a half-replaced set.
        fs.invalidate_cache()
        for name in sorted(self._names, key=lambda n: n != SUMMARY):
            target = _join(self._root, name)
            if fs.exists(target):
                fs.rm(target, recursive=True)
        for uploaded, final in moves:
            fs.mv(uploaded, final)
        fs.invalidate_cache()
        with suppress(FileNotFoundError):
            fs.rm(partial, recursive=True)
        self.discard()

    def discard(self) -> None:
        if self._lock is None:
            return
        self._mark.release()
        shutil.rmtree(self.dir, ignore_errors=True)
        self._lock.release()
        self._lock = None


def _files(local: str, rel: str) -> Iterator[tuple[str, str]]:
    """``(local file, path relative to the output directory)`` of a staged output, sorted."""
    if not os.path.isdir(local):
        yield local, rel
        return
    for directory, subdirs, files in os.walk(local):
        subdirs.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            yield path, "/".join([rel, *os.path.relpath(path, local).split(os.sep)])

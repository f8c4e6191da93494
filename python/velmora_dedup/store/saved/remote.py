"""A saved index at a URL: checked, saved, loaded and tidied through fsspec.

An object store has no rename of a directory and no lock of a file: the files
of a save are written locally, uploaded under a new version, and the manifest
naming it is put last, in one PUT; a load downloads the version its manifest
names and checks it locally.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import uuid
from collections.abc import Iterable
from contextlib import suppress

import numpy as np
import pyarrow as pa

from velmora_dedup.errors import DirectoryBusyError, RemoteStorageError, SavedIndexError
from velmora_dedup.io.locks import RunMark, remove_stale
from velmora_dedup.io.remote import RemoteLock, filesystem, held_by_live_run, remove_dead_lock
from velmora_dedup.store.saved.files import SavedIndex, band_bytes, open_files, write_files
from velmora_dedup.store.saved.manifest import (
    BANDS_DIR,
    IDS,
    LOAD_ATTEMPTS,
    MANIFEST,
    SKETCHES,
    STAGING_PREFIX,
    VERSIONS_DIR,
    data_of,
    is_version,
    manifest_digest,
    only_leftovers,
    ours,
    parse_manifest,
    read_manifest,
    save_step,
    signed,
)

# Where a saved index at a URL is downloaded to be checked and memory-mapped.
DOWNLOAD_PREFIX = ".velmora-index-download-"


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


def check_remote_target(url: str) -> None:
    """:func:`check_save_target` for a URL: absent, empty, or one of our indexes."""
    fs, path = _remote(url)
    if not fs.exists(path):
        return
    if not fs.isdir(path):
        raise SavedIndexError(f"{url} exists and is not a saved index; not replacing it")
    names = _names(fs, path)
    versions = _names(fs, f"{path}/{VERSIONS_DIR}") if VERSIONS_DIR in names else []
    if only_leftovers(names, versions):
        return
    try:
        manifest = read_manifest(path, fs)
    except SavedIndexError:
        manifest = None
    if not ours(manifest):
        raise SavedIndexError(f"{url} exists and is not a saved index; not replacing it")


def save_remote(
    url: str,
    parameters: dict,
    sketch_chunks: Iterable[np.ndarray],
    id_chunks: Iterable[pa.Array],
    count: int,
    id_bytes: int,
) -> None:
    """:func:`save_index` to a URL: written locally first, then uploaded."""
    check_remote_target(url)
    temp = tempfile.gettempdir()
    needed = (
        128
        + count * int(parameters["size"]) * 8
        + int(id_bytes)
        + 4096
        + band_bytes(parameters, count)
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
            manifest = write_files(staging, parameters, sketch_chunks, id_chunks, count)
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
            save_step(f"uploaded {name}")
        body = json.dumps(signed(manifest, version), indent=2).encode()
    except BaseException:
        with suppress(Exception):
            fs.rm(data, recursive=True)
        raise
    # (a PUT that fails may still have been applied: the version is left for the next
    # save to remove if the manifest does not name it)
    fs.pipe_file(f"{path}/{MANIFEST}", body)
    save_step("switched")
    _collect_remote(fs, path, saving=True)


def _remote_manifest(fs, path: str) -> object:
    """The parsed manifest at ``path``; None when there is none."""
    try:
        return read_manifest(path, fs)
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
        if manifest is not None and not ours(manifest):
            return
        current = data_of(path, manifest) if manifest is not None else None
        for name in partials:
            fs.rm(f"{path}/{name}", recursive=True)
        for name in versions:
            if is_version(name) and f"{VERSIONS_DIR}/{name}" != current:
                save_step("removing a version")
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
            manifest = read_manifest(partial, fs)
            if not (ours(manifest) and "data" not in manifest):
                continue
            if manifest.get("manifest_sha256") != manifest_digest(manifest):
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


def load_remote(url: str, expected: dict | None, verify: bool) -> SavedIndex:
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
        raw = read_manifest(path, fs)
        parsed = parse_manifest(url, raw, expected, verify)
        source = path if parsed.data is None else f"{path}/{parsed.data}"
        local = tempfile.mkdtemp(prefix=DOWNLOAD_PREFIX, dir=temp)
        mark = RunMark(local)
        try:
            for name in parsed.entries:
                os.makedirs(os.path.dirname(os.path.join(local, name)), exist_ok=True)
                with suppress(FileNotFoundError):  # said by the check, unless replaced
                    fs.get_file(f"{source}/{name}", os.path.join(local, name))
            try:
                index = open_files(url, local, parsed, False, verify)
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
        return read_manifest(path, fs) != raw
    except SavedIndexError:
        return True

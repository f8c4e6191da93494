"""Saving an index: the destination checked, the files of a new version written and
flushed, then the manifest naming them put in place in one rename."""

from __future__ import annotations

import errno
import json
import os
import shutil
import uuid
from collections.abc import Iterable
from contextlib import suppress

import numpy as np
import pyarrow as pa

from velmora_dedup.errors import SavedIndexError
from velmora_dedup.io.remote import is_url, local_path
from velmora_dedup.store.saved.files import band_bytes, write_files
from velmora_dedup.store.saved.manifest import (
    MANIFEST,
    POINTER_PREFIX,
    VERSIONS_DIR,
    only_leftovers,
    ours,
    read_manifest,
    save_step,
    signed,
)
from velmora_dedup.store.saved.remote import check_remote_target, save_remote
from velmora_dedup.store.saved.versions import (
    collect_local,
    fsync_dir,
    fsync_tree,
    index_lock,
    remove_legacy_leftovers,
)


def check_save_target(path: str) -> None:
    """Refuse a ``save_index`` destination that holds anything but a saved index of ours.

    Replacing an index deletes its files: only an absent or empty directory, one
    holding only what killed saves leave behind, or one whose manifest carries our
    magic and a format version, may be saved to. A file merely named ``index.json``
    is not enough.
    """
    path = local_path(path)
    if is_url(path):
        check_remote_target(path)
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
    if only_leftovers(names, versions):
        return
    try:
        manifest = read_manifest(path)
    except SavedIndexError:
        manifest = None
    if not ours(manifest):
        raise SavedIndexError(f"{path} exists and is not a saved index; not replacing it")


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
    leaves either the earlier index or the new one, whole (see the package's
    documentation). ``id_bytes`` (the ids' total length, if known) joins the
    sketches in the free-space check made before anything is written.

    At a URL the files are written in a local temporary directory, uploaded under
    a new version and the manifest put last, in one PUT (see :mod:`.remote`).
    """
    path = local_path(path)
    if is_url(path):
        save_remote(path, parameters, sketch_chunks, id_chunks, count, id_bytes)
        return
    path = os.path.abspath(path)
    check_save_target(path)
    size = int(parameters["size"])
    parent = os.path.dirname(path)
    os.makedirs(parent, exist_ok=True)
    needed = 128 + count * size * 8 + int(id_bytes) + 4096 + band_bytes(parameters, count)
    usage = shutil.disk_usage(parent)
    if usage.free < needed:
        raise SavedIndexError(
            f"not enough space to save the index in {parent}: {needed} bytes needed, "
            f"{usage.free} free; nothing was saved"
        )
    created = not os.path.lexists(path)
    os.makedirs(path, exist_ok=True)
    remove_legacy_leftovers(parent)
    lock = index_lock(path)
    switched = False
    try:
        collect_local(path)  # what killed saves left, before the new files take space
        version = uuid.uuid4().hex
        data = os.path.join(path, VERSIONS_DIR, version)
        pointer = os.path.join(path, POINTER_PREFIX + version)
        try:
            os.makedirs(data)
            manifest = signed(
                write_files(data, parameters, sketch_chunks, id_chunks, count), version
            )
            fsync_tree(data)
            fsync_dir(os.path.join(path, VERSIONS_DIR))
            with open(pointer, "w") as f:
                json.dump(manifest, f, indent=2)
                f.flush()
                os.fsync(f.fileno())
            save_step("pointer written")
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
        fsync_dir(path)
        save_step("switched")
        collect_local(path)
    except BaseException:
        if created and not switched:  # nothing saved: no empty index directory left either
            shutil.rmtree(path, ignore_errors=True)
        raise
    finally:
        lock.release()

"""Loading an index: its manifest checked, the version it names held and checked."""

from __future__ import annotations

import os
import time

from velmora_dedup.errors import SavedIndexError
from velmora_dedup.io.remote import is_url, local_path
from velmora_dedup.store.saved.files import SavedIndex, open_files
from velmora_dedup.store.saved.manifest import LOAD_ATTEMPTS, parse_manifest, read_manifest
from velmora_dedup.store.saved.remote import load_remote
from velmora_dedup.store.saved.versions import hold, remove_legacy_leftovers, tidy_local


def load_index(
    path: str, expected: dict | None = None, verify: bool = True, lazy: bool = False
) -> SavedIndex:
    """Open and check a saved index.

    ``expected`` holds the run's values of the parameters in ``MATCHING``; a
    saved index made with other values is refused, as is any missing,
    truncated or altered file and any other format version. A saved index at a
    URL is downloaded first (:func:`load_remote`). Locally, the version read is
    held (:func:`hold`) while the returned index lives, so no later save removes
    it under the run.
    """
    path = local_path(path)
    if is_url(path):
        return load_remote(path, expected, verify)
    if not os.path.isdir(path):
        raise SavedIndexError(f"saved index {path}: no such directory")
    remove_legacy_leftovers(os.path.dirname(os.path.abspath(path)))
    for attempt in range(LOAD_ATTEMPTS):
        raw = read_manifest(path)
        parsed = parse_manifest(path, raw, expected, verify)
        data = path if parsed.data is None else os.path.join(path, parsed.data)
        fd = hold(data)
        try:
            index = open_files(path, data, parsed, lazy, verify, fd)
        except SavedIndexError:
            if fd is not None:
                os.close(fd)
            if attempt + 1 < LOAD_ATTEMPTS and _local_changed(path, raw):
                time.sleep(0.001 * attempt)
                continue
            raise
        break
    tidy_local(path)
    return index


def _local_changed(path: str, raw: object) -> bool:
    try:
        return read_manifest(path) != raw
    except SavedIndexError:
        return True

"""What a saved index's manifest says and how it is checked: the format version, the
names of the files in an index directory, the manifest's checksum, and the seam at
which the tests kill a save.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import signal
from collections.abc import Iterable
from dataclasses import dataclass

from velmora_dedup.errors import SavedIndexError
from velmora_dedup.io.locks import LOCK_NAME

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
# Ours are a few hundred bytes; a bound keeps a hostile one from filling memory.
MANIFEST_LIMIT = 1 << 20
# Staging directories of saves at URLs (and of local saves made before versions,
# whose leftovers are still removed).
STAGING_PREFIX = ".velmora-index-"
# Each save's files, under the index directory: versions/<32 hex digits>/.
VERSIONS_DIR = "versions"
_VERSION_NAME = re.compile(r"[0-9a-f]{32}")
# A local save's next manifest, written beside index.json and renamed over it.
POINTER_PREFIX = ".velmora-index-pointer-"
# Times a reader follows the manifest again when the version it named was removed
# under it by a later save (each time a newer save has completed).
LOAD_ATTEMPTS = 20
# Test seam: a save reaching the step this environment variable names (see
# save_step()) kills its own process there, as a crash or SIGKILL would at that
# instant. Never set outside the tests.
KILL_AT = "VELMORA_DEDUP_KILL_AT"
# The parameters a later run must share for the sketches to be comparable.
MATCHING = ("size", "seed", "shingle", "ngram")


def band_files(bands: int) -> list[str]:
    """The names of the band files of an index saved with ``bands`` bands."""
    return [f"{BANDS_DIR}/{kind}-{j:02d}.npy" for j in range(bands) for kind in ("keys", "items")]


def manifest_digest(manifest: dict) -> str:
    # The manifest's own checksum: a flipped bit in a parameter (a seed of 7
    # read as 6) would otherwise pass every file check and compare sketches
    # made with different seeds.
    body = {key: value for key, value in manifest.items() if key != "manifest_sha256"}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), allow_nan=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def sha256(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def read_manifest(path: str, fs=None) -> object:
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


def save_step(name: str) -> None:
    """A named step of a save. Test seam: when ``VELMORA_DEDUP_KILL_AT`` names it, the
    process kills itself here with SIGKILL, so that the tests can check what a crash
    at each instant of a save leaves for the next run."""
    if os.environ.get(KILL_AT) == name:
        os.kill(os.getpid(), signal.SIGKILL)


def is_version(name: str) -> bool:
    return _VERSION_NAME.fullmatch(name) is not None


def only_leftovers(names: Iterable[str], versions: Iterable[str]) -> bool:
    """Whether an index directory holding ``names`` (and, under ``versions/``, the
    names ``versions``) holds only what saves leave behind: a lock, staging, pointers
    never put in place, versions no manifest names. Such a directory may be saved
    over; a ``versions/`` holding anything of another name makes it someone else's."""
    for name in names:
        if name == VERSIONS_DIR:
            if not all(is_version(v) for v in versions):
                return False
        elif not (name == LOCK_NAME or name.startswith(STAGING_PREFIX)):
            return False
    return True


def ours(manifest: object) -> bool:
    return (
        isinstance(manifest, dict)
        and manifest.get("magic") == MAGIC
        and isinstance(manifest.get("format_version"), int)
    )


def signed(manifest: dict, version: str) -> dict:
    """The manifest of files saved under ``versions/<version>/``, with its checksum."""
    manifest = {**manifest, "data": f"{VERSIONS_DIR}/{version}"}
    manifest["manifest_sha256"] = manifest_digest(manifest)
    return manifest


def data_of(shown: str, manifest: dict) -> str | None:
    """Where the files a manifest describes are, relative to the index directory:
    ``versions/<id>``, or None for an index saved before versions (files beside it)."""
    if "data" not in manifest:
        return None
    data = manifest["data"]
    head, _, name = data.partition("/") if isinstance(data, str) else ("", "", "")
    if head != VERSIONS_DIR or not is_version(name):
        raise SavedIndexError(f"saved index {shown}: {MANIFEST} is incomplete or malformed")
    return data


@dataclass
class Parsed:
    """What a checked manifest says."""

    parameters: dict
    count: int
    size: int
    bands: int
    slots: int
    entries: dict  # file name: (bytes, sha256)
    data: str | None  # versions/<id>, or None: the files beside the manifest


def parse_manifest(shown: str, manifest: object, expected: dict | None, verify: bool) -> Parsed:
    """Check a saved index's manifest (named ``shown`` in refusals): ours, of this
    format version, well formed, intact, made with the parameters ``expected``."""
    path = shown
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
        intact = manifest.get("manifest_sha256") == manifest_digest(manifest)
    except (TypeError, ValueError):  # values JSON cannot write back, such as NaN
        intact = False
    if verify and not intact:
        raise SavedIndexError(
            f"saved index {path}: {MANIFEST} does not match its checksum (the file was altered)"
        )
    return Parsed(parameters, count, size, bands, slots, entries, data_of(path, manifest))

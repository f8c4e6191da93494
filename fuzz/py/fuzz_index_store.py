"""Fuzz harness of the saved-index loader (velmora_dedup.store.saved.load_index).

At start-up the tool itself (velmora-dedup --save-index) saves the index of a
tiny corpus. Every input then damages a copy of it in a few steps: a file cut
short, extended, bit-flipped, overwritten or removed; a value of the manifest
(index.json) replaced by another JSON value or removed; the manifest replaced
by arbitrary bytes; or the manifest's sizes and checksums recomputed after a
damage, so that the readers behind the checksum see damaged files too. It is
then loaded with the parameters of the run that made it (sometimes another
run's). The load must either raise SavedIndexError or:

- when the data files are the ones the tool wrote, give the same sketches and
  ids, with the compared parameters equal to the run's;
- when they were changed and signed again, give exactly what the files hold,
  in the shape the manifest states.

Never any other exception, never a crash.

    python fuzz/py/fuzz_index_store.py [libFuzzer options] [corpus dirs]

(`make fuzz` runs it on the sanitizer build with the checked-in seeds.)
"""

import atexit
import contextlib
import hashlib
import io
import json
import os
import shutil
import sys
import tempfile

import atheris
import numpy as np
import pyarrow.parquet as pq

with atheris.instrument_imports():
    from velmora_dedup.store import saved as index_store

from velmora_dedup import cli

SavedIndexError = index_store.SavedIndexError
MANIFEST, SKETCHES, IDS = index_store.MANIFEST, index_store.SKETCHES, index_store.IDS
DATA_FILES = (SKETCHES, IDS)
FILES = (MANIFEST, SKETCHES, IDS)

WORK = tempfile.mkdtemp(
    prefix="fuzz-index-store-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None
)
atexit.register(shutil.rmtree, WORK, True)

# Values a damaged manifest may hold where a number, string or object belongs.
HOSTILE = (
    None,
    True,
    False,
    0,
    -1,
    1,
    2**63,
    10**30,
    0.5,
    16.0,
    float("inf"),
    float("-inf"),
    float("nan"),
    "",
    "16",
    "x" * 40,
    [],
    [1, 2],
    {},
    {"bytes": 1},
)


def _where(name: str) -> str:
    """A file's path inside an index directory: the manifest at its top, the data
    files in the version directory the original manifest names (an edited manifest
    may name another, which the loader must refuse)."""
    return name if name == MANIFEST else os.path.join(DATA_DIR, name)


def _make_index():
    corpus = os.path.join(WORK, "corpus.jsonl")
    base = "the quick brown fox jumps over the lazy dog and runs far away into the woods"
    docs = [base, base + " again", base.replace("fox", "cat"), "something else entirely here"]
    docs += ["a completely different text about fuzzing saved indexes", "tiny", base]
    with open(corpus, "w") as f:
        for i, text in enumerate(docs):
            f.write(json.dumps({"id": f"doc-{i}", "text": text}) + "\n")
    saved = os.path.join(WORK, "saved")
    argv = [corpus, "--id-field", "id", "--num-perm", "16", "--seed", "7", "--ngram", "3"]
    argv += ["--save-index", saved, "--quiet"]
    with contextlib.redirect_stderr(io.StringIO()):
        assert cli.main(argv) == 0
    return saved


SAVED = _make_index()
with open(os.path.join(SAVED, MANIFEST), "rb") as _f:
    # the data files sit in the directory the manifest names (one version of the index)
    DATA_DIR = json.loads(_f.read())["data"]
ORIGINAL_FILES = {}
for _name in FILES:
    with open(os.path.join(SAVED, _where(_name)), "rb") as _f:
        ORIGINAL_FILES[_name] = _f.read()
ORIGINAL = index_store.load_index(SAVED)
ORIGINAL_SKETCHES = np.array(ORIGINAL.sketches)
ORIGINAL_IDS = ORIGINAL.ids.to_pylist()
EXPECTED = {k: ORIGINAL.parameters[k] for k in index_store.MATCHING}
OTHER_RUNS = ({**EXPECTED, "size": 32}, {**EXPECTED, "seed": 8}, {**EXPECTED, "shingle": "char"})
del ORIGINAL


def manifest_paths(node, prefix=()):
    """Every key path of a JSON tree, the containers' own included."""
    out = [prefix] if prefix else []
    if isinstance(node, dict):
        for k, v in node.items():
            out += manifest_paths(v, prefix + (k,))
    elif isinstance(node, list):
        for k, v in enumerate(node):
            out += manifest_paths(v, prefix + (k,))
    return out


def edit_manifest(fdp, files):
    try:
        manifest = json.loads(files[MANIFEST])
    except (ValueError, TypeError):
        return
    paths = manifest_paths(manifest)
    if not paths:
        return
    path = paths[fdp.ConsumeIntInRange(0, len(paths) - 1)]
    parent = manifest
    for k in path[:-1]:
        parent = parent[k]
    how = fdp.ConsumeIntInRange(0, 3)
    if how == 0 and isinstance(parent, dict):
        del parent[path[-1]]
    elif how == 1:
        parent[path[-1]] = HOSTILE[fdp.ConsumeIntInRange(0, len(HOSTILE) - 1)]
    elif how == 2:
        parent[path[-1]] = fdp.ConsumeIntInRange(-(2**64), 2**64)
    else:
        parent[path[-1]] = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 12))
    files[MANIFEST] = json.dumps(manifest).encode()


def sign_again(files):
    """The manifest's sizes and checksums made to match the data files as they are now."""
    try:
        manifest = json.loads(files[MANIFEST])
        for name in DATA_FILES:
            if files.get(name) is not None:
                manifest["files"][name] = {
                    "bytes": len(files[name]),
                    "sha256": hashlib.sha256(files[name]).hexdigest(),
                }
    except (ValueError, TypeError, KeyError, AttributeError):
        return
    files[MANIFEST] = json.dumps(manifest).encode()


def damage(fdp, files):
    name = FILES[fdp.ConsumeIntInRange(0, 2)]
    data = files[name]
    how = fdp.ConsumeIntInRange(0, 7)
    if how == 0:  # removed
        files[name] = None
    elif data is None:
        return
    elif how == 1:  # cut short
        files[name] = data[: fdp.ConsumeIntInRange(0, len(data))]
    elif how == 2 and data:  # bits flipped
        buf = bytearray(data)
        for _ in range(fdp.ConsumeIntInRange(1, 3)):
            buf[fdp.ConsumeIntInRange(0, len(buf) - 1)] ^= 1 << fdp.ConsumeIntInRange(0, 7)
        files[name] = bytes(buf)
    elif how == 3 and data:  # bytes overwritten, the headers' first bytes most often
        at = fdp.ConsumeIntInRange(0, min(len(data) - 1, 160 if fdp.ConsumeBool() else len(data)))
        patch = fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 16))
        files[name] = data[:at] + patch + data[at + len(patch) :]
    elif how == 4:  # extended
        files[name] = data + fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 32))
    elif how == 5:
        edit_manifest(fdp, files)
    elif how == 6:  # the manifest replaced by arbitrary bytes
        files[MANIFEST] = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 200))
    else:
        sign_again(files)


def write(files, where):
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(os.path.join(where, DATA_DIR))
    for name, data in files.items():
        if data is not None:
            with open(os.path.join(where, _where(name)), "wb") as f:
                f.write(data)


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    files = dict(ORIGINAL_FILES)
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        damage(fdp, files)
    if fdp.ConsumeIntInRange(0, 3) == 0:
        sign_again(files)
    where = os.path.join(WORK, "damaged")
    write(files, where)
    expected = EXPECTED
    if fdp.ConsumeIntInRange(0, 7) == 0:
        expected = OTHER_RUNS[fdp.ConsumeIntInRange(0, len(OTHER_RUNS) - 1)]

    try:
        loaded = index_store.load_index(where, expected)
        sketches = np.array(loaded.sketches)
        ids = loaded.ids.to_pylist()
    except SavedIndexError:
        return

    # The manifest carries no checksum of its own: only an edited one can
    # claim another run's parameters.
    if expected is not EXPECTED:
        assert files[MANIFEST] != ORIGINAL_FILES[MANIFEST], ("other parameters", expected)
    for name in index_store.MATCHING:
        assert loaded.parameters[name] == expected[name], (name, loaded.parameters)
    intact = all(files[name] == ORIGINAL_FILES[name] for name in DATA_FILES)
    if intact:
        assert np.array_equal(sketches, ORIGINAL_SKETCHES) and ids == ORIGINAL_IDS, (
            "a different answer from intact files",
            files[MANIFEST],
        )
    else:
        # Damaged files signed again: the load must be what the files hold.
        plain = np.load(os.path.join(where, _where(SKETCHES)), allow_pickle=False)
        assert sketches.dtype == np.uint64 and np.array_equal(sketches, plain)
        assert ids == pq.read_table(os.path.join(where, _where(IDS))).column("id").to_pylist()
        manifest = json.loads(files[MANIFEST])
        assert sketches.shape == (manifest["count"], manifest["parameters"]["size"])
        assert len(ids) == manifest["count"]


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

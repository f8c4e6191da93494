"""Saves killed at each of their steps, locally and on S3: the index found afterwards is
always the earlier one or the new one, whole, and the next run leaves nothing behind.

A save runs in a subprocess that kills itself with SIGKILL at the named step (the
test seam ``VELMORA_DEDUP_KILL_AT`` of the saved index); S3 is moto's server on
127.0.0.1, the fixture of the tests' conftest.
"""

from __future__ import annotations

import hashlib
import json
import os
import signal
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

from corpus_fixtures import INDEX_PARAMS as PARAMS
from velmora_dedup import cli
from velmora_dedup.io.locks import LOCK_NAME, RunMark
from velmora_dedup.store import saved as index_store
from velmora_dedup.store.saved import KILL_AT, load_index, save_index

# The save of a corpus whose sketches and ids are in files, as a run would make it.
SAVE = """
import json, sys
import numpy as np, pyarrow as pa
from velmora_dedup.store.saved import save_index
path, rows, ids, params = sys.argv[1:5]
rows = np.load(rows)
ids = pa.array(json.load(open(ids)))
save_index(path, json.loads(params), [rows[:3], rows[3:]], [ids.slice(0, 4), ids.slice(4)], len(ids))
"""


def _corpus(seed: int, n: int) -> tuple[np.ndarray, pa.Array]:
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, 2**64, size=(n, PARAMS["size"]), dtype=np.uint64)
    return rows, pa.array([f"corpus{seed}-doc{i}" for i in range(n)])


OLD, NEW, NEXT = _corpus(1, 10), _corpus(2, 7), _corpus(3, 5)


class Place:
    """Where the index is saved (a local directory or an S3 prefix) and what can be
    seen of it: every entry below it, and what saves left in the temporary directory."""

    def __init__(self, kind: str, tmp_path: Path, fs):
        self.kind, self.fs, self.tmp = kind, fs, tmp_path / "tmp"
        self.tmp.mkdir()
        self.path = str(tmp_path / "idx") if kind == "local" else f"s3://out/idx-{uuid.uuid4().hex}"
        self.env = {**os.environ, "TMPDIR": str(self.tmp)}
        if fs is not None:
            endpoint = fs.client_kwargs["endpoint_url"]
            conf = {"client_kwargs": {"endpoint_url": endpoint}, "anon": False}
            self.env["FSSPEC_S3"] = json.dumps(conf)

    def save(self, corpus, kill_at: str | None = None) -> int:
        rows, ids = corpus
        stem = self.tmp.parent / f"corpus-{uuid.uuid4().hex}"
        np.save(f"{stem}.npy", rows)
        Path(f"{stem}.json").write_text(json.dumps(ids.to_pylist()))
        env = dict(self.env)
        if kill_at is not None:
            env[KILL_AT] = kill_at
        argv = [self.path, f"{stem}.npy", f"{stem}.json", json.dumps(PARAMS)]
        done = subprocess.run(
            [sys.executable, "-c", SAVE, *argv], env=env, capture_output=True, check=False
        )
        assert done.returncode in (0, -signal.SIGKILL), done.stderr.decode()
        return done.returncode

    def entries(self) -> list[str]:
        """Every file below the index, relative to it, and the saves' temporary files."""
        if self.fs is None:
            root = Path(self.path)
            below = [str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()]
        else:
            self.fs.invalidate_cache()
            root = self.path[len("s3://") :]
            below = [p[len(root) + 1 :] for p in self.fs.find(root)]
        return sorted(below) + sorted(f"TMPDIR/{n}" for n in os.listdir(self.tmp))

    def load(self):
        return load_index(self.path, {k: PARAMS[k] for k in index_store.MATCHING})


def _is(index, corpus) -> bool:
    rows, ids = corpus
    return np.array_equal(np.asarray(index.sketches), rows) and index.ids.equals(ids)


def _one_version(entries: list[str]) -> None:
    """The layout of a saved index and nothing else: its manifest and one version."""
    versions = {e.split("/")[1] for e in entries if e.startswith("versions/")}
    assert len(versions) == 1, entries
    (version,) = versions
    names = sorted(e.split("/", 2)[2] for e in entries if e.startswith("versions/"))
    assert entries == ["index.json"] + [f"versions/{version}/{n}" for n in names], entries
    bands = [
        f"bands/{kind}-{j:02d}.npy" for j in range(PARAMS["bands"]) for kind in ("items", "keys")
    ]
    assert names == sorted([*bands, "ids.parquet", "sketches.npy"])


@pytest.fixture(params=["local", "s3"])
def place(request, tmp_path):
    fs = request.getfixturevalue("s3") if request.param == "s3" else None
    return Place(request.param, tmp_path, fs)


# (kind, step the save is killed at, the index found afterwards)
KILLS = [
    ("local", "sketches written", "old"),
    ("local", "pointer written", "old"),
    ("local", "switched", "new"),
    ("local", "removing a version", "new"),  # the earlier one, after the switch
    ("s3", "sketches written", "old"),
    ("s3", "uploaded sketches.npy", "old"),
    ("s3", "uploaded ids.parquet", "old"),
    ("s3", "uploaded bands/items-03.npy", "old"),  # every file up, not yet named
    ("s3", "switched", "new"),
    ("s3", "removing a version", "new"),
]


@pytest.mark.parametrize(("kind", "step", "found"), KILLS, ids=[f"{k}: {s}" for k, s, _ in KILLS])
def test_a_save_killed_at_any_step_leaves_the_old_or_the_new_index(
    tmp_path, request, kind, step, found
):
    fs = request.getfixturevalue("s3") if kind == "s3" else None
    where = Place(kind, tmp_path, fs)
    assert where.save(OLD) == 0
    _one_version(where.entries())
    saved = where.entries()
    assert where.save(NEW, kill_at=step) == -signal.SIGKILL
    left = where.entries()
    assert set(left) > set(saved)  # the kill left something behind
    # --against finds a whole index: the earlier one before the switch, the new one after
    index = where.load()
    assert _is(index, OLD if found == "old" else NEW)
    assert _is(where.load(), OLD if found == "old" else NEW)
    # the next save succeeds, and leaves the new index and nothing else
    assert where.save(NEXT) == 0
    del index
    assert _is(where.load(), NEXT)
    after = where.entries()
    assert not [e for e in after if e.startswith("TMPDIR/")], after
    _one_version(after)


def test_a_run_against_an_index_killed_mid_save_finds_it_by_the_command(tmp_path, capsys):
    # the command's --against, not only load_index, after a kill before the switch
    where = Place("local", tmp_path, None)
    assert where.save(OLD) == 0
    assert where.save(NEW, kill_at="pointer written") == -signal.SIGKILL
    docs = tmp_path / "docs.jsonl"
    docs.write_text(json.dumps({"text": "a document of a few words to sketch here"}) + "\n")
    out = tmp_path / "out"
    flags = ["--num-perm", "16", "--bands", "4", "--seed", "7", "--ngram", "5", "--quiet"]
    argv = [str(docs), *flags, "--against", where.path, "--output-dir", str(out)]
    assert cli.main(argv) == 0, capsys.readouterr().err
    summary = json.loads((out / "summary.json").read_text())
    assert summary["saved_documents"] == len(OLD[1]), summary


def test_a_load_removes_a_killed_saves_leftovers(place):
    assert place.save(OLD) == 0
    assert (
        place.save(NEW, kill_at="uploaded ids.parquet" if place.kind == "s3" else "pointer written")
        == -signal.SIGKILL
    )
    assert len({e.split("/")[1] for e in place.entries() if e.startswith("versions/")}) == 2
    assert _is(place.load(), OLD)
    _one_version([e for e in place.entries() if not e.startswith("TMPDIR/")])


def test_a_superseded_local_index_stays_whole_while_a_run_reads_it(tmp_path):
    path = tmp_path / "idx"
    save_index(str(path), PARAMS, [OLD[0]], [OLD[1]], len(OLD[1]))
    reading = load_index(str(path), lazy=True)
    save_index(str(path), PARAMS, [NEW[0]], [NEW[1]], len(NEW[1]))
    assert _is(load_index(str(path)), NEW)
    # the earlier version is still there for the run that holds it, band rows and all
    assert len(os.listdir(path / "versions")) == 2
    assert np.array_equal(reading.gather(np.arange(len(OLD[1]))), OLD[0])
    assert reading.ids.take(np.arange(len(OLD[1]))).equals(OLD[1])
    bands = reading.bands.open()
    assert len(bands.keys) == PARAMS["bands"]
    del reading, bands
    assert _is(load_index(str(path)), NEW)  # the next run, the earlier one let go of
    assert len(os.listdir(path / "versions")) == 1


def _legacy(path: Path) -> None:
    """Turn the saved index ``path`` into the layout of saves made before versions:
    the files beside the manifest, which names no version."""
    manifest = json.loads((path / "index.json").read_text())
    version = path / manifest.pop("data")
    for name in os.listdir(version):
        os.rename(version / name, path / name)
    os.rmdir(version)
    os.rmdir(path / "versions")
    manifest.pop("manifest_sha256")
    text = json.dumps(manifest, sort_keys=True, separators=(",", ":"))
    manifest["manifest_sha256"] = hashlib.sha256(text.encode()).hexdigest()
    (path / "index.json").write_text(json.dumps(manifest))


def test_an_index_of_the_layout_before_versions_is_read_and_saved_over(tmp_path):
    path = tmp_path / "idx"
    save_index(str(path), PARAMS, [OLD[0]], [OLD[1]], len(OLD[1]))
    _legacy(path)
    assert "sketches.npy" in os.listdir(path)
    assert _is(load_index(str(path)), OLD)
    save_index(str(path), PARAMS, [NEW[0]], [NEW[1]], len(NEW[1]))
    assert _is(load_index(str(path)), NEW)
    entries = sorted(str(p.relative_to(path)) for p in path.rglob("*") if p.is_file())
    _one_version(entries)


def test_an_s3_save_of_the_layout_before_versions_killed_mid_move_is_finished(s3, tmp_path):
    # Such a save uploaded everything under .velmora-index-<token>/, deleted the
    # index's manifest and was moving its files into place, its manifest last.
    local = tmp_path / "new"
    save_index(str(local), PARAMS, [NEW[0]], [NEW[1]], len(NEW[1]))
    _legacy(local)
    old = tmp_path / "old"
    save_index(str(old), PARAMS, [OLD[0]], [OLD[1]], len(OLD[1]))
    _legacy(old)
    root = "out/legacy"
    partial = f"{root}/.velmora-index-{uuid.uuid4().hex}"
    for file in old.rglob("*"):
        if file.is_file() and file.name != "index.json":
            s3.put_file(str(file), f"{root}/{file.relative_to(old)}")
    for file in local.rglob("*"):
        if file.is_file():
            s3.put_file(str(file), f"{partial}/{file.relative_to(local)}")
    s3.mv(f"{partial}/sketches.npy", f"{root}/sketches.npy")  # moved; the rest not yet
    s3.invalidate_cache()
    index = load_index(f"s3://{root}")
    assert _is(index, NEW)
    s3.invalidate_cache()
    assert not [p for p in s3.ls(root, detail=False) if ".velmora-index-" in p]
    # and the index can be saved over again, into the layout of versions
    save_index(f"s3://{root}", PARAMS, [NEXT[0]], [NEXT[1]], len(NEXT[1]))
    assert _is(load_index(f"s3://{root}"), NEXT)
    s3.invalidate_cache()
    _one_version(sorted(p[len(root) + 1 :] for p in s3.find(root)))


def _old_copy(parent: Path, name: str, whole: bool, marked: bool) -> Path:
    """A directory a local save made before versions left beside its index: a copy of
    the index it replaced, whole or partly removed, with the mark of its (gone) run
    or without one."""
    old = parent / name
    (old / "index").mkdir(parents=True)
    (old / "index" / "sketches.npy").write_bytes(b"x" * 100)
    if whole:
        (old / "index" / "index.json").write_text('{"magic": "velmora-dedup saved index"}')
    if marked:
        mark = "from velmora_dedup.io.locks import RunMark; import sys; RunMark(sys.argv[1])"
        subprocess.run([sys.executable, "-c", mark, str(old)], check=True)
    return old


# (marked by a gone run, whole, removed by the next load)
OLD_COPIES = [
    (True, True, True),  # killed while removing it
    (False, False, True),  # its removal cut short after the mark went
    (False, True, False),  # killed between the renames: the only copy of an index
]


@pytest.mark.parametrize(("marked", "whole", "removed"), OLD_COPIES)
def test_an_old_copy_left_by_a_local_save_before_versions(tmp_path, marked, whole, removed):
    path = tmp_path / "idx"
    save_index(str(path), PARAMS, [OLD[0]], [OLD[1]], len(OLD[1]))
    old = _old_copy(tmp_path, ".velmora-index-old-abc123", whole, marked)
    live = tmp_path / ".velmora-index-live"
    live.mkdir()
    held = RunMark(str(live))
    assert _is(load_index(str(path)), OLD)
    assert old.exists() != removed
    assert live.exists()  # a live run's, never touched
    held.release()


def test_a_second_save_into_an_index_being_saved_is_refused(tmp_path):
    path = tmp_path / "idx"
    save_index(str(path), PARAMS, [OLD[0]], [OLD[1]], len(OLD[1]))
    from velmora_dedup.io.locks import OutputLock

    held = OutputLock(str(path))
    with pytest.raises(index_store.SavedIndexError, match="being saved by another"):
        save_index(str(path), PARAMS, [NEW[0]], [NEW[1]], len(NEW[1]))
    held.release()
    assert _is(load_index(str(path)), OLD)
    assert not (path / LOCK_NAME).exists()

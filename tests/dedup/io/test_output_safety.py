"""What a run leaves in its output, work and index directories when things go wrong.

One table: each case arranges a situation (inputs that could land outside
``deduplicated/``, an old run's outputs, a second run, inputs changed under
the run, a full disk, killed runs' leftovers, SIGTERM), runs the command in
this process and checks the exit code, the one-line message and what is on
disk afterwards.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
from collections import namedtuple
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from fault_files import FullFile
from velmora_dedup import cli
from velmora_dedup.engines.local import outputs as local_outputs
from velmora_dedup.io import writers
from velmora_dedup.io.locks import LOCK_NAME, PID_NAME, OutputLock, RunMark
from velmora_dedup.io.tables import CLUSTER_SCHEMA, OUTPUT_NAMES
from velmora_dedup.store import saved as index_store
from velmora_dedup.store import work as local_store
from velmora_dedup.store.saved import save as index_save

BASE = ["--threshold", str(corpus.THRESHOLD), "--min-words", "10", "--quiet"]
FIELDS = ["--id-field", "id", "--column", "body", "--id-column", "doc"]


@dataclass
class World:
    tmp: Path
    monkeypatch: pytest.MonkeyPatch
    out: Path = field(init=False)
    work: Path = field(init=False)
    held: list = field(default_factory=list)  # locks and marks the case holds during the run

    def __post_init__(self) -> None:
        self.out = self.tmp / "out"
        self.work = self.tmp / "work"
        self.work.mkdir()

    def docs(self, names=corpus.NAMES, name="docs.jsonl") -> Path:
        return corpus.write_jsonl(self.tmp / name, names)

    def run_args(self, *inputs, extra=()) -> list[str]:
        return [
            *map(str, inputs),
            *BASE,
            "--output-dir",
            str(self.out),
            "--work-dir",
            str(self.work),
            *extra,
        ]

    def before_copy(self, action: Callable[[], None]) -> None:
        """Run ``action`` between the read and the deduplicated copy."""
        real = local_outputs.write_deduplicated

        def wrapped(*args, **kwargs):
            action()
            return real(*args, **kwargs)

        self.monkeypatch.setattr(local_outputs, "write_deduplicated", wrapped)


def ours(out: Path) -> set[str]:
    return set(os.listdir(out)) if out.exists() else set()


def nothing_committed(w: World) -> None:
    assert not ours(w.out) & set(OUTPUT_NAMES)
    no_leftovers(w)


def no_leftovers(w: World) -> None:
    assert not [n for n in ours(w.out) if n.startswith(".velmora")]
    assert not [n for n in os.listdir(w.work) if n.startswith("velmora-dedup-")]


# ---- the cases -------------------------------------------------------------------


def dot_dot_input(w: World) -> list[str]:
    # ".." holds an input file named like each of the run's own tables
    data = w.tmp / "data"
    (data / "sub").mkdir(parents=True)
    corpus.write_jsonl(data / "docs.jsonl", corpus.NAMES)
    corpus.write_parquet(data / "clusters.parquet", corpus.NAMES[:2])
    w.monkeypatch.chdir(data / "sub")
    return w.run_args("..", extra=["--write-deduplicated", *FIELDS])


def dot_dot_check(w: World) -> None:
    assert ours(w.out) <= set(OUTPUT_NAMES)
    assert pq.read_schema(w.out / "clusters.parquet").equals(CLUSTER_SCHEMA)
    copies = sorted(p.name for p in (w.out / "deduplicated").rglob("*") if p.is_file())
    assert copies == ["clusters.parquet", "docs.jsonl"]


def stale_outputs(w: World) -> list[str]:
    first = w.run_args(w.docs(), extra=["--jsonl", "--write-deduplicated", *FIELDS])
    assert cli.main(first) == 0
    (w.out / "notes.txt").write_text("the user's")
    return w.run_args(w.docs(corpus.NAMES[:3], "three.jsonl"), extra=FIELDS)


def stale_check(w: World) -> None:
    assert ours(w.out) == {
        "candidates.parquet",
        "candidate_buckets.parquet",
        "clusters.parquet",
        "pairs.parquet",
        "summary.json",
        "notes.txt",
    }
    assert json.loads((w.out / "summary.json").read_text())["documents"] == 3
    assert pq.read_table(w.out / "clusters.parquet").column("id").to_pylist() == ["A", "B", "C"]
    assert (w.out / "notes.txt").read_text() == "the user's"


def second_run(w: World) -> list[str]:
    w.out.mkdir()
    w.held.append(OutputLock(str(w.out)))  # the first run, still writing
    return w.run_args(w.docs())


def ours_only_the_lock(w: World) -> None:
    assert ours(w.out) == {LOCK_NAME}  # the first run's, untouched


def input_changed(how: str) -> Callable[[World], list[str]]:
    def arrange(w: World) -> list[str]:
        path = w.docs()

        def change():
            if how == "deleted":
                path.unlink()
            else:  # same size, other content, a later time
                data = path.read_bytes()
                path.write_bytes(data.replace(b'"A"', b'"Z"'))
                st = path.stat()
                os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))

        w.before_copy(change)
        return w.run_args(path, extra=["--write-deduplicated"])

    return arrange


def foreign_save_target(manifest: str) -> Callable[[World], list[str]]:
    def arrange(w: World) -> list[str]:
        target = w.tmp / "mine"
        target.mkdir()
        (target / "index.json").write_text(manifest)
        (target / "notes.txt").write_text("keep me")
        return w.run_args(w.docs(), extra=["--save-index", str(target)])

    return arrange


def foreign_kept(w: World) -> None:
    assert sorted(os.listdir(w.tmp / "mine")) == ["index.json", "notes.txt"]
    nothing_committed(w)


Usage = namedtuple("Usage", "total used free")


def full_index_disk(w: World) -> list[str]:
    def no_room(path):
        return Usage(10**9, 10**9, 0)

    w.monkeypatch.setattr(index_save.shutil, "disk_usage", no_room)
    return w.run_args(w.docs(), extra=["--save-index", str(w.tmp / "index")])


def full_index_check(w: World) -> None:
    assert not (w.tmp / "index").exists()
    assert not [n for n in os.listdir(w.tmp) if n.startswith(".velmora-index")]
    nothing_committed(w)


def commit_fails(w: World) -> list[str]:
    def fail(self):
        raise OSError(5, "Input/output error")

    w.monkeypatch.setattr(writers.Staging, "commit", fail)
    return w.run_args(w.docs(), extra=["--save-index", str(w.tmp / "index")])


def commit_fails_check(w: World) -> None:
    assert len(index_store.load_index(str(w.tmp / "index"))) == len(corpus.NAMES) - 2
    nothing_committed(w)


def full_work_dir(w: World) -> list[str]:
    def small_open(path, mode="r", *args, **kwargs):
        return FullFile(open(path, mode, *args, **kwargs), 3 * 128 * 8)

    w.monkeypatch.setattr(local_store, "open", small_open, raising=False)
    return w.run_args(w.docs(), extra=["--batch-size", "2"])


def killed_runs(w: World) -> list[str]:
    # A run killed with SIGKILL while saving its index, its outputs written but
    # not committed, ...
    script = textwrap.dedent(
        """
        import os, signal, sys
        from velmora_dedup import cli
        from velmora_dedup.store.saved import files as index_files
        index_files.write_npy = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)
        cli.main(sys.argv[1:])
        """
    )
    index = w.tmp / "index"
    args = w.run_args(w.docs(), extra=["--write-deduplicated", "--save-index", str(index)])
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, check=False)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert [n for n in os.listdir(w.work) if n.startswith("velmora-dedup-")]
    assert [n for n in os.listdir(w.out) if n.startswith(".velmora-dedup-partial-")]
    assert os.listdir(w.tmp / "index" / "versions")  # the killed save's files, never named
    # ... a live run's work directory, and one that is not marked as a run's.
    (w.work / "velmora-dedup-live").mkdir()
    w.held.append(RunMark(str(w.work / "velmora-dedup-live")))
    (w.work / "velmora-dedup-unmarked").mkdir()
    return args


def killed_check(w: World) -> None:
    assert sorted(os.listdir(w.work)) == ["velmora-dedup-live", "velmora-dedup-unmarked"]
    assert not [n for n in ours(w.out) if n.startswith(".velmora")]
    assert not [n for n in os.listdir(w.tmp) if n.startswith(".velmora")]
    assert (w.out / "summary.json").exists()
    assert len(index_store.load_index(str(w.tmp / "index"))) == len(corpus.NAMES) - 2
    assert len(os.listdir(w.tmp / "index" / "versions")) == 1  # the killed save's files gone


def sigterm(w: World) -> list[str]:
    w.before_copy(lambda: os.kill(os.getpid(), signal.SIGTERM))
    return w.run_args(w.docs(), extra=["--write-deduplicated"])


CASES = {
    # id: (arrange, exit code, message, check)
    "input '..' stays inside deduplicated/": (dot_dot_input, 0, "", dot_dot_check),
    "a rerun replaces every old output": (stale_outputs, 0, "", stale_check),
    "a second run into a busy dir refuses": (
        second_run,
        1,
        "is in use by another velmora-dedup run (pid",
        lambda w: ours_only_the_lock(w),
    ),
    "input replaced after the read": (
        input_changed("replaced"),
        1,
        "docs.jsonl was changed after it was read",
        nothing_committed,
    ),
    "input deleted after the read": (
        input_changed("deleted"),
        1,
        "docs.jsonl was deleted after it was read",
        nothing_committed,
    ),
    "save-index over a dir with a stray index.json": (
        foreign_save_target('{"anything": 1}'),
        2,
        "exists and is not a saved index; not replacing it",
        foreign_kept,
    ),
    "save-index over a dir with a deeply nested index.json": (
        foreign_save_target("[" * 100_000 + "]" * 100_000),
        2,
        "exists and is not a saved index; not replacing it",
        foreign_kept,
    ),
    "save-index without room commits nothing": (
        full_index_disk,
        1,
        "bytes needed, 0 free; nothing was saved",
        full_index_check,
    ),
    "outputs failing after the index was saved say so": (
        commit_fails,
        1,
        "Input/output error; the index was saved to",
        commit_fails_check,
    ),
    "a full work dir is named with the space needed": (
        full_work_dir,
        1,
        "cannot write the sketches to the work directory",
        nothing_committed,
    ),
    "killed runs' leftovers are removed, live ones kept": (killed_runs, 0, "", killed_check),
    "SIGTERM cleans up like Ctrl-C": (
        sigterm,
        143,
        "terminated; no output was written",
        nothing_committed,
    ),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_outputs_are_never_wrong_stale_mixed_or_lost(tmp_path, monkeypatch, capsys, case):
    arrange, code, message, check = CASES[case]
    w = World(tmp_path, monkeypatch)
    try:
        args = arrange(w)
        capsys.readouterr()
        got = cli.main(args)
        err = capsys.readouterr().err
        assert got == code, err
        if code:
            # a refusal is one line naming what went wrong, never a traceback
            assert len(err.strip().splitlines()) == 1 and message in err, err
        check(w)
    finally:
        for held in w.held:
            held.release()
    if case == "a full work dir is named with the space needed":
        assert str(w.work) in err and "bytes needed" in err and "requested" not in err
    if case.startswith("save-index without room"):
        assert str(tmp_path) in err


def test_held_marks_are_told_apart_from_dead_ones(tmp_path):
    """remove_stale: a dead pid with a free lock goes; a live lock or an unmarked dir stays."""
    from velmora_dedup.io.locks import remove_stale

    done = subprocess.run(
        [sys.executable, "-c", "import os; print(os.getpid())"],
        capture_output=True,
        text=True,
        check=True,
    )
    dead = int(done.stdout)
    for name in ("x-dead", "x-live", "x-unmarked", "other-dead"):
        (tmp_path / name).mkdir()
    for name in ("x-dead", "other-dead"):
        (tmp_path / name / PID_NAME).write_text(f"{dead}\n")
    live = RunMark(str(tmp_path / "x-live"))
    try:
        removed = remove_stale(str(tmp_path), "x-")
        assert [os.path.basename(p) for p in removed] == ["x-dead"]
        assert sorted(os.listdir(tmp_path)) == ["other-dead", "x-live", "x-unmarked"]
        assert remove_stale(str(tmp_path), "x-", unmarked=True) == [str(tmp_path / "x-unmarked")]
    finally:
        live.release()


def test_dask_engine_refuses_an_input_changed_before_its_copy(tmp_path, monkeypatch, capsys):
    """The Dask engine copies on its workers: the snapshots taken before its read go with them."""
    distributed = pytest.importorskip("distributed")
    from velmora_dedup.engines.dask import kernels_write as dask_kernels

    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    real = dask_kernels.write_deduplicated

    def changed_then_copied(*args, **kwargs):
        path.write_bytes(path.read_bytes() + b'{"id": "late", "text": "x"}\n')
        return real(*args, **kwargs)

    # In-process workers, so that the patched copy is the one they run.
    monkeypatch.setattr(dask_kernels, "write_deduplicated", changed_then_copied)
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0"
    ) as cluster:
        out = tmp_path / "out"
        args = [path, *BASE, "--engine", "dask", "--scheduler", cluster.scheduler_address]
        code = cli.main([*map(str, args), "--output-dir", str(out), "--write-deduplicated"])
    err = capsys.readouterr().err
    assert code == 1 and "docs.jsonl was changed after it was read" in err, err
    assert not ours(out) & set(OUTPUT_NAMES)


@pytest.mark.parametrize(
    "root, file, expected",
    [
        ("corpus", "corpus/a/x.jsonl", "corpus/a/x.jsonl"),
        ("corpus/", "corpus/x.jsonl", "corpus/x.jsonl"),
        (".", "./a/x.jsonl", "a/x.jsonl"),
        ("..", "../x.jsonl", "x.jsonl"),
        ("../..", "../../a/x.jsonl", "a/x.jsonl"),
        ("a/../..", "a/../../x.jsonl", "x.jsonl"),
        ("/", "/x.jsonl", "x.jsonl"),
        (None, "../../x.jsonl", "x.jsonl"),
    ],
)
def test_deduplicated_paths_are_plain_names_below_deduplicated(root, file, expected):
    from velmora_dedup.io.base import Source
    from velmora_dedup.io.readers import JSONL

    (rel,) = writers.deduplicated_paths([Source(file, JSONL, root=root)])
    assert rel == expected.replace("/", os.sep)
    assert not os.path.isabs(rel) and ".." not in rel.split(os.sep)

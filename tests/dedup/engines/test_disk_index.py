"""The local engine with its band rows on disk: the sort and merge against a model, the
same answers as in memory, a full disk, and runs against saved indexes."""

import json
import math
import os
import random
import subprocess
from dataclasses import replace
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup._native import band_keys
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.engines import LocalOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines import local
from velmora_dedup.engines.local import index as local_index
from velmora_dedup.engines.local import outputs as local_outputs
from velmora_dedup.engines.local import runner as local_runner
from velmora_dedup.io import ReadOptions
from velmora_dedup.store import band_runs
from velmora_dedup.store.band_runs import BandRuns, SortedBands, compact_keys, shared_rows

# ---- sort and merge against a model ------------------------------------------------


def _planted_keys(rng: np.random.Generator, n: int, bands: int) -> np.ndarray:
    """``(n, bands)`` keys: mostly distinct, some drawn from a small pool (buckets of a
    few), one huge bucket in band 0, and the extreme keys that test the part bounds."""
    keys = rng.integers(0, 2**64, size=(n, bands), dtype=np.uint64)
    pool = rng.integers(0, 2**64, size=40, dtype=np.uint64)
    pool[:2] = [0, 2**64 - 1]
    few = rng.random((n, bands)) < 0.2
    keys[few] = pool[rng.integers(0, len(pool), size=int(few.sum()))]
    keys[rng.random(n) < 0.3, 0] = np.uint64(0x8000_0000_0000_0000)  # the huge one
    return keys


def _model_buckets(keys: np.ndarray, saved_keys: np.ndarray | None, m: int):
    """Per band, the set of buckets (frozensets of items) that give candidates."""
    out = []
    for j in range(keys.shape[1]):
        by_key: dict[int, list[int]] = {}
        for i, k in enumerate(keys[:, j].tolist()):
            by_key.setdefault(k, []).append(i)
        if saved_keys is not None:
            for s, k in enumerate(saved_keys[:, j].tolist()):
                if k in by_key:  # only keys of new items can give candidates
                    by_key[k].append(m + s)
        out.append(
            {
                k: frozenset(items)
                for k, items in by_key.items()
                if sum(i < m for i in items) >= 2 or (0 < sum(i < m for i in items) < len(items))
            }
        )
    return out


def _sorted_bands(saved_keys: np.ndarray) -> SortedBands:
    keys, items = [], []
    for j in range(saved_keys.shape[1]):
        order = np.argsort(saved_keys[:, j], kind="stable")
        keys.append(saved_keys[order, j])
        items.append(order.astype(np.uint32))
    return SortedBands(keys, items)


@pytest.mark.parametrize("part_rows", [1 << 22, 64])  # one part per band; many
@pytest.mark.parametrize("with_saved", [False, True])
def test_shared_rows_and_compact_keys_are_the_models_buckets(
    tmp_path, monkeypatch, part_rows, with_saved
):
    monkeypatch.setattr(band_runs, "PART_ROWS", part_rows)
    rng = np.random.default_rng(5)
    m, bands = 3000, 3
    keys = _planted_keys(rng, m, bands)
    saved_keys = None
    if with_saved:
        saved_keys = _planted_keys(rng, 1000, bands)
        saved_keys[:50] = keys[100:150]  # saved copies of new items
    runs = BandRuns(str(tmp_path), bands, m)
    assert runs.parts == (1 if part_rows > m else 1 << band_runs.part_bits(m, part_rows))
    for start in range(0, m, 700):  # batches, as the engine adds them
        runs.add(np.arange(start, min(start + 700, m)), keys[start : start + 700])
    runs.finish()
    saved = _sorted_bands(saved_keys) if with_saved else None
    shared = shared_rows(runs, saved, m, threads=2)
    model = _model_buckets(keys, saved_keys, m)

    for j in range(bands):
        item, bucket = shared.item[j], shared.bucket[j]
        groups: dict[int, list[int]] = {}
        for b, i in zip(bucket.tolist(), item.tolist(), strict=True):
            groups.setdefault(b, []).append(i)
        assert {frozenset(g) for g in groups.values()} == set(model[j].values())
        for g in groups.values():
            assert g == sorted(g)  # items ascending within a bucket
        # buckets numbered in key order, the huge one among them
        key_of = {frozenset(v): k for k, v in model[j].items()}
        ordered = [key_of[frozenset(groups[b])] for b in sorted(groups)]
        assert ordered == sorted(ordered)
    assert max(len(b) for b in model[0].values()) > 800

    expected_members = sorted({i for band in model for b in band.values() for i in b})
    # every item through the mask, and the saved ones (from m on) apart from it
    for new_items in (None, m):
        members, compact = compact_keys(shared, new_items)
        assert members.tolist() == expected_members
        for j in range(bands):
            groups = {}
            for c, key in enumerate(compact[j].tolist()):
                groups.setdefault(key, []).append(int(members[c]))
            assert {frozenset(g) for g in groups.values() if len(g) > 1} == set(model[j].values())
    runs.remove()
    assert not os.listdir(tmp_path)


# ---- the same answers as in memory ------------------------------------------------------

COPIES = corpus.texts()


def _fixtures(tmp_path):
    """(name, inputs, read options) of the corpus fixtures."""
    yield (
        "jsonl",
        corpus.write_jsonl(tmp_path / "c.jsonl", corpus.NAMES),
        ReadOptions(id_field="id"),
    )
    yield (
        "parquet",
        corpus.write_parquet(tmp_path / "c.parquet", corpus.NAMES),
        ReadOptions(id_column="doc", column="body"),
    )
    yield "tree", corpus.write_tree(tmp_path / "tree", corpus.NAMES), ReadOptions()
    # many copies and near copies of a few texts, in a shuffled order: large buckets
    rng = random.Random(3)
    names = [rng.choice(["A", "B", "C", "D", "F", "G"]) for _ in range(60)] + ["short"]
    rng.shuffle(names)
    yield "many", corpus.write_jsonl(tmp_path / "many.jsonl", names), ReadOptions(id_field="id")


def _tables(out):
    return {
        name: pq.read_table(out / name).to_pylist()
        for name in ("clusters.parquet", "pairs.parquet", "candidates.parquet")
        if (out / name).exists()
    }


def _run_with_index(inputs, dedup, read, out, mode):
    """``(result, tables)`` of a local run with ``--local-index mode``, outputs in ``out``."""
    options = RunOptions(
        [str(inputs)],
        dedup,
        read,
        output_dir=str(out),
        progress=False,
        local=LocalOptions(index=mode),
    )
    return local.run(options), _tables(out)


def _same(a, b):
    """Equal tables, NaN equal to NaN."""
    assert a.keys() == b.keys()
    for name in a:
        assert len(a[name]) == len(b[name]), name
        for x, y in zip(a[name], b[name], strict=True):
            for key in x:
                if isinstance(x[key], float) and math.isnan(x[key]):
                    assert math.isnan(y[key]), (name, x, y)
                else:
                    assert x[key] == y[key], (name, key, x, y)


@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize("keep, exact", [("first", True), ("longest", True), ("first", False)])
def test_disk_gives_the_in_memory_answer(tmp_path, cluster, keep, exact):
    for name, inputs, read in _fixtures(tmp_path):
        dedup = DedupOptions(
            threshold=corpus.THRESHOLD, min_words=2, cluster=cluster, keep=keep, exact=exact
        )
        results, tables = [], []
        for mode in ("memory", "disk"):
            result, table = _run_with_index(inputs, dedup, read, tmp_path / f"{name}-{mode}", mode)
            results.append(result)
            tables.append(table)
        _same(*tables)
        on_disk, in_memory = results[1], results[0]
        for field in ("cluster", "keep", "too_short", "duplicate_of", "saved_match"):
            assert np.array_equal(getattr(on_disk, field), getattr(in_memory, field)), field
        assert np.array_equal(on_disk.similarity, in_memory.similarity, equal_nan=True)
        for key in ("candidates", "confirmed_pairs", "clusters", "documents_removed"):
            assert on_disk.summary[key] == in_memory.summary[key], (name, key)
        assert (on_disk.summary["local_index"], in_memory.summary["local_index"]) == (
            "disk",
            "memory",
        )
        assert in_memory.summary["documents_removed"] > 0


@pytest.mark.parametrize(
    "how, threads",
    [
        ("while reading", 1),
        ("while reading", 3),
        # the first batch expected a large corpus; the index is the in-memory one after all
        ("dropped for memory", 3),
        # item numbers outgrew the rows: written again after the read
        ("dropped for width", 2),
        # and the output files written one after another, as for large corpora
        ("written in turn", 2),
    ],
)
def test_band_rows_written_while_reading_give_the_same_answer(tmp_path, monkeypatch, how, threads):
    rng = random.Random(5)
    names = [rng.choice(["A", "B", "C", "D", "F", "G", "short"]) for _ in range(80)]
    inputs = corpus.write_jsonl(tmp_path / "c.jsonl", names)
    read = ReadOptions(id_field="id", batch_size=6)
    dedup = DedupOptions(threshold=corpus.THRESHOLD, min_words=2, threads=threads)

    def run(mode, name):
        return _run_with_index(inputs, dedup, read, tmp_path / name, mode)

    want, want_tables = run("memory", "memory")
    after_read = []
    real_spill = local_index.spill
    monkeypatch.setattr(local_index, "spill", lambda *a: after_read.append(1) or real_spill(*a))
    starts = []
    real_start = local_index._LoopBands.start

    def start(self, batch):
        taken = real_start(self, batch)
        starts.append(taken)
        if taken and how == "dropped for width":
            self._limit = 4
        return taken

    monkeypatch.setattr(local_index._LoopBands, "start", start)
    # the whole-sketch keys of the kept candidates are those of the items' sketches
    checked = []
    real_items = local_runner._disk_items

    def disk_items(corpus_, *args, **kwargs):
        items = real_items(corpus_, *args, **kwargs)
        rows = corpus_.store.gather(items.members[: items.n_new])
        checked.append(np.array_equal(items.whole, band_keys(rows, 1)[:, 0]))
        return items

    monkeypatch.setattr(local_runner, "_disk_items", disk_items)
    if how == "dropped for memory":
        # ten times the documents expected from the first batch, not enough in the end
        monkeypatch.setattr(local_index, "DISK_FROM_ITEMS", 300)
        monkeypatch.setattr(
            local_runner, "_input_bytes", lambda s: (10 * os.path.getsize(inputs), True)
        )
        got, tables = run("auto", "auto")
    else:
        monkeypatch.setattr(local_index, "DISK_FROM_ITEMS", 10)
        if how == "written in turn":
            monkeypatch.setattr(local_outputs, "WRITE_AT_ONCE_BELOW", 0)
        got, tables = run("disk", "disk")
    assert starts == [True]  # the first batch started the rows, once
    assert after_read == ([1] if how == "dropped for width" else [])
    assert got.summary["local_index"] == ("memory" if how == "dropped for memory" else "disk")
    assert checked == ([] if how == "dropped for memory" else [True])
    _same(want_tables, tables)
    for field in ("cluster", "keep", "too_short", "duplicate_of"):
        assert np.array_equal(getattr(got, field), getattr(want, field)), field
    assert want.summary["documents_removed"] > 0


@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize("threshold", [corpus.THRESHOLD, 0.5])  # the saved banding, another
def test_against_a_sorted_saved_index_gives_the_in_memory_answer(
    tmp_path, monkeypatch, cluster, threshold
):
    # saved band rows read back a few at a time: the merge crosses chunk bounds
    monkeypatch.setattr(band_runs, "MERGE_CHUNK", 3)
    first = corpus.write_jsonl(tmp_path / "first.jsonl", ["A", "D", "G", "short"])
    later = corpus.write_jsonl(tmp_path / "later.jsonl", ["B", "C", "E", "F", "A", "G", "empty"])
    read = ReadOptions(id_field="id")
    saved = {}
    for mode in ("memory", "disk"):
        saved[mode] = tmp_path / f"index-{mode}"
        options = RunOptions(
            [str(first)],
            DedupOptions(threshold=corpus.THRESHOLD, cluster=cluster),
            read,
            save_index=str(saved[mode]),
            progress=False,
            local=LocalOptions(index=mode),
        )
        local.run(options)
    # both engines save the same index, band rows and all
    # (the files of the version each manifest names)
    files = {m: p / json.loads((p / "index.json").read_text())["data"] for m, p in saved.items()}
    for name in ("sketches.npy", "ids.parquet", *sorted(os.listdir(files["memory"] / "bands"))):
        path = name if name in ("sketches.npy", "ids.parquet") else f"bands/{name}"
        assert (files["memory"] / path).read_bytes() == (files["disk"] / path).read_bytes(), name
    tables, results = [], []
    for mode in ("memory", "disk"):
        out = tmp_path / f"out-{mode}"
        options = RunOptions(
            [str(later)],
            DedupOptions(threshold=threshold, cluster=cluster),
            read,
            output_dir=str(out),
            against=str(saved["memory"]),
            progress=False,
            local=LocalOptions(index=mode),
        )
        results.append(local.run(options))
        tables.append(_tables(out))
    _same(*tables)
    assert results[0].summary["matched_saved"] == results[1].summary["matched_saved"] > 0
    assert np.array_equal(results[0].duplicate_of, results[1].duplicate_of)


# ---- the work directory ---------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB filesystem of its own (tmpfs), unmounted after the test."""
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)], capture_output=True
    )
    if done.returncode != 0:
        pytest.skip(f"cannot mount a small filesystem here: {done.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=False)


def _fill(directory, leave: int) -> None:
    """Fill ``directory`` until ``leave`` bytes are free."""
    st = os.statvfs(directory)
    free = st.f_bavail * st.f_frsize
    with open(os.path.join(directory, "filler"), "wb") as f:
        f.write(b"\0" * max(free - leave, 0))


def test_a_full_work_disk_is_named_with_the_space_needed_and_left_clean(
    tmp_path, small_disk, capsys, monkeypatch
):
    rng = random.Random(9)
    names = [rng.choice(corpus.NAMES[:7]) for _ in range(600)]
    # The input named from its own directory: the room left below is counted in bytes,
    # and must not depend on how long the test's temporary path happens to be.
    monkeypatch.chdir(tmp_path)
    inputs = corpus.write_jsonl(Path("c.jsonl"), names)
    sketches = 600 * 128 * 8
    # room for the sketches and ids, not for 16 bands of rows (600 x 16 x 12 bytes)
    _fill(small_disk, sketches + 64 * 1024)
    argv = [str(inputs), "--quiet", "--no-exact", "--bands", "16", "--local-index", "disk"]
    assert cli.main([*argv, "--work-dir", str(small_disk)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("velmora-dedup: error:"), err
    assert f"work directory {small_disk}" in err and "MB free" in err and "MB more" in err, err
    assert os.listdir(small_disk) == ["filler"]  # the run's work directory is gone
    # with room, the same run goes through and also leaves nothing behind
    os.remove(small_disk / "filler")
    out = tmp_path / "out"
    assert cli.main([*argv, "--work-dir", str(small_disk), "--output-dir", str(out)]) == 0
    assert os.listdir(small_disk) == []
    assert pq.read_table(out / "clusters.parquet").num_rows == 600


def test_disk_index_choice_and_refusals():
    assert LocalOptions().index == "auto"
    with pytest.raises(ValueError, match="--local-index must be one of auto, memory, disk"):
        LocalOptions(index="ssd")
    from velmora_dedup.config.engines import DaskOptions

    with pytest.raises(ValueError, match="--local-index is not available with --engine dask"):
        RunOptions(["x"], local=LocalOptions(index="disk"), dask=DaskOptions())
    options = RunOptions(["x"], local=LocalOptions(index="auto"))
    assert not local_index._on_disk(options, local_index.DISK_FROM_ITEMS - 1, 0)
    # saved documents count
    assert local_index._on_disk(options, local_index.DISK_FROM_ITEMS - 10, 10)
    assert local_index._on_disk(replace(options, local=LocalOptions(index="disk")), 1, 0)


def test_read_ahead_keeps_order_raises_in_place_and_stops_when_dropped():
    import threading

    from velmora_dedup.store.work import prefetched

    def failing():
        yield from range(5)
        raise ValueError("bad line 6")

    ahead = prefetched(failing(), depth=2)
    assert [next(ahead) for _ in range(5)] == list(range(5))
    with pytest.raises(ValueError, match="bad line 6"):
        next(ahead)

    closed = threading.Event()

    def endless():
        try:
            n = 0
            while True:
                yield n
                n += 1
        finally:
            closed.set()  # the reader's files are closed by the thread that opened them

    ahead = prefetched(endless(), depth=2)
    assert [next(ahead) for _ in range(3)] == [0, 1, 2]
    ahead.close()
    assert closed.is_set()
    assert not [t for t in threading.enumerate() if t.name == "velmora-reader"]

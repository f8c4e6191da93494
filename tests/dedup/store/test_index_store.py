"""Saved indexes: round trip, incremental runs against them, and every refused case."""

import errno
import hashlib
import json
import os

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from fault_files import FullFile
from velmora_dedup import _native, cli
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.engines.local import RunOptions, run
from velmora_dedup.errors import SavedIndexError
from velmora_dedup.io import ReadOptions
from velmora_dedup.store import rows as row_reads
from velmora_dedup.store.saved import FORMAT_VERSION, load_index, save_index
from velmora_dedup.store.saved import files as saved_files
from velmora_dedup.store.saved import manifest as saved_manifest
from velmora_dedup.store.saved import save as saved_save

PARAMS = corpus.INDEX_PARAMS
EXPECTED = {k: PARAMS[k] for k in ("size", "seed", "shingle", "ngram")}


@pytest.fixture
def saved(tmp_path):
    rng = np.random.default_rng(1)
    rows = rng.integers(0, 2**64, size=(10, 16), dtype=np.uint64)
    ids = pa.array([f"doc{i}" for i in range(10)])
    path = tmp_path / "index"
    save_index(str(path), PARAMS, [rows[:4], rows[4:]], [ids.slice(0, 7), ids.slice(7)], 10)
    return path, rows, ids


def test_round_trip(saved):
    path, rows, ids = saved
    index = load_index(str(path), EXPECTED)
    assert np.array_equal(index.sketches, rows) and index.ids.equals(ids)
    assert index.parameters == PARAMS and len(index) == 10
    assert not [n for n in os.listdir(path.parent) if n.startswith(".velmora")]  # no leftovers


def test_saving_again_replaces_the_index_and_refuses_other_directories(saved, tmp_path):
    path, rows, ids = saved
    save_index(str(path), PARAMS, [rows[:2]], [ids.slice(0, 2)], 2)
    assert len(load_index(str(path))) == 2
    other = tmp_path / "not-an-index"
    other.mkdir()
    (other / "notes.txt").write_text("mine")
    with pytest.raises(SavedIndexError, match="not a saved index"):
        save_index(str(other), PARAMS, [rows[:2]], [ids.slice(0, 2)], 2)
    assert os.listdir(other) == ["notes.txt"]


@pytest.mark.parametrize(
    "manifest",
    [
        '{"anything": 1}',
        '{"magic": "velmora-dedup saved index"}',  # no format version
        '{"magic": "other", "format_version": 1}',
        "[" * 100_000 + "]" * 100_000,
        "not json",
    ],
)
def test_a_directory_is_replaced_only_when_its_manifest_is_ours(saved, tmp_path, manifest):
    path, rows, ids = saved
    other = tmp_path / "mine"
    other.mkdir()
    (other / "index.json").write_text(manifest)
    (other / "data.bin").write_bytes(b"precious")
    with pytest.raises(SavedIndexError, match="not a saved index; not replacing it"):
        save_index(str(other), PARAMS, [rows[:2]], [ids.slice(0, 2)], 2)
    assert sorted(os.listdir(other)) == ["data.bin", "index.json"]


def test_an_index_of_an_earlier_format_says_why_and_can_be_saved_over(saved, tmp_path, capsys):
    # Version 1 split text written without spaces into clause-long words, so its
    # word-mode sketches of such text differ: refused with the reason and the
    # remedy, and --save-index may replace it, its manifest being ours.
    path, rows, ids = saved
    _edit_manifest(path, lambda m: m.update(format_version=1), resign=True)
    with pytest.raises(SavedIndexError) as error:
        load_index(str(path), EXPECTED)
    message = str(error.value)
    assert "format version 1 was written by an earlier velmora-dedup" in message
    assert "written without spaces" in message and "--save-index" in message
    docs = corpus.write_jsonl(tmp_path / "docs.jsonl", ["A", "D"])
    assert cli.main([str(docs), "--quiet", "--against", str(path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("velmora-dedup: error:") and err.count("\n") == 1, err
    assert "format version 1 was written by an earlier" in err and "--save-index" in err
    assert cli.main([str(docs), "--quiet", "--save-index", str(path)]) == 0
    assert len(load_index(str(path))) == 2


def test_a_disk_filling_up_while_saving_leaves_the_old_index_and_says_why(saved, monkeypatch):
    # Written through a memory map, the sketches would reach the disk without a
    # write call to fail: a full disk then kills the process with SIGBUS.
    path, rows, ids = saved

    def small_open(file, mode="r", *args, **kwargs):
        f = open(file, mode, *args, **kwargs)
        return FullFile(f, 1000) if str(file).endswith("sketches.npy") else f

    monkeypatch.setattr(saved_files, "open", small_open, raising=False)
    with pytest.raises(SavedIndexError) as error:
        save_index(str(path), PARAMS, [rows, rows], [ids, ids], 20)
    message = str(error.value)
    # sketches, then the band rows: 16 bytes per row and band, as much again to sort them
    needed = 128 + 20 * 16 * 8 + 4096 + 2 * 20 * PARAMS["bands"] * 16
    assert str(path.parent) in message and f"{needed} bytes needed" in message
    monkeypatch.undo()
    assert load_index(str(path), EXPECTED).ids.equals(ids)  # the earlier index, whole
    assert not [n for n in os.listdir(path.parent) if n.startswith(".velmora")]


def _files(path):
    """The directory of the data files of the saved index ``path``: the version its
    manifest names."""
    return path / json.loads((path / "index.json").read_text())["data"]


def _edit_manifest(path, change, resign=False):
    """Change the manifest; with resign, as a forger would: its checksum made to match again."""
    manifest = json.loads((path / "index.json").read_text())
    change(manifest)
    if resign:
        body = {k: v for k, v in manifest.items() if k != "manifest_sha256"}
        text = json.dumps(body, sort_keys=True, separators=(",", ":"))
        manifest["manifest_sha256"] = hashlib.sha256(text.encode()).hexdigest()
    (path / "index.json").write_text(json.dumps(manifest))


def _replace_signed(path, name, data):
    """Replace a data file and record its new size and checksum, so only its content is wrong."""
    (_files(path) / name).write_bytes(data)

    def change(m):
        m["files"][name] = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}

    _edit_manifest(path, change, resign=True)


def _infinite_byte_count(path):
    manifest = json.loads((path / "index.json").read_text())
    manifest["files"]["sketches.npy"]["bytes"] = "INF"
    text = json.dumps(manifest).replace('"INF"', "1e400")  # parses as float inf
    (path / "index.json").write_text(text)


def _ids_with_bad_utf8(path):
    # A valid Parquet file whose string column holds a byte sequence that is not UTF-8.
    offsets = np.arange(11, dtype=np.int32) * 2
    data = b"\xff\xfe" * 10
    bad = pa.Array.from_buffers(pa.string(), 10, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
    sink = pa.BufferOutputStream()
    pq.write_table(pa.table({"id": bad}), sink)
    return sink.getvalue().to_pybytes()


def _flip_byte(file, offset):
    data = bytearray(file.read_bytes())
    data[offset] ^= 0x01
    file.write_bytes(bytes(data))


DAMAGE = {
    "missing directory": (lambda p: os.rename(p, str(p) + "-gone"), "no such directory"),
    "missing manifest": (lambda p: os.remove(p / "index.json"), "index.json is missing"),
    "manifest not JSON": (lambda p: (p / "index.json").write_text("{oops"), "unreadable"),
    "manifest nested 100k deep": (
        lambda p: (p / "index.json").write_text("[" * 100_000 + "]" * 100_000),
        "index.json is unreadable",
    ),
    "other magic": (
        lambda p: _edit_manifest(p, lambda m: m.update(magic="something else")),
        "not a velmora-dedup index",
    ),
    "newer format": (
        lambda p: _edit_manifest(p, lambda m: m.update(format_version=FORMAT_VERSION + 1)),
        f"format version {FORMAT_VERSION + 1} is not supported",
    ),
    "manifest incomplete": (
        lambda p: _edit_manifest(p, lambda m: m.pop("files")),
        "incomplete or malformed",
    ),
    "missing sketches": (
        lambda p: os.remove(_files(p) / "sketches.npy"),
        "sketches.npy is missing",
    ),
    "missing ids": (lambda p: os.remove(_files(p) / "ids.parquet"), "ids.parquet is missing"),
    "truncated sketches": (lambda p: os.truncate(_files(p) / "sketches.npy", 500), "has 500 bytes"),
    "altered sketch value": (lambda p: _flip_byte(_files(p) / "sketches.npy", 300), "checksum"),
    "altered ids": (lambda p: _flip_byte(_files(p) / "ids.parquet", 40), "checksum"),
    "count disagrees": (
        lambda p: _edit_manifest(p, lambda m: m.update(count=11), resign=True),
        r"expected uint64 \(11, 16\)",
    ),
    "altered parameter": (
        lambda p: _edit_manifest(p, lambda m: m["parameters"].update(bands=8)),
        "index.json does not match its checksum",
    ),
    "byte count not a number": (lambda p: _infinite_byte_count(p), "incomplete or malformed"),
    "empty sketch file": (lambda p: _replace_signed(p, "sketches.npy", b""), "unreadable"),
    "damaged sketch header": (
        lambda p: _replace_signed(p, "sketches.npy", b"\x93NUMPY\x01\x00\x0e\x00{'descr': (\n"),
        "unreadable",
    ),
    "ids not UTF-8": (
        lambda p: _replace_signed(p, "ids.parquet", _ids_with_bad_utf8(p)),
        "ids.parquet is unreadable",
    ),
    "missing band file": (
        lambda p: os.remove(_files(p) / "bands" / "items-02.npy"),
        "bands/items-02.npy is missing",
    ),
    "truncated band keys": (
        lambda p: os.truncate(_files(p) / "bands" / "keys-00.npy", 100),
        "bands/keys-00.npy has 100 bytes",
    ),
    "altered band key": (
        lambda p: _flip_byte(_files(p) / "bands" / "keys-01.npy", 130),
        "checksum",
    ),
    "no band rows": (
        lambda p: _edit_manifest(p, lambda m: m.pop("band_rows"), resign=True),
        "incomplete or malformed",
    ),
    "band rows of another banding": (
        lambda p: _edit_manifest(p, lambda m: m["band_rows"].update(slots=15), resign=True),
        "incomplete or malformed",
    ),
}


@pytest.mark.parametrize("case", DAMAGE)
def test_damaged_index_is_refused(saved, case):
    path, _, _ = saved
    damage, message = DAMAGE[case]
    damage(path)
    with pytest.raises(SavedIndexError, match=message):
        load_index(str(path), EXPECTED)


@pytest.mark.parametrize(
    ("version", "message"),
    [
        # version 2 held no band rows: it could only be loaded whole
        (2, "format version 2 .* no sorted band rows"),
        # version 3 sketched shingles hashed by the module's byte-string hash: its rows are
        # not comparable with this version's, which hashes them with the application's
        # token hash
        (3, "format version 3 .* hashed shingles"),
    ],
)
def test_an_index_of_an_earlier_format_is_refused_with_the_remedy(
    saved, tmp_path, capsys, version, message
):
    path, _, _ = saved
    _edit_manifest(path, lambda m: m.update(format_version=version), resign=True)
    with pytest.raises(SavedIndexError, match=message):
        load_index(str(path), EXPECTED)
    docs = corpus.write_jsonl(tmp_path / "docs.jsonl", ["A", "D"])
    for mode in ("memory", "disk"):
        assert cli.main([str(docs), "--quiet", "--local-index", mode, "--against", str(path)]) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "re-save it" in err and "--save-index" in err, err
    # and --save-index replaces it with an index of the current format
    assert cli.main([str(docs), "--quiet", "--save-index", str(path)]) == 0
    capsys.readouterr()
    with open(path / "index.json") as f:
        assert json.load(f)["format_version"] == FORMAT_VERSION > version


def test_saved_band_rows_are_every_items_keys_sorted(saved):
    # each band file pair is the (key, item) rows of the sketches' band keys in key order
    from velmora_dedup._native import band_keys

    path, rows, _ = saved
    index = load_index(str(path), EXPECTED, lazy=True)
    bands, slots = PARAMS["bands"], PARAMS["bands"] * PARAMS["rows"]
    keys = band_keys(np.ascontiguousarray(rows[:, :slots]), bands)
    opened = index.bands.open()
    for j in range(bands):
        expected = sorted(zip(keys[:, j].tolist(), range(len(rows)), strict=True))
        got = list(zip(opened.keys[j].tolist(), opened.items[j].tolist(), strict=True))
        assert got == expected


def test_lazy_ids_read_only_what_is_asked_and_refuse_bad_utf8(saved):
    path, _, ids = saved
    lazy = load_index(str(path), EXPECTED, lazy=True).ids
    assert lazy.take(np.array([9, 0, 4, 4])).to_pylist() == ["doc9", "doc0", "doc4", "doc4"]
    assert lazy[3].as_py() == "doc3"
    _replace_signed(path, "ids.parquet", _ids_with_bad_utf8(path))
    lazy = load_index(str(path), EXPECTED, lazy=True, verify=False).ids
    with pytest.raises(SavedIndexError, match="ids.parquet is unreadable"):
        lazy.take(np.array([1]))


@pytest.mark.parametrize(
    "name, value", [("size", 32), ("seed", 8), ("shingle", "char"), ("ngram", 3)]
)
def test_index_of_other_parameters_is_refused(saved, name, value):
    path, _, _ = saved
    with pytest.raises(SavedIndexError, match=f"made with {name} .* this run uses {value!r}"):
        load_index(str(path), {**EXPECTED, name: value})


# ---- incremental runs ---------------------------------------------------------------


def test_run_against_a_saved_corpus(tmp_path):
    # components: C joins saved A through B
    options = DedupOptions(threshold=corpus.THRESHOLD, cluster="connected")
    read = ReadOptions(id_field="id")
    first = corpus.write_jsonl(tmp_path / "first.jsonl", ["A", "D", "G"])
    index = tmp_path / "index"
    run(RunOptions([str(first)], options, read, save_index=str(index), progress=False))
    assert load_index(str(index)).ids.to_pylist() == ["A", "D", "G"]

    # B matches saved A, E and F match saved D; C matches B (new) only; short is new
    second = corpus.write_jsonl(tmp_path / "second.jsonl", ["C", "B", "E", "F", "short"])
    out = tmp_path / "out"
    index2 = tmp_path / "index2"
    result = run(
        RunOptions(
            [str(second)],
            options,
            read,
            against=str(index),
            output_dir=str(out),
            save_index=str(index2),
            progress=False,
        )
    )
    # clusters are numbered by their first document of this run (C, E, short); C and B
    # duplicate saved A (number 0), E and F saved D (number 1)
    assert result.cluster.tolist() == [0, 0, 2, 2, 4]
    assert result.saved_match.tolist() == [0, 0, 1, 1, -1]
    assert result.keep.tolist() == [False, False, False, False, True]
    dup = pq.read_table(out / "clusters.parquet")["duplicate_of_saved"].to_pylist()
    assert dup == ["A", "A", "D", "D", None]
    s = result.summary
    assert (s["saved_documents"], s["matched_saved"], s["documents_removed"]) == (3, 4, 4)
    # compared pairs link each cluster; never two saved documents
    pairs = {(p["id_a"], p["id_b"]) for p in pq.read_table(out / "pairs.parquet").to_pylist()}
    assert (
        {("A", "B"), ("C", "B")}
        <= pairs
        <= {
            ("A", "B"),
            ("D", "E"),
            ("D", "F"),
            ("C", "B"),
            ("E", "F"),
        }
    )
    assert len(pairs & {("D", "E"), ("D", "F"), ("E", "F")}) >= 2
    # the saved index is unchanged; the new one holds both runs
    assert load_index(str(index)).ids.to_pylist() == ["A", "D", "G"]
    assert load_index(str(index2)).ids.to_pylist() == ["A", "D", "G", "C", "B", "E", "F", "short"]


def test_a_saved_index_is_banded_by_the_run_that_uses_it(tmp_path):
    """An index saved with another banding, by a version that did not record the slots
    it read, answers a run exactly as one saved with the run's own banding: the band
    keys of the saved sketches are rebuilt with the run's banding."""
    read = ReadOptions(id_field="id")
    default = DedupOptions(threshold=corpus.THRESHOLD, cluster="connected")
    first = corpus.write_jsonl(tmp_path / "first.jsonl", ["A", "D", "G"])
    old, new = tmp_path / "old", tmp_path / "new"
    run(
        RunOptions(
            [str(first)],
            DedupOptions(threshold=corpus.THRESHOLD, bands=8),
            read,
            save_index=str(old),
            progress=False,
        )
    )
    run(RunOptions([str(first)], default, read, save_index=str(new), progress=False))
    manifest_path = old / "index.json"
    manifest = json.loads(manifest_path.read_text())
    assert manifest["parameters"]["slots"] == 128
    del manifest["parameters"]["slots"]  # as written before slots were recorded
    manifest["manifest_sha256"] = saved_manifest.manifest_digest(manifest)
    manifest_path.write_text(json.dumps(manifest))
    assert load_index(str(new)).parameters["slots"] < 128  # the default reads fewer slots

    second = corpus.write_jsonl(tmp_path / "second.jsonl", ["C", "B", "E", "F", "short"])
    results = [
        run(RunOptions([str(second)], default, read, against=str(index), progress=False))
        for index in (old, new)
    ]
    for r in results:
        assert r.saved_match.tolist() == [0, 0, 1, 1, -1]
        assert r.cluster.tolist() == [0, 0, 2, 2, 4]
    assert results[0].summary["candidates"] == results[1].summary["candidates"]
    assert results[0].summary["banding"] == results[1].summary["banding"]


def test_an_index_that_cannot_take_the_place_of_the_earlier_one_leaves_it_there(saved, monkeypatch):
    path, rows, ids = saved
    real = os.replace
    before = sorted(os.listdir(path / "versions"))

    def replace(src, dst):
        # the new manifest cannot be put in place of the earlier one
        if dst == str(path / "index.json"):
            raise OSError(errno.EIO, "Input/output error")
        return real(src, dst)

    monkeypatch.setattr(saved_save.os, "replace", replace)
    with pytest.raises(OSError, match="Input/output error"):
        save_index(str(path), PARAMS, [rows[:2]], [ids.slice(0, 2)], 2)
    monkeypatch.undo()
    assert load_index(str(path), EXPECTED).ids.equals(ids)
    assert not [n for n in os.listdir(path.parent) if n.startswith(".velmora-index-")]
    # neither the new version nor its manifest is left beside the earlier one
    assert sorted(os.listdir(path)) == ["index.json", "versions"]
    assert sorted(os.listdir(path / "versions")) == before


def test_a_large_gather_split_between_threads_reads_what_one_read_does(tmp_path, monkeypatch):
    from concurrent.futures import ThreadPoolExecutor

    monkeypatch.setattr(row_reads, "SPLIT_ROWS", 8)
    data = np.random.default_rng(4).integers(0, 2**64, size=(200, 3), dtype=np.uint64)
    path = tmp_path / "rows.bin"
    path.write_bytes(data.tobytes())
    rows = np.random.default_rng(5).integers(0, 200, size=300)  # repeats, any order
    fd = os.open(path, os.O_RDONLY)
    try:
        with ThreadPoolExecutor(3) as pool:
            for parts in (1, 2, 3, 7):
                got = row_reads.pread_rows(fd, 0, 3, rows, pool, parts)
                np.testing.assert_array_equal(got, data[rows])
            unique = np.unique(rows)
            np.testing.assert_array_equal(
                row_reads.pread_unique(fd, 0, 3, unique, pool, 3), data[unique]
            )
            os.truncate(path, 150 * 24)  # one piece runs past the end: no rows at all
            assert row_reads.pread_rows(fd, 0, 3, rows, pool, 3) is None
    finally:
        os.close(fd)


def test_pair_similarity_is_the_fraction_of_equal_positions():
    rng = np.random.default_rng(6)
    rows = rng.integers(0, 4, size=(40, 16), dtype=np.uint64)  # many equal positions
    rows[7] = rows[3]  # one identical pair
    a = rng.integers(0, 40, size=500)
    b = rng.integers(0, 40, size=500)
    a[:2], b[:2] = [3, 5], [7, 5]
    got = _native.pair_similarity(rows, a, b)
    listed = rows.tolist()
    model = [
        sum(x == y for x, y in zip(listed[i], listed[j], strict=True)) / 16
        for i, j in zip(a.tolist(), b.tolist(), strict=True)
    ]
    assert got.tolist() == model
    assert got[0] == got[1] == 1.0
    assert _native.pair_similarity(rows, a[:0], b[:0]).shape == (0,)
    for bad_a, bad_b, error in [
        ([40], [0], IndexError),
        ([0], [-1], IndexError),
        ([0, 1], [1], ValueError),
    ]:
        with pytest.raises(error):
            _native.pair_similarity(rows, np.array(bad_a), np.array(bad_b))
    with pytest.raises(TypeError):
        _native.pair_similarity(rows.astype(np.float64), a, b)


@pytest.mark.parametrize(
    "rows",
    [
        [5, 0, 5, 2, 3, 4, 11],  # repeats, a run of neighbours, the last row
        list(range(12)),  # the whole file in one run
        [7],
        [],
    ],
)
def test_rows_are_read_by_number_as_numpy_takes_them(tmp_path, rows):
    # a header before row 0, as a saved .npy file has
    data = np.random.default_rng(3).integers(0, 2**64, size=(12, 5), dtype=np.uint64)
    path = tmp_path / "rows.bin"
    path.write_bytes(b"h" * 24 + data.tobytes())
    fd = os.open(path, os.O_RDONLY)
    try:
        got = row_reads.pread_rows(fd, 24, 5, np.array(rows, dtype=np.int64))
        np.testing.assert_array_equal(got, data[rows].reshape(len(rows), 5))
        # a file that ends inside a row, or before it, holds none of the rows asked
        os.truncate(path, 24 + 11 * 40 + 8)
        assert row_reads.pread_rows(fd, 24, 5, np.array([3, 11])) is None
        assert row_reads.pread_rows(fd, 24, 5, np.array([12])) is None
        with pytest.raises(ValueError, match="negative"):
            row_reads.pread_rows(fd, 24, 5, np.array([-1, 2]))
    finally:
        os.close(fd)
    with pytest.raises(OSError):
        row_reads.pread_rows(fd, 24, 5, np.array([1]))  # a closed file

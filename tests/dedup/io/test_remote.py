"""Inputs, outputs and saved indexes at URLs, each run against the same files run locally.

The local run is the reference: a run over the same files stored at a URL must
give the same clusters, pairs, saved sketches and deduplicated copies, with the
URL in place of the local directory in every id and source. S3 is an
S3-compatible server on 127.0.0.1 started for these tests (moto); memory://
covers the quick cases without a server.
"""

from __future__ import annotations

import gzip
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import fsspec
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup.io import Problems, ReadOptions, expand_inputs, read_batches, writers
from velmora_dedup.io.locks import LOCK_NAME
from velmora_dedup.io.writers import PARTIAL_PREFIX

TEXTS = corpus.texts()
FLAGS = ["--quiet", "--threshold", str(corpus.THRESHOLD)]


def _jsonl(names: list[str], bad: bool = False) -> bytes:
    lines = [json.dumps({"text": TEXTS[n]}) for n in names]
    if bad:
        lines.insert(1, "{not json")  # warned about, and the rest still read
    return ("\n".join(lines) + "\n").encode()


def _parquet(names: list[str]) -> bytes:
    sink = pa.BufferOutputStream()
    pq.write_table(pa.table({"text": [TEXTS[n] for n in names]}), sink, row_group_size=2)
    return sink.getvalue().to_pybytes()


# A sharded corpus: JSON Lines (one gzipped), Parquet of several row groups, a
# text file, and subdirectories. z-notes.txt sorts after the shards but is read
# before more/: a directory's files come before its subdirectories, which a
# plain sort of the full names would not give.
FILES = {
    "shard-0.jsonl": _jsonl(["A", "D", "G", "short"]),
    "shard-1.jsonl.gz": gzip.compress(_jsonl(["B", "E", "empty"], bad=True), mtime=0),
    "z-notes.txt": TEXTS["F"].encode(),
    "more/shard-2.parquet": _parquet(["C", "E", "F", "A", "G"]),
    "more/deep/shard-3.jsonl": _jsonl(["D", "G"]),
}


@pytest.fixture
def data(tmp_path) -> Path:
    root = tmp_path / "data"
    for name, content in FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(content)
    return root


def _upload(fs, local: Path, url: str) -> None:
    for name in FILES:
        fs.pipe_file(f"{url}/{name}", (local / name).read_bytes())


def _run(*args: str) -> int:
    return cli.main([*args, *FLAGS])


def _rows(table: pa.Table, prefix: str) -> list[dict]:
    """The table's rows with ``prefix`` (the directory the inputs were under) cut from
    every path-bearing value, so a local and a remote run compare as equal."""
    out = []
    for row in table.to_pylist():
        for key, value in row.items():
            if isinstance(value, str) and value.startswith(prefix):
                row[key] = "<data>" + value[len(prefix) :]
        out.append(row)
    return out


def _read_table(fs, path: str) -> pa.Table:
    with fs.open(path, "rb") as f:
        return pq.read_table(f)


def _tree(fs, root: str) -> dict[str, bytes]:
    """Every file below ``root``, by path relative to it, with its bytes."""
    root = fs._strip_protocol(root).rstrip("/")
    return {p[len(root) + 1 :]: fs.cat_file(p) for p in fs.find(root)}


def _same_answer(local_out: Path, fs, remote_out: str, local_prefix: str, url_prefix: str):
    """The remote run's tables equal the local run's with paths mapped; its outputs are
    exactly the local run's names (no lock, no upload left behind)."""
    local_fs = fsspec.filesystem("file")
    for name in ("clusters.parquet", "pairs.parquet"):
        here = _rows(pq.read_table(local_out / name), local_prefix)
        there = _rows(_read_table(fs, f"{remote_out}/{name}"), url_prefix)
        assert there == here, name
    local_files = _tree(local_fs, str(local_out))
    remote_files = _tree(fs, remote_out)
    assert sorted(remote_files) == sorted(local_files)
    for name, content in local_files.items():
        if name.startswith("deduplicated/"):
            ours = remote_files[name]
            if name.endswith(".gz"):
                # bytes 4-7 of a gzip member are the time it was written
                ours, content = ours[:4] + ours[8:], content[:4] + content[8:]
            assert ours == content, name
    summary = json.loads(remote_files["summary.json"])
    assert summary["documents"] == json.loads(local_files["summary.json"])["documents"]
    return summary


# ---- S3, through a server on 127.0.0.1 --------------------------------------------


def test_s3_inputs_outputs_and_saved_index_give_the_local_answer(s3, data, tmp_path):
    _upload(s3, data, "corpus/data")
    url = "s3://corpus/data"
    local = tmp_path / "local"
    dedup = ["--write-deduplicated"]
    index = str(tmp_path / "i")
    assert _run(str(data), "--output-dir", str(local), *dedup, "--save-index", index) == 0
    assert _run(url, "--output-dir", "s3://out/run1", *dedup, "--save-index", "s3://out/idx") == 0

    summary = _same_answer(local, s3, "s3://out/run1", str(data), url)
    assert summary["documents_removed"] > 0
    # the saved sketches are the same bytes; the ids the same but for the prefix (each
    # in the version its manifest names)
    here = tmp_path / "i" / json.loads((tmp_path / "i" / "index.json").read_text())["data"]
    there = "out/idx/" + json.loads(s3.cat_file("out/idx/index.json"))["data"]
    assert s3.cat_file(f"{there}/sketches.npy") == (here / "sketches.npy").read_bytes()
    assert _rows(_read_table(s3, f"{there}/ids.parquet"), url) == _rows(
        pq.read_table(here / "ids.parquet"), str(data)
    )
    assert sorted(s3.ls("out/idx", detail=False)) == [
        f"out/idx/{n}" for n in ("index.json", "versions")
    ]
    assert s3.ls("out/idx/versions", detail=False) == [there]  # no lock, no upload left
    assert sorted(s3.ls(there, detail=False)) == [
        f"{there}/{n}" for n in ("bands", "ids.parquet", "sketches.npy")
    ]
    # the sorted band rows too
    local_bands = sorted(os.listdir(here / "bands"))
    assert [p.rsplit("/", 1)[1] for p in sorted(s3.ls(f"{there}/bands", detail=False))] == (
        local_bands
    )
    for name in local_bands:
        assert s3.cat_file(f"{there}/bands/{name}") == (here / "bands" / name).read_bytes()

    # A later run against the saved index, both ways; its outputs replace nothing else.
    local2 = tmp_path / "local2"
    assert _run(str(data / "more"), "--against", index, "--output-dir", str(local2)) == 0
    assert _run(f"{url}/more", "--against", "s3://out/idx", "--output-dir", "s3://out/run2") == 0
    summary = _same_answer(local2, s3, "s3://out/run2", str(data), url)
    assert summary["matched_saved"] > 0


# ---- memory://: the same checks without a server ----------------------------------


@pytest.fixture
def memory():
    fs = fsspec.filesystem("memory")
    yield fs
    fs.store.clear()  # one store for the whole process
    fs.pseudo_dirs[:] = [""]


@pytest.mark.parametrize(
    "arg",
    ["", "/shard-*", "/more", "/more/*", "/shard-1.jsonl.gz", "/*/deep"],
    ids=["directory", "glob", "subdirectory", "glob of files and directories", "file", "deep"],
)
def test_every_input_form_reads_what_the_local_path_reads(memory, data, arg, tmp_path):
    _upload(memory, data, "memory://bucket/data")
    url = "memory:///bucket/data"  # as the file system names what it lists
    problems = Problems(silent=True)
    here = expand_inputs([str(data) + arg], ReadOptions(), problems)
    there = expand_inputs([url + arg], ReadOptions(), problems)
    assert [(s.path[len(url) :], s.kind) for s in there] == [
        (s.path[len(str(data)) :], s.kind) for s in here
    ]
    assert len(here) > 0 and problems.total == 0

    local = tmp_path / "out"
    assert _run(str(data) + arg, "--output-dir", str(local), "--write-deduplicated") == 0
    assert _run(url + arg, "--output-dir", "memory://out/run", "--write-deduplicated") == 0
    _same_answer(local, memory, "memory://out/run", str(data), url)


def test_missing_urls_are_warned_about_and_the_rest_read(memory, data, capsys):
    _upload(memory, data, "memory://bucket/data")
    args = ["memory://bucket/data/shard-0.jsonl", "memory://bucket/nothing", "memory://b/*.x"]
    assert _run(*args, "--output-dir", "memory://out/run") == 0
    err = capsys.readouterr().err
    assert "memory://bucket/nothing: no such file or directory" in err
    assert "memory://b/*.x: no file matches this pattern" in err
    assert json.loads(memory.cat_file("/out/run/summary.json"))["documents"] == 4
    assert _run(*args[1:], "--output-dir", "memory://out/run", "--strict") == 1


def _dead_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.mark.parametrize(
    ("lock", "refused"),
    [
        (None, False),
        (f"{socket.gethostname()} {{dead}} token", False),  # a killed run of this machine
        ("elsewhere 1 token", True),  # another machine's: cannot tell, so refused
        # this very process: another thread's run, or a leftover; cannot tell, so refused
        (f"{socket.gethostname()} {os.getpid()} token", True),
    ],
    ids=["free", "dead here", "other host", "own pid"],
)
def test_remote_lock_and_leftovers(memory, data, capsys, lock, refused):
    _upload(memory, data, "memory://bucket/data")
    out = "memory://out/run"
    assert _run("memory://bucket/data", "--output-dir", out, "--jsonl") == 0
    before = _tree(memory, out)
    memory.pipe_file(f"/out/run/{PARTIAL_PREFIX}killed/clusters.parquet", b"old upload")
    if lock is not None:
        memory.pipe_file(f"/out/run/{LOCK_NAME}", lock.format(dead=_dead_pid()).encode())
    capsys.readouterr()
    code = _run("memory://bucket/data/more", "--output-dir", out)
    err = capsys.readouterr().err
    after = _tree(memory, out)
    if refused:
        assert code == 1
        assert err.count("\n") == 1 and "is in use by another velmora-dedup run" in err
        assert f"remove {out}/{LOCK_NAME}" in err
        del after[LOCK_NAME]
        del after[f"{PARTIAL_PREFIX}killed/clusters.parquet"]
        assert after == before  # nothing touched
    else:
        assert code == 0, err
        # every output of the earlier run replaced or gone; no lock, no upload left
        assert sorted(after) == sorted(n for n in before if not n.endswith(".jsonl"))
        assert json.loads(after["summary.json"])["documents"] == 7


def test_a_failed_upload_leaves_the_previous_outputs(memory, data, monkeypatch, capsys):
    _upload(memory, data, "memory://bucket/data")
    out = "memory://out/run"
    assert _run("memory://bucket/data", "--output-dir", out, "--write-deduplicated") == 0
    before = _tree(memory, out)
    calls = []
    real = type(memory).put_file

    def flaky(self, lpath, rpath, **kw):
        calls.append(rpath)
        if len(calls) == 3:
            raise OSError("connection reset")
        return real(self, lpath, rpath, **kw)

    monkeypatch.setattr(type(memory), "put_file", flaky)
    capsys.readouterr()
    assert _run("memory://bucket/data/more", "--output-dir", out, "--write-deduplicated") == 1
    err = capsys.readouterr().err
    assert err == "velmora-dedup: error: connection reset\n"
    assert _tree(memory, out) == before  # the old set whole: no upload, no lock left


def test_saved_index_refusals_name_the_url(memory, data, capsys):
    _upload(memory, data, "memory://bucket/data")
    idx = "memory://out/idx"
    assert _run("memory://bucket/data", "--save-index", idx) == 0
    capsys.readouterr()
    # not an index: never replaced
    memory.pipe_file("/out/other/notes.txt", b"mine")
    assert _run("memory://bucket/data", "--save-index", "memory://out/other") == 2
    err = capsys.readouterr().err
    assert err == (
        "velmora-dedup: error: --save-index: memory://out/other exists and is not a "
        "saved index; not replacing it\n"
    )
    assert memory.cat_file("/out/other/notes.txt") == b"mine"
    # a flipped byte in the sketches is caught on the downloaded copy, and said of the URL
    there = "/out/idx/" + json.loads(memory.cat_file("/out/idx/index.json"))["data"]
    sketches = bytearray(memory.cat_file(f"{there}/sketches.npy"))
    sketches[-1] ^= 1
    memory.pipe_file(f"{there}/sketches.npy", bytes(sketches))
    assert _run("memory://bucket/data/more", "--against", idx) == 1
    assert capsys.readouterr().err == (
        f"velmora-dedup: error: saved index {idx}: sketches.npy does not match its checksum "
        "(the file was altered)\n"
    )
    assert _run("memory://bucket/data", "--against", "memory://out/none") == 1
    assert "saved index memory://out/none: no such directory" in capsys.readouterr().err


# ---- what is refused before any work, and what a local run never loads ---------------


@pytest.mark.parametrize(
    ("args", "code", "says"),
    [
        (
            ["gs://bucket/x.jsonl"],
            1,
            "gs://bucket/x.jsonl: no file system for gs:// (pip install gcsfs)",
        ),
        (["{data}", "--output-dir", "hf://datasets/me/out"], 1, "(pip install huggingface_hub)"),
        (
            ["{data}", "--save-index", "gs://b/idx"],
            2,
            "--save-index: gs://b/idx: no file system for gs://",
        ),
        (
            ["{data}", "--against", "gs://b/idx"],
            1,
            "gs://b/idx: no file system for gs:// (pip install gcsfs)",
        ),
        (["nosuch://b/x"], 1, "no file system for nosuch:// (Protocol not known: nosuch"),
    ],
    ids=["input", "output", "save index", "against", "unknown"],
)
def test_a_url_without_its_file_system_is_one_line(data, monkeypatch, capsys, args, code, says):
    for module in ("gcsfs", "huggingface_hub"):
        monkeypatch.setitem(sys.modules, module, None)  # absent, whatever is installed
    for protocol in ("gs", "hf"):
        monkeypatch.delitem(sys.modules["fsspec.registry"]._registry, protocol, raising=False)
    assert _run(*[a.format(data=data) for a in args]) == code
    err = capsys.readouterr().err
    assert err.startswith("velmora-dedup: error: ") and err.count("\n") == 1
    assert says in err


def test_without_fsspec_a_url_names_the_extra(data, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "fsspec.core", None)  # import fails as if not installed
    assert _run("s3://bucket/x.jsonl") == 1
    assert capsys.readouterr().err == (
        "velmora-dedup: error: s3://bucket/x.jsonl: URLs are read through fsspec, which is "
        "not installed (pip install 'Velmora[s3]')\n"
    )


def test_a_local_run_does_not_import_fsspec(data, tmp_path):
    code = (
        "import sys; from velmora_dedup import cli; "
        f"code = cli.main([{str(data)!r}, '--output-dir', {str(tmp_path / 'out')!r}, "
        f"'--write-deduplicated', '--save-index', {str(tmp_path / 'idx')!r}, '--quiet']); "
        "assert code == 0, code; "
        "assert 'fsspec' not in sys.modules, 'fsspec imported'"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_dask_engine_reads_and_writes_s3(s3, s3_server, data, tmp_path, monkeypatch):
    """The workers are processes of their own: they reach the server through the
    environment, as a cluster's workers would be configured."""
    monkeypatch.setenv("AWS_ENDPOINT_URL", s3_server)
    _upload(s3, data, "corpus/data")
    url = "s3://corpus/data"
    local = tmp_path / "local"
    assert _run(str(data), "--output-dir", str(local), "--write-deduplicated") == 0
    dask = ["--engine", "dask", "--workers", "1"]
    assert _run(url, *dask, "--output-dir", "s3://out/dask", "--write-deduplicated") == 0
    s3.invalidate_cache()
    for name in ("clusters.parquet", "pairs.parquet"):
        here = _rows(pq.read_table(local / name), str(data))
        parts = sorted(s3.find(f"out/dask/{name}"))
        there = _rows(pa.concat_tables(_read_table(s3, p) for p in parts), url)
        # (its parts come in no fixed order of rows)
        names = ("id", "id_a", "id_b")
        assert sorted(there, key=lambda r: [str(r.get(k)) for k in names]) == sorted(
            here, key=lambda r: [str(r.get(k)) for k in names]
        ), name
    copies = _tree(s3, "s3://out/dask/deduplicated")
    expected = _tree(fsspec.filesystem("file"), str(local / "deduplicated"))
    assert sorted(copies) == sorted(expected)
    for name, content in expected.items():
        if name.endswith(".gz"):
            content, copies[name] = content[:4] + content[8:], copies[name][:4] + copies[name][8:]
        assert copies[name] == content, name


def test_a_remote_input_changed_before_its_copy_is_refused(memory, data, tmp_path):
    from velmora_dedup.errors import InputChangedError
    from velmora_dedup.io.writers import snapshot_sources, write_deduplicated

    _upload(memory, data, "memory://bucket/data")
    sources = expand_inputs(["memory://bucket/data/shard-0.jsonl"], ReadOptions(), Problems())
    list(read_batches(sources, ReadOptions(), Problems()))
    snapshots = snapshot_sources(sources)
    keep = np.ones(sources[0].num_docs, dtype=bool)
    write_deduplicated(str(tmp_path / "a"), sources, keep, ReadOptions(), snapshots=snapshots)
    # the same size, other bytes: only the store's version of the object tells
    content = bytearray(FILES["shard-0.jsonl"])
    content[20] ^= 1
    memory.pipe_file("/bucket/data/shard-0.jsonl", bytes(content))
    with pytest.raises(InputChangedError, match="memory://bucket/data/shard-0.jsonl was changed"):
        write_deduplicated(str(tmp_path / "b"), sources, keep, ReadOptions(), snapshots=snapshots)


def test_file_urls_read_through_fsspec_and_write_as_local_paths(data, tmp_path, monkeypatch):
    def remote(*args):
        raise AssertionError("a file:// output went through the remote staging")

    monkeypatch.setattr(writers, "RemoteStaging", remote)
    out = tmp_path / "out"
    assert (
        _run(f"file://{data}", "--output-dir", f"file://{out}", "--save-index", f"file://{out}/i")
        == 0
    )
    ids = pq.read_table(out / "clusters.parquet").column("id").to_pylist()
    assert ids and all(i.startswith(f"file://{data}/") for i in ids)
    assert (out / "i" / "index.json").is_file()


# ---- passes and commands over runs, with S3 in place of local paths --------------


BOILERPLATE = "this page was printed from the archive of the example society"


@pytest.mark.parametrize("name", ["docs.jsonl", "docs.jsonl.gz"])
def test_lines_reads_s3_json_lines_as_the_local_file(s3, tmp_path, name):
    from velmora_dedup.cli import lines

    text = _jsonl(["A", "B", "D", "G"]).decode()
    # a line every document holds: removed by --min-docs 2
    records = [json.loads(line) for line in text.splitlines()]
    data = "".join(
        json.dumps({"text": r["text"] + "\n" + BOILERPLATE}) + "\n" for r in records
    ).encode()
    data = gzip.compress(data, mtime=0) if name.endswith(".gz") else data
    (tmp_path / name).write_bytes(data)
    s3.pipe_file(f"corpus/{name}", data)
    local, remote = tmp_path / "local", tmp_path / "remote"
    assert lines.main([str(tmp_path / name), "--min-docs", "2", "--output-dir", str(local)]) == 0
    assert lines.main([f"s3://corpus/{name}", "--min-docs", "2", "--output-dir", str(remote)]) == 0
    summary = json.loads((remote / "summary.json").read_text())
    assert summary["lines_removed"] == len(records)
    here = json.loads((local / "summary.json").read_text())
    for key in ("documents", "lines", "lines_removed", "documents_changed", "bytes_out"):
        assert summary[key] == here[key], key
    assert pq.read_table(remote / "lines.parquet") == pq.read_table(local / "lines.parquet")
    ours, theirs = (d / "deduplicated" / name for d in (remote, local))
    if name.endswith(".gz"):
        assert gzip.decompress(ours.read_bytes()) == gzip.decompress(theirs.read_bytes())
    else:
        assert ours.read_bytes() == theirs.read_bytes()


def _page_counts(page: str) -> list[tuple[str, str]]:
    import re

    return re.findall(r'data-(count|removed-at-threshold|bin-count|removed)="?([^">]*)', page)


def _sample_texts(page: str) -> list[str]:
    import re

    return re.findall(r'<div class="doc">(.*?)</div>', page, flags=re.S)


def test_report_and_retune_read_an_s3_run_directory(s3, data, tmp_path, capsys):
    _upload(s3, data, "corpus/data")
    url = "s3://corpus/data"
    local = tmp_path / "local"
    assert _run(str(data), "--output-dir", str(local)) == 0
    assert _run(url, "--output-dir", "s3://out/run") == 0

    # the page: at the run directory's URL, with the local run's figures
    assert cli.main(["report", "s3://out/run"]) == 0
    assert capsys.readouterr().out.strip() == "s3://out/run/report.html"
    page = s3.cat_file("out/run/report.html").decode()
    assert cli.main(["report", str(local)]) == 0
    here_page = (local / "report.html").read_text()
    assert _page_counts(page) == _page_counts(here_page)
    assert len(_page_counts(page)) > 10
    # the sample texts are read back from the objects, as from the local files
    unread = "could not be read again"
    assert _sample_texts(here_page) and unread not in here_page
    assert unread not in page
    assert _sample_texts(page) == _sample_texts(here_page)

    # retune: from the URL, to a URL and to a local directory, as from the local run
    flags = ["--threshold", "0.9", "--write-deduplicated", "--quiet"]
    assert cli.main(["retune", str(local), "--output-dir", str(tmp_path / "re"), *flags]) == 0
    assert cli.main(["retune", "s3://out/run", "--output-dir", "s3://out/re", *flags]) == 0
    assert cli.main(["retune", "s3://out/run", "--output-dir", str(tmp_path / "re2"), *flags]) == 0
    here = _rows(pq.read_table(tmp_path / "re" / "clusters.parquet"), str(data))
    assert _rows(_read_table(s3, "out/re/clusters.parquet"), url) == here
    assert _rows(pq.read_table(tmp_path / "re2" / "clusters.parquet"), url) == here
    local_copies = _tree(fsspec.filesystem("file"), str(tmp_path / "re" / "deduplicated"))
    assert local_copies
    for name, content in _tree(s3, "out/re/deduplicated").items():
        if name.endswith(".gz"):
            content = gzip.decompress(content)
            assert content == gzip.decompress(local_copies[name]), name
        else:
            assert content == local_copies[name], name
    assert sorted(_tree(s3, "out/re/deduplicated")) == sorted(local_copies)
    # an output URL that is the run directory's, spelt otherwise, is refused
    capsys.readouterr()
    assert cli.main(["retune", "s3://out/run", "--output-dir", "s3://out/run/", *flags]) == 1
    assert "another directory than RUN_DIR" in capsys.readouterr().err


def test_an_s3_input_changed_after_the_run_is_refused_and_named(s3, data, tmp_path, capsys):
    _upload(s3, data, "corpus/data")
    url = "s3://corpus/data"
    assert _run(url, "--output-dir", "s3://out/run") == 0
    summary = json.loads(s3.cat_file("out/run/summary.json"))
    assert {e["path"] for e in summary["input_files"]} == {f"{url}/{n}" for n in FILES}
    changed = f"{url}/shard-0.jsonl"
    s3.pipe_file(changed.removeprefix("s3://"), b'{"text": "inserted"}\n' + FILES["shard-0.jsonl"])
    capsys.readouterr()
    argv = ["retune", "s3://out/run", "--threshold", "0.9", "--output-dir", "s3://out/re"]
    assert cli.main([*argv, "--write-deduplicated", "--quiet"]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and changed in err and "bytes, the run read" in err, err
    assert not s3.exists("out/re/summary.json")
    assert cli.main(["report", "s3://out/run"]) == 0
    page = s3.cat_file("out/run/report.html").decode()
    assert f"{changed} is " in page and "its sample texts are not shown" in page

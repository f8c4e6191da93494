"""The velmora-dedup command: each input format and their mix, outputs, bad input, exit codes."""

import gzip
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.engines.local import RunOptions, run
from velmora_dedup.io import ReadOptions, tables, writers
from velmora_dedup.io.tables import BUCKET_SCHEMA, CANDIDATE_SCHEMA

BASE = ["--threshold", str(corpus.THRESHOLD), "--min-words", "10", "--quiet"]
FIELDS = ["--id-field", "id", "--column", "body", "--id-column", "doc"]


def name_of(doc_id: str) -> str:
    """Corpus name of an id: the JSON Lines / Parquet id, or a text file's name."""
    base = os.path.basename(doc_id)
    return base.split("-", 1)[1].removesuffix(".txt") if base.endswith(".txt") else doc_id


def make_inputs(tmp_path: Path, layout: str) -> list[str]:
    names = corpus.NAMES
    if layout == "text":
        return [str(corpus.write_tree(tmp_path / "tree", names))]
    if layout == "jsonl":
        return [str(corpus.write_jsonl(tmp_path / "docs.jsonl", names))]
    if layout == "jsonl.gz":
        return [str(corpus.write_jsonl(tmp_path / "docs.jsonl.gz", names))]
    if layout == "parquet":
        return [str(corpus.write_parquet(tmp_path / "docs.parquet", names))]
    # mix: a text tree, a JSON Lines file and Parquet shards matched by a glob
    shards = tmp_path / "shards"
    shards.mkdir()
    corpus.write_parquet(shards / "0.parquet", names[4:6])
    corpus.write_parquet(shards / "1.parquet", names[6:])
    return [
        str(corpus.write_tree(tmp_path / "tree", names[:2])),
        str(corpus.write_jsonl(tmp_path / "docs.jsonl", names[2:4])),
        str(shards / "*.parquet"),
    ]


def run_cli(args, capsys=None):
    code = cli.main([str(a) for a in args])
    out = capsys.readouterr() if capsys is not None else None
    return code, out


def read_clusters(out: Path) -> list[dict]:
    return pq.read_table(out / "clusters.parquet").to_pylist()


@pytest.mark.parametrize("layout", ["text", "jsonl", "jsonl.gz", "parquet", "mix"])
def test_every_input_format_gives_the_planted_clusters(tmp_path, layout):
    out = tmp_path / "out"
    code, _ = run_cli(
        [
            *make_inputs(tmp_path, layout),
            *BASE,
            *FIELDS,
            "--output-dir",
            out,
            "--write-deduplicated",
            "--jsonl",
        ]
    )
    assert code == 0
    rows = read_clusters(out)
    names = [name_of(r["id"]) for r in rows]
    assert names == corpus.NAMES  # input order
    groups = {}
    for r in rows:
        groups.setdefault(r["cluster"], set()).add(name_of(r["id"]))
    assert sorted((g for g in groups.values() if len(g) > 1), key=min) == sorted(
        corpus.CLUSTERS, key=min
    )
    assert {name_of(r["id"]) for r in rows if r["keep"]} == corpus.KEPT
    assert {name_of(r["id"]) for r in rows if r["too_short"]} == {"short", "empty"}
    # where a document came from
    for r in rows:
        assert os.path.exists(r["source"])
        kind = (
            "jsonl"
            if ".jsonl" in r["source"]
            else "parquet"
            if ".parquet" in r["source"]
            else "text"
        )
        assert (r["line"] is not None) == (kind == "jsonl")
        assert (r["row"] is not None) == (kind == "parquet")
    # the JSON Lines copies hold the same rows
    copy = [json.loads(line) for line in (out / "clusters.jsonl").read_text().splitlines()]
    assert copy == rows
    pairs = pq.read_table(out / "pairs.parquet")
    assert pairs.schema == tables.PAIR_SCHEMA
    assert [
        json.loads(line) for line in (out / "pairs.jsonl").read_text().splitlines()
    ] == pairs.to_pylist()
    summary = json.loads((out / "summary.json").read_text())
    assert (summary["documents"], summary["too_short"], summary["documents_removed"]) == (
        9,
        2,
        9 - len(corpus.KEPT),
    )
    assert {name_of(i) for i in deduplicated_ids(out / "deduplicated")} == corpus.KEPT


def deduplicated_ids(root: Path) -> list[str]:
    """Document ids found in a deduplicated copy, whatever the format of each file."""
    ids = []
    for path in sorted(root.rglob("*")):
        if path.is_dir():
            continue
        if path.suffix == ".parquet":
            ids += pq.read_table(path).column("doc").to_pylist()
        elif ".jsonl" in path.name:
            data = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
            ids += [json.loads(line)["id"] for line in data.decode().splitlines()]
        else:
            ids.append(path.name)
    return ids


def test_output_schemas(tmp_path):
    out = tmp_path / "out"
    assert run_cli([*make_inputs(tmp_path, "mix"), *BASE, *FIELDS, "--output-dir", out])[0] == 0
    assert pq.read_schema(out / "clusters.parquet").remove_metadata() == tables.CLUSTER_SCHEMA
    assert [f.name for f in tables.CLUSTER_SCHEMA] == [
        "id",
        "source",
        "line",
        "row",
        "cluster",
        "keep",
        "too_short",
        "duplicate_of",
        "similarity",
    ]
    assert [f.name for f in tables.PAIR_SCHEMA] == ["id_a", "id_b", "similarity"]
    assert pq.read_schema(out / "candidates.parquet").remove_metadata() == CANDIDATE_SCHEMA
    assert [f.name for f in CANDIDATE_SCHEMA] == ["id_a", "id_b", "similarity", "a", "b", "exact"]
    assert pq.read_schema(out / "candidate_buckets.parquet").remove_metadata() == BUCKET_SCHEMA
    assert [f.name for f in BUCKET_SCHEMA] == ["id", "document", "buckets", "sketch"]
    assert sorted(os.listdir(out)) == [
        "candidate_buckets.parquet",
        "candidates.parquet",
        "clusters.parquet",
        "pairs.parquet",
        "summary.json",
    ]


# ---- bad input --------------------------------------------------------------------


BAD_LINES = {
    1: "{not json",
    3: json.dumps({"id": "no-text"}),
    5: json.dumps({"id": "number", "text": 42}),
    6: "[1, 2]",
}


def write_bad_jsonl(tmp_path):
    path = corpus.write_jsonl(tmp_path / "bad.jsonl", corpus.NAMES, BAD_LINES)
    raw = path.read_bytes() + b'{"id": "latin1", "text": "caf\xe9"}\n'
    raw += b"[" * 100_000 + b"\n"  # nested past the parser's recursion limit
    path.write_bytes(raw)
    return path


BAD_WARNINGS = [
    (2, "not valid JSON"),
    (5, "no 'text' field"),
    (8, "field 'text' is int, not a string"),
    (10, "not a JSON object"),
    (14, "not UTF-8"),
    (15, "not valid JSON"),
]


@pytest.mark.parametrize("drop_bad", [False, True], ids=["passed through", "dropped"])
def test_bad_records_are_warned_counted_and_skipped(tmp_path, capsys, drop_bad):
    path = write_bad_jsonl(tmp_path)
    out = tmp_path / "out"
    code, io = run_cli(
        [
            path,
            tmp_path / "missing.jsonl",
            *BASE,
            *FIELDS,
            "--output-dir",
            out,
            "--write-deduplicated",
            *(["--drop-bad"] if drop_bad else []),
        ],
        capsys,
    )
    assert code == 0
    where = str(path)
    for line, message in BAD_WARNINGS:
        assert f"{where}:{line}: {message}" in io.err
    assert f"{tmp_path / 'missing.jsonl'}: no such file or directory" in io.err
    summary = json.loads((out / "summary.json").read_text())
    assert summary["bad_input"] == 7
    assert summary["bad_input_by_kind"] == {
        "bad JSON": 2,
        "bad record": 3,
        "missing path": 1,
        "undecodable text": 1,
    }
    assert [r["id"] for r in read_clusters(out)] == corpus.NAMES  # nothing else lost
    # the copy holds the kept documents' own lines, and the bad ones in their place
    # unless they are dropped
    copy = (out / "deduplicated" / "bad.jsonl").read_bytes().splitlines(keepends=True)
    kept = [r["line"] for r in read_clusters(out) if r["keep"]]
    bad = [] if drop_bad else [line for line, _ in BAD_WARNINGS]
    assert copy == [path.read_bytes().splitlines(keepends=True)[k - 1] for k in sorted(kept + bad)]
    documents = [line for k, line in zip(sorted(kept + bad), copy, strict=True) if k in kept]
    assert {json.loads(line)["id"] for line in documents} == corpus.KEPT
    counts = (summary["records_passed_through"], summary["records_dropped_bad"])
    assert counts == ((0, 6) if drop_bad else (6, 0))


def test_deduplicated_copy_of_a_damaged_gzip_keeps_what_was_read(tmp_path, capsys):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl.gz", corpus.NAMES * 40)
    path.write_bytes(path.read_bytes()[:-200])
    out = tmp_path / "out"
    code, io = run_cli([path, *BASE, *FIELDS, "--output-dir", out, "--write-deduplicated"], capsys)
    assert code == 0 and "cannot read after line" in io.err
    rows = read_clusters(out)
    copy = gzip.decompress((out / "deduplicated" / "docs.jsonl.gz").read_bytes()).splitlines()
    assert 0 < len(copy) == sum(r["keep"] for r in rows) < len(rows)


@pytest.mark.parametrize(
    "tree",
    [
        {"ok.txt": b"fine words here", "bin.dat": b"a\0b"},
        {"ok.txt": b"fine words here", "latin.txt": b"caf\xe9 au lait"},
    ],
)
def test_unusable_text_files_are_skipped(tmp_path, capsys, tree):
    for name, data in tree.items():
        (tmp_path / name).write_bytes(data)
    out = tmp_path / "out"
    code, io = run_cli([tmp_path, "--quiet", "--output-dir", out], capsys)
    assert code == 0 and "velmora-dedup: warning:" in io.err
    assert [os.path.basename(r["id"]) for r in read_clusters(out)] == ["ok.txt"]


def test_strict_stops_at_the_first_bad_input(tmp_path, capsys):
    out = tmp_path / "out"
    code, io = run_cli([write_bad_jsonl(tmp_path), *BASE, "--strict", "--output-dir", out], capsys)
    assert code == 1
    assert "velmora-dedup: error:" in io.err and ":2: not valid JSON" in io.err
    assert os.listdir(out) == []


# ---- exit codes -------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, code, message",
    [
        ([], 2, "the following arguments are required"),
        (["{input}", "--threshold", "1.5"], 2, "threshold must lie strictly between 0 and 1"),
        (["{input}", "--num-perm", "100"], 2, "--num-perm must be a power of two"),
        (["{input}", "--bands", "3"], 2, "bands must divide --num-perm (128)"),
        (["{input}", "--shingle", "token"], 2, "invalid choice"),
        (["{input}", "--jsonl"], 2, "need --output-dir"),
        (["{input}", "--against", "x", "--confirm", "exact"], 2, "cannot be used with --against"),
        (["{input}", "--against", "x", "--save-index", "x"], 2, "another directory"),
        (["{input}", "--output-dir", "x", "--save-index", "x"], 2, "than --output-dir"),
        (["{input}", "--ngram", str(10**20)], 2, "--ngram must be from 1 to 65536"),
        (["{input}", "--threads", "1000000"], 2, "--threads must be from 0 to 1024"),
        (["{input}", "--min-words", str(2**63)], 2, "--min-words must be from 0 to"),
        (["{input}", "--batch-size", str(10**20)], 2, "--batch-size must be from 1 to"),
        (["{tmp}/nothing-here", "{tmp}/none-*.jsonl"], 1, "none of the inputs could be read"),
        (["{input}", "--against", "{tmp}/no-index"], 1, "no such directory"),
        (["{input}", "--quiet"], 0, ""),
    ],
)
def test_exit_codes_and_messages(tmp_path, capsys, args, code, message):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    args = [a.format(input=path, tmp=tmp_path) for a in args]
    if code == 2:
        with pytest.raises(SystemExit) as exit_info:
            cli.main(args)
        got, err = exit_info.value.code, capsys.readouterr().err
    else:
        got, io = run_cli(args, capsys)
        err = io.err
    assert got == code
    assert message in err


def test_refused_saved_index_exits_1_naming_the_problem(tmp_path, capsys):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", ["A", "D"])
    index = tmp_path / "index"
    assert run_cli([path, "--quiet", "--save-index", index], capsys)[0] == 0
    code, io = run_cli([path, "--quiet", "--against", index, "--ngram", "3"], capsys)
    assert code == 1
    assert "made with ngram 5, this run uses 3" in io.err


def test_against_a_saved_index_names_the_saved_duplicates(tmp_path, capsys):
    first = corpus.write_jsonl(tmp_path / "first.jsonl", ["A", "D", "G"])
    second = corpus.write_jsonl(tmp_path / "second.jsonl", ["G", "E", "C", "B", "short"])
    index, out = tmp_path / "index", tmp_path / "out"
    assert run_cli([first, *BASE, *FIELDS, "--save-index", index], capsys)[0] == 0
    loud = [a for a in BASE if a != "--quiet"]
    code, io = run_cli(
        [second, *loud, *FIELDS, "--against", index, "--output-dir", out, "--top", "3"]
        + ["--cluster", "connected"],
        capsys,
    )
    assert code == 0
    rows = read_clusters(out)
    # G and E duplicate saved documents; B and C form a cluster with saved A through B
    assert [(r["id"], r["cluster"], r["keep"], r["duplicate_of_saved"]) for r in rows] == [
        ("G", 0, False, "G"),
        ("E", 1, False, "D"),
        ("C", 2, False, "A"),
        ("B", 2, False, "A"),
        ("short", 4, True, None),
    ]
    assert "4 documents removed, 4 match the saved index" in io.out
    assert "kept in the saved index as A" in io.out
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    assert "duplicate_of_saved" in capsys.readouterr().out


def test_report_lists_the_largest_clusters(tmp_path, capsys):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    code, io = run_cli(
        [path, "--threshold", corpus.THRESHOLD, *FIELDS, "--top", "1", "--cluster", "connected"],
        capsys,
    )
    assert code == 0
    assert "9 documents (1 too short" in io.out and "#1: 3 documents" in io.out
    assert "#2:" not in io.out and "\n    A\n    B\n    C\n" in io.out


@pytest.mark.parametrize(
    "flags, line",
    [
        ([], "LSH: 13 bands x 8 rows over 104 of 128 slots for threshold 0.8\n"),
        (["--bands", "8"], "LSH: 8 bands x 16 rows for threshold 0.8\n"),
        (
            ["--num-perm", "64", "--threshold", "0.95"],
            "LSH: 4 bands x 16 rows for threshold 0.95\n",
        ),
    ],
)
def test_report_names_the_banding_and_the_slots_it_reads(tmp_path, capsys, flags, line):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    out = tmp_path / "out"
    code, io = run_cli([path, "--threshold", "0.8", *FIELDS, *flags, "--output-dir", out], capsys)
    assert code == 0 and line in io.out
    banding = json.loads((out / "summary.json").read_text())["banding"]
    bands, rows = (int(w) for w in line.split()[1:5:3])
    assert (banding["bands"], banding["rows"], banding["slots"]) == (bands, rows, bands * rows)


def test_report_escapes_ids_that_would_forge_lines_or_drive_the_terminal(tmp_path, capsys):
    t = corpus.texts()
    ids = {"A": "A", "B": "B\n\n#2: 99 documents (forged)", "C": "C\x1b[2J\r\u2028"}
    path = tmp_path / "docs.jsonl"
    path.write_text("".join(json.dumps({"id": ids.get(n, n), "text": t[n]}) + "\n" for n in "ABCD"))
    code, io = run_cli(
        [path, "--threshold", corpus.THRESHOLD, "--id-field", "id", "--cluster", "connected"],
        capsys,
    )
    assert code == 0
    cluster = io.out.split("#1: 3 documents")[1].split("\n\n")[0].splitlines()[1:]
    # each id on its own line, its unprintable characters written as Python escapes
    assert cluster == ["    A", "    B\\n\\n#2: 99 documents (forged)", "    C\\x1b[2J\\r\\u2028"]
    assert "#2:" not in io.out.replace("\\n#2:", "") and "\x1b" not in io.out


def test_one_path_given_as_a_string_is_one_input(tmp_path):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    dedup = DedupOptions(threshold=corpus.THRESHOLD, min_words=10)
    read = ReadOptions(id_field="id")
    results = [
        run(RunOptions(inputs=given, dedup=dedup, read=read, progress=False))
        for given in (str(path), path, [str(path)])
    ]
    for result in results:
        assert result.summary["documents"] == len(corpus.NAMES)
        assert result.summary["bad_input"] == 0
        assert np.array_equal(result.cluster, results[-1].cluster)


# ---- refusals from inside a run ---------------------------------------------------


def save_with_a_wrong_count(monkeypatch):
    from velmora_dedup.engines.local import outputs

    real = outputs.save_index

    def wrong(path, parameters, sketches, ids, count, **kwargs):
        return real(path, parameters, sketches, ids, count + 1, **kwargs)

    monkeypatch.setattr(outputs, "save_index", wrong)
    return ["--save-index", "{tmp}/index"], "cannot save the index: expected"


def components_never_converge(monkeypatch):
    pytest.importorskip("distributed")
    pytest.importorskip("dask.dataframe")
    from velmora_dedup.decide import components

    def never_stars(frame):
        return pd.DataFrame({"n": [1]})

    monkeypatch.setattr(components, "MAX_ROUNDS", 0)
    monkeypatch.setattr(components, "star_violations", never_stars)
    return ["--engine", "dask", "--workers", "1"], "did not converge in 0 rounds"


@pytest.mark.parametrize("arrange", [save_with_a_wrong_count, components_never_converge])
def test_refusals_inside_a_run_reach_the_user_as_one_line(tmp_path, capsys, monkeypatch, arrange):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    extra, message = arrange(monkeypatch)
    extra = [a.format(tmp=tmp_path) for a in extra]
    code, io = run_cli([path, *BASE, "--output-dir", tmp_path / "out", *extra], capsys)
    assert code == 1
    assert io.err.startswith("velmora-dedup: error:") and message in io.err
    assert "Traceback" not in io.err and io.err.count("\n") == 1
    assert not (tmp_path / "out" / "summary.json").exists()


def test_every_refusal_is_one_exported_error_type():
    from velmora_dedup import DedupError
    from velmora_dedup.errors import (
        BadInputError,
        DirectoryBusyError,
        RunError,
        SavedIndexError,
        WorkSpaceError,
    )

    refusals = (
        RunError,
        SavedIndexError,
        BadInputError,
        DirectoryBusyError,
        writers.InputChangedError,
        WorkSpaceError,
    )
    assert all(issubclass(kind, DedupError) for kind in refusals)


# ---- interrupted runs ---------------------------------------------------------------


@pytest.mark.parametrize("fault", [KeyboardInterrupt, OSError])
def test_interrupted_run_leaves_no_complete_looking_output(tmp_path, capsys, monkeypatch, fault):
    inputs = make_inputs(tmp_path, "jsonl")
    out = tmp_path / "out"
    out.mkdir()
    (out / "mine.txt").write_text("kept")

    def fail(*args, **kwargs):
        raise fault("stopped")

    # the deduplicated copy is written after both tables
    monkeypatch.setattr("velmora_dedup.engines.local.outputs.write_deduplicated", fail)
    code, io = run_cli([*inputs, *BASE, "--output-dir", out, "--write-deduplicated"], capsys)
    assert code == 1 and "velmora-dedup:" in io.err
    assert os.listdir(out) == ["mine.txt"]


def test_module_entry_point(tmp_path):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "velmora_dedup",
            str(path),
            "--output-dir",
            str(tmp_path / "out"),
            "--threshold",
            str(corpus.THRESHOLD),
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert f"{9 - len(corpus.KEPT)} documents removed" in done.stdout
    assert pa.parquet.read_table(tmp_path / "out" / "clusters.parquet").num_rows == 9


@pytest.mark.parametrize("keep", [False, True])
def test_sketches_go_to_the_work_dir_which_is_cleaned_unless_kept(tmp_path, capsys, keep):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    work = tmp_path / "work"
    work.mkdir()
    code, io = run_cli([path, "--quiet", "--work-dir", work] + (["--keep-work-dir"] * keep), capsys)
    assert code == 0
    left = list(work.rglob("sketches.u64"))
    if keep:
        # one 128-value row per document that has a word, but none for an exact
        # copy of an earlier one (7 of 9 here: E is D)
        assert len(left) == 1 and left[0].stat().st_size == 7 * 128 * 8
        assert f"work directory kept: {left[0].parent}" in io.err
    else:
        assert list(work.iterdir()) == []


def keep_rule_corpus(tmp_path: Path, values: dict[str, object], parquet: bool) -> Path:
    """X, Y (X with ten more words) and Z (X with three words replaced), then G, unlike
    them; ``values`` are their "q" fields (absent when missing)."""
    t = corpus.texts()
    x = t["D"].split()
    z = list(x)
    for i in (40, 100, 160):
        z[i] = "replaced"
    texts = {"X": x, "Y": x + [f"more{i}" for i in range(10)], "Z": z, "G": t["G"].split()}
    records = []
    for name, words in texts.items():
        record = {"id": name, "text": " ".join(words)}
        if values.get(name) is not None:
            record["q"] = values[name]
        records.append(record)
    if parquet:
        path = tmp_path / "docs.parquet"
        table = pa.Table.from_pylist(
            [{**r, "q": r.get("q")} for r in records],
            schema=pa.schema([("id", pa.string()), ("text", pa.string()), ("q", pa.float64())]),
        )
        pa.parquet.write_table(table, path)
        return path
    path = tmp_path / "docs.jsonl"
    path.write_text("".join(json.dumps(r) + "\n" for r in records))
    return path


@pytest.mark.parametrize("cluster", ["representative", "connected"])
@pytest.mark.parametrize(
    ("flags", "values", "parquet", "kept"),
    [
        ([], {}, False, "X"),
        (["--keep", "longest"], {}, False, "Y"),
        (["--keep", "field", "--keep-field", "q"], {"X": 1, "Z": 7}, False, "Z"),
        (["--keep", "field", "--keep-field", "q"], {"X": 1, "Z": 7}, True, "Z"),
        # ties and missing values fall back to input order
        (["--keep", "field", "--keep-field", "q"], {"Y": 2, "Z": 2}, False, "Y"),
        (["--keep", "field", "--keep-field", "q"], {}, True, "X"),
        (["--keep", "field", "--keep-field", "q"], {"X": -1.5, "Y": -0.5}, True, "Y"),
    ],
)
def test_keep_rule_chooses_the_surviving_copy(
    tmp_path, capsys, flags, values, parquet, kept, cluster
):
    path = keep_rule_corpus(tmp_path, values, parquet)
    out = tmp_path / "out"
    id_flags = ["--id-column", "id"] if parquet else ["--id-field", "id"]
    code, _ = run_cli(
        [path, *BASE, *id_flags, *flags, "--cluster", cluster, "--output-dir", out], capsys
    )
    assert code == 0
    rows = {r["id"]: r for r in read_clusters(out)}
    names = list(rows)
    assert {n for n, r in rows.items() if r["keep"]} == {kept, "G"}
    for name in "XYZ":
        r = rows[name]
        assert r["cluster"] == names.index(kept)
        assert r["duplicate_of"] == (None if name == kept else kept)
        if name == kept:
            assert r["similarity"] is None
        elif cluster == "representative":
            assert r["similarity"] >= corpus.THRESHOLD
    summary = json.loads((out / "summary.json").read_text())
    assert (summary["cluster_mode"], summary["keep_rule"]) == (
        cluster,
        flags[1] if flags else "first",
    )


@pytest.mark.parametrize(
    ("flags", "message"),
    [
        (["--keep", "field"], "--keep field needs --keep-field NAME"),
        (["--keep-field", "q"], "--keep-field is used only with --keep field"),
        (["--keep", "biggest"], "invalid choice: 'biggest'"),
        (["--cluster", "transitive"], "invalid choice: 'transitive'"),
    ],
)
def test_keep_and_cluster_flags_are_checked(tmp_path, capsys, flags, message):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", ["A", "B"])
    with pytest.raises(SystemExit) as stop:
        cli.main([str(path), *flags])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("chosen", [None, "mimalloc"])
def test_a_local_run_imports_no_pandas_and_allocates_through_malloc(tmp_path, chosen):
    # pyarrow imports pandas on its first conversion when it is installed: a fifth
    # of a second of every run, for nothing a local run uses. And Arrow's C++ code
    # allocates through malloc, unless the environment chose otherwise.
    docs = corpus.write_jsonl(tmp_path / "docs.jsonl", ["A", "B", "D", "E"])
    out = tmp_path / "out"
    code = (
        "import sys; from velmora_dedup import cli; import pyarrow as pa; "
        # before the run sets pyarrow's own default: the pool Arrow's C++ code uses
        "pool = pa.default_memory_pool().backend_name; "
        f"code = cli.main([{str(docs)!r}, '--quiet', '--output-dir', {str(out)!r}]); "
        "print(code, 'pandas' in sys.modules, pool); import pandas"
    )
    env = {k: v for k, v in os.environ.items() if k != "ARROW_DEFAULT_MEMORY_POOL"}
    if chosen:
        env["ARROW_DEFAULT_MEMORY_POOL"] = chosen
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    # and pandas still imports afterwards
    assert done.stdout.split() == ["0", "False", chosen or "system"]
    assert pq.read_table(out / "clusters.parquet").num_rows == 4

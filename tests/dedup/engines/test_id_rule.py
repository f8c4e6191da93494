"""Which id names a JSON Lines document: its ``id`` field by default, else its file:line.

Each case writes one file of records whose id values are given by the table, runs
the command on both engines, and compares the ids in clusters.parquet with a model
written here: a string as it is, an integer in decimal, any other value as Python
writes it, and a null or missing field (or ``--id-field ''``) the record's
file:line. Everything but the ids must be the answer of the run that names every
document by its position; a run against a saved index names the saved documents
as the run that saved them did, whether or not the index records the rule.
"""

from __future__ import annotations

import hashlib
import json
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from velmora_dedup import cli
from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines import local

distributed = pytest.importorskip("distributed")

ABSENT = object()  # the record has no such field

# Five texts: an exact copy (2 of 1), a near copy (4 of 3, one word changed), one alone.
_BASE = [" ".join(f"w{(7 * k + j) % 97}" for j in range(30)) for k in range(3)]
TEXTS = [_BASE[0], _BASE[0], _BASE[1], _BASE[1].replace("w", "v", 1), _BASE[2]]

# case: (the id values of the five records, the field they are written in, flags)
CASES = {
    "string ids": (["a", "b", "c", "d", "e"], "id", []),
    "integer ids": ([10, -2, 0, 2**70, 7], "id", []),
    "no id field": ([ABSENT] * 5, "id", []),
    "null ids": ([None] * 5, "id", []),
    "mixed: per record": (["a", ABSENT, 3, None, "e"], "id", []),
    "other types, as Python writes them": ([1.5, True, ABSENT, "d", [1, 2]], "id", []),
    "--id-field given": (["k0", "k1", ABSENT, "k3", "k4"], "key", ["--id-field", "key"]),
    "positions asked for": (["a", "b", "c", "d", "e"], "id", ["--id-field", ""]),
}


def write_records(path: Path, ids: list, field: str) -> None:
    """The records, after a line that is no JSON (so lines and record numbers differ);
    with another field the records also carry an ``id`` that must not be read."""
    lines = ["not json"]
    for k, (text, value) in enumerate(zip(TEXTS, ids, strict=True)):
        record = {"text": text}
        if field != "id":
            record["id"] = f"not-this-{k}"
        if value is not ABSENT:
            record[field] = value
        lines.append(json.dumps(record))
    path.write_text("\n".join(lines) + "\n")


def model_id(value, where: str, line: int, positions: bool) -> str:
    if positions or value is ABSENT or value is None:
        return f"{where}:{line}"
    if isinstance(value, str):
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        return format(value, "d")
    return str(value)


def clusters(out: Path) -> list[dict]:
    rows = pq.read_table(out / "clusters.parquet").to_pylist()
    return sorted(rows, key=lambda r: (r["source"], r["line"]))


@pytest.fixture(scope="module")
def scheduler():
    import logging

    with (
        distributed.LocalCluster(
            n_workers=1,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client.scheduler.address


def run(path: Path, out: Path, *flags: str) -> list[dict]:
    assert cli.main([str(path), "--threshold", "0.5", *flags, "-q", "-o", str(out)]) == 0
    return clusters(out)


@pytest.mark.parametrize("engine", ["local", "dask"])
def test_a_named_id_field_no_record_has_is_refused(tmp_path, scheduler, capsys, engine):
    # unlike the default field, which is only looked for, a field the user names must exist
    path = tmp_path / "docs.jsonl"
    write_records(path, [ABSENT] * 5, "key")
    flags = ["--engine", "dask", "--scheduler", scheduler] if engine == "dask" else []
    args = [str(path), "--threshold", "0.5", "--id-field", "key", *flags, "-q"]
    assert cli.main([*args, "-o", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert "--id-field 'key' is in none of the 5 JSON Lines records read" in err
    assert "'id' (5)" in err and "'text' (5)" in err


@pytest.mark.parametrize("ids, field, flags", CASES.values(), ids=CASES.keys())
def test_ids_in_clusters_on_both_engines(tmp_path, scheduler, ids, field, flags):
    path = tmp_path / "docs.jsonl"
    write_records(path, ids, field)
    local = run(path, tmp_path / "local", *flags)
    dask = run(path, tmp_path / "dask", *flags, "--engine", "dask", "--scheduler", scheduler)
    by_position = run(path, tmp_path / "positions", "--id-field", "")
    positions = flags == ["--id-field", ""]
    want = [model_id(v, str(path), k + 2, positions) for k, v in enumerate(ids)]
    assert [r["id"] for r in local] == want
    assert dask == local
    # a removed document names the kept one by its id; nothing else depends on ids
    assert any(not r["keep"] for r in local)
    for row, plain in zip(local, by_position, strict=True):
        assert row["duplicate_of"] == (None if row["keep"] else local[row["cluster"]]["id"])
        assert {**row, "id": None, "duplicate_of": None} == {
            **plain,
            "id": None,
            "duplicate_of": None,
        }
    summary = json.loads((tmp_path / "local" / "summary.json").read_text())
    assert summary["read"]["id_field"] == (None if positions else field)


def test_the_recorded_command_reads_the_same_ids(tmp_path):
    path = tmp_path / "docs.jsonl"
    write_records(path, ["a", "b", "c", "d", "e"], "id")
    first = run(path, tmp_path / "first", "--id-field", "")
    command = json.loads((tmp_path / "first" / "summary.json").read_text())["command"]
    at = command.index("--id-field")
    assert command[at + 1] == ""
    again = tmp_path / "again"
    assert cli.main([*command[1:], "-q", "-o", str(again)]) == 0
    assert clusters(again) == first


def _forget_id_rule(index: Path) -> None:
    """The manifest as a version that recorded no id rule wrote it, signed again."""
    manifest = json.loads((index / "index.json").read_text())
    for key in ("id_field", "id_column"):
        manifest["parameters"].pop(key)
    body = {k: v for k, v in manifest.items() if k != "manifest_sha256"}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"))
    manifest["manifest_sha256"] = hashlib.sha256(text.encode()).hexdigest()
    (index / "index.json").write_text(json.dumps(manifest))


@pytest.mark.parametrize("save_flags", [[], ["--id-field", ""]], ids=["by id", "by position"])
def test_saved_index_round_trip(tmp_path, save_flags):
    saved_ids = ["s0", ABSENT, 2, "s3", "s4"]
    first, second = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    write_records(first, saved_ids, "id")
    index = tmp_path / "index"
    run(first, tmp_path / "save", *save_flags, "--save-index", str(index))
    parameters = json.loads((index / "index.json").read_text())["parameters"]
    positions = bool(save_flags)
    assert parameters["id_field"] == (None if positions else "id")
    assert parameters["id_column"] is None
    # the second corpus: copies of the first's texts under ids of its own
    write_records(second, ["n0", "n1", "n2", "n3", "n4"], "id")
    against = run(second, tmp_path / "against", "--against", str(index))
    named = [model_id(v, str(first), k + 2, positions) for k, v in enumerate(saved_ids)]
    assert [r["id"] for r in against] == ["n0", "n1", "n2", "n3", "n4"]
    # every text was saved: each new document duplicates a saved one, named as saved
    matched = [r["duplicate_of_saved"] for r in against]
    assert all(m in named for m in matched)
    assert [TEXTS[named.index(m)] for m in matched] == TEXTS
    _forget_id_rule(index)
    again = run(second, tmp_path / "old-index", "--against", str(index))
    assert again == against


def test_decontaminate_names_documents_and_items_by_their_id_fields(tmp_path):
    corpus, reference = tmp_path / "c.jsonl", tmp_path / "ref.jsonl"
    write_records(corpus, ["a", ABSENT, 3, None, "e"], "id")
    items = [" ".join(t.split()[5:20]) for t in TEXTS[::2]]
    reference.write_text(
        "".join(json.dumps({"id": f"q{k}", "text": t}) + "\n" for k, t in enumerate(items))
    )

    def pairs(name: str, *flags: str) -> list[tuple]:
        out = tmp_path / name
        argv = ["decontaminate", str(corpus), "--reference", str(reference), "-q"]
        assert cli.main([*argv, "--ngram", "5", *flags, "-o", str(out)]) == 0
        table = pq.read_table(out / "contamination.parquet").to_pylist()
        return [(r["id"], r["reference_id"], r["overlap"]) for r in table]

    plain = pairs("positions", "--id-field", "", "--reference-id-field", "")
    assert plain
    doc_id = {
        f"{corpus}:{k + 2}": model_id(v, str(corpus), k + 2, False)
        for k, v in enumerate(["a", ABSENT, 3, None, "e"])
    }
    item_id = {f"{reference}:{k + 1}": f"q{k}" for k in range(len(items))}
    assert pairs("ids") == [(doc_id[d], item_id[r], o) for d, r, o in plain]


@pytest.mark.parametrize(
    "id_field, flags",
    [("id", []), (None, ["--id-field", ""]), ("", ["--id-field", ""])],
    ids=["default", "None", "empty"],
)
def test_run_options_name_documents_as_the_command_does(tmp_path, id_field, flags):
    path = tmp_path / "docs.jsonl"
    write_records(path, ["a", ABSENT, 3, None, "e"], "id")
    read = ReadOptions() if id_field == "id" else ReadOptions(id_field=id_field)
    options = RunOptions(
        inputs=[str(path)],
        dedup=DedupOptions(threshold=0.5),
        read=read,
        output_dir=str(tmp_path / "api"),
        progress=False,
    )
    local.run(options)
    assert clusters(tmp_path / "api") == run(path, tmp_path / "command", *flags)

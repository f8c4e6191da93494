"""Ids that name more than one document are warned once, with their count."""

from __future__ import annotations

import json
from collections import Counter
from pathlib import Path

import pytest

from velmora_dedup import cli

PREFIX = "velmora-dedup: warning: "


def _shard(path: Path, ids: list) -> None:
    # distinct texts: the warning is about the ids, not about duplicates
    lines = [
        json.dumps({"key": i, "text": f"words of document {n} " * 8}) for n, i in enumerate(ids)
    ]
    path.write_text("\n".join(lines) + "\n")


# shards by their ids: repeated across shards, within one, none, integers
SHARDS = {
    "across shards": [["a", "b", "c"], ["c", "d", "a"]],
    "within one shard": [["x", "y", "x", "x"]],
    "none repeated": [["a", "b"], ["c", "d"]],
    "integer ids": [[1, 2, 3], [3, 4]],
    "many shards, one id": [["same"]] * 6,
}


@pytest.mark.parametrize("shards", SHARDS.values(), ids=SHARDS.keys())
def test_repeated_ids_are_warned_once_with_their_count(tmp_path, capsys, shards):
    inputs = []
    for k, ids in enumerate(shards):
        _shard(tmp_path / f"s{k}.jsonl", ids)
        inputs.append(str(tmp_path / f"s{k}.jsonl"))
    capsys.readouterr()
    argv = [*inputs, "--id-field", "key", "-q", "-o", str(tmp_path / "out")]
    assert cli.main(argv) == 0
    warned = [
        line for line in capsys.readouterr().err.splitlines() if "more than one document" in line
    ]
    seen = Counter(str(i) for ids in shards for i in ids)
    repeated = [i for i in seen if seen[i] > 1]  # in the order of their first reading
    if not repeated:
        assert warned == []
        return
    assert len(warned) == 1
    documents = sum(seen[i] for i in repeated)
    assert warned[0].startswith(
        f"{PREFIX}{len(repeated)} ids name more than one document ({documents} documents; "
        f"the first: {repeated[0]!r})"
    )


def test_file_and_line_ids_are_never_repeated(tmp_path, capsys):
    # the same records in two files: their default ids differ by file
    for name in ("a.jsonl", "b.jsonl"):
        _shard(tmp_path / name, ["k"] * 3)
    capsys.readouterr()
    argv = [str(tmp_path / "a.jsonl"), str(tmp_path / "b.jsonl"), "-q", "-o", str(tmp_path / "o")]
    assert cli.main(argv) == 0
    assert "more than one document" not in capsys.readouterr().err

"""The decisions file: appends that survive, a latest decision per id, damage refused."""

from __future__ import annotations

import json
import threading

import pytest

from velmora_dedup.errors import BadInputError
from velmora_dedup.io.decisions import append_decision, read_decisions


def test_latest_decision_per_id_in_order(tmp_path):
    path = str(tmp_path / "decisions.jsonl")
    append_decision(path, "a", "remove", time="t1")
    append_decision(path, "b", "keep", note="same page, other date", time="t2")
    append_decision(path, "a", "keep", time="t3")
    got = read_decisions(path)
    assert list(got) == ["b", "a"]
    assert (got["a"].decision, got["a"].time) == ("keep", "t3")
    assert got["b"].note == "same page, other date"
    with open(path, encoding="utf-8") as f:
        lines = [json.loads(x) for x in f]
    assert [x["id"] for x in lines] == ["a", "b", "a"]
    assert "note" not in lines[0]


def test_concurrent_appends_never_interleave(tmp_path):
    path = str(tmp_path / "decisions.jsonl")
    note = "x" * 5000  # longer than a pipe's atomic write

    def write(k):
        for i in range(50):
            append_decision(path, f"{k}-{i}", "remove", note=note)

    threads = [threading.Thread(target=write, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(read_decisions(path)) == 200


def test_an_unfinished_last_line_is_skipped_and_not_glued(tmp_path, caplog):
    path = tmp_path / "decisions.jsonl"
    append_decision(str(path), "a", "keep", time="t1")
    with open(path, "ab") as f:
        f.write(b'{"id": "b", "decis')
    assert list(read_decisions(str(path))) == ["a"]
    assert "unfinished last line" in caplog.text
    append_decision(str(path), "c", "remove", time="t2")
    assert list(read_decisions(str(path))) == ["a", "c"]
    assert b"decis\n" not in path.read_bytes()


@pytest.mark.parametrize(
    "line, message",
    [
        (b"[1, 2]", "not a JSON object"),
        (b'{"id": "a", "decision": "maybe", "time": "t"}', "'keep' or 'remove'"),
        (b'{"id": "", "decision": "keep", "time": "t"}', "non-empty string id"),
        (b'{"id": 3, "decision": "keep", "time": "t"}', "non-empty string id"),
        (b'{"id": "a", "decision": "keep"}', "ISO 8601"),
        (b"\xff\xfe", "not a decision"),
    ],
)
def test_a_damaged_line_before_the_end_is_refused_with_its_number(tmp_path, line, message):
    path = tmp_path / "decisions.jsonl"
    path.write_bytes(b'{"id": "z", "decision": "keep", "time": "t"}\n' + line + b"\n")
    with pytest.raises(BadInputError, match=message) as caught:
        read_decisions(str(path))
    assert ":2:" in str(caught.value)


def test_bad_decisions_are_refused_before_anything_is_written(tmp_path):
    path = tmp_path / "decisions.jsonl"
    with pytest.raises(BadInputError):
        append_decision(str(path), "a", "delete")
    with pytest.raises(BadInputError, match="no such decisions file"):
        read_decisions(str(path))

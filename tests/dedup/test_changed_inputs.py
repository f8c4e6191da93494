"""Inputs edited after a run: every later re-read checks them against the run's record.

A run records each input file's size, time and hash in its summary; ``retune
--write-deduplicated`` refuses to copy from a file that differs, ``report``
leaves out the sample texts of such a file and names it, and the check itself
(:func:`check_record`, for any reader) says which file differs and how. The
run reads two files; only one is edited, so each case also shows that the
other is still used. A changed time over the same bytes is no change: the
bytes are hashed again.
"""

from __future__ import annotations

import json
import os
import re
from pathlib import Path

import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup.io.base import Source
from velmora_dedup.io.fingerprints import InputRecorder, check_entry, check_record

EDITED, OTHER = "a.jsonl", "b.jsonl"


def _prepend(path: Path) -> None:
    path.write_bytes(b'{"text": "inserted one"}\n{"text": "inserted two"}\n' + path.read_bytes())


def _append(path: Path) -> None:
    path.write_bytes(path.read_bytes() + b'{"text": "one more line"}\n')


def _same_size(path: Path) -> None:
    """One letter of a text changed, the size and the modification time kept."""
    st = os.stat(path)
    data = bytearray(path.read_bytes())
    at = data.index(b"w", data.index(b'"text"'))
    data[at] = ord("v")
    path.write_bytes(bytes(data))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def _touch(path: Path) -> None:
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))


def _rewritten(path: Path) -> None:
    """The same bytes written again: a new file, a new time."""
    data = path.read_bytes()
    path.unlink()
    path.write_bytes(data)
    _touch(path)


def _deleted(path: Path) -> None:
    path.unlink()


# (edit, what the refusal says of the edited file, or None: the file is taken as it was)
EDITS = [
    (_prepend, r"is \d+ bytes, the run read \d+"),
    (_append, r"is \d+ bytes, the run read \d+"),
    (_same_size, r"holds other bytes than the run read"),
    (_deleted, r"was deleted or moved"),
    (_touch, None),
    (_rewritten, None),
]


@pytest.fixture
def finished(tmp_path, monkeypatch):
    """A run over two JSON Lines files: A, B, C, G in one; D, E, F in the other."""
    monkeypatch.chdir(tmp_path)  # ids and sources name the files as given: a.jsonl:2
    corpus.write_jsonl(tmp_path / EDITED, ["A", "B", "C", "G"])
    corpus.write_jsonl(tmp_path / OTHER, ["D", "E", "F"])
    out = tmp_path / "run"
    args = [EDITED, OTHER, "--threshold", str(corpus.THRESHOLD), "--output-dir", str(out)]
    # ids by file:line, not by the records' id fields: a sample's ids say its file
    args += ["--id-field", ""]
    assert cli.main([*args, "--quiet", "--write-deduplicated"]) == 0
    return tmp_path, out


def _summary(out: Path) -> dict:
    return json.loads((out / "summary.json").read_text())


def _one_line_error(capsys) -> str:
    err = capsys.readouterr().err
    assert err.startswith("velmora-dedup: error: ") and err.count("\n") == 1, err
    return err


def _samples(page: str) -> list[tuple[list[str], bool]]:
    """Each sample pair on the page: the ids it names, and whether its texts are shown."""
    out = []
    for block in re.split(r"(?=<p data-sample=)", page)[1:]:
        head, body = block.split("</p>", 1)
        ids = re.findall(r'<span class="id">([^<]*)</span>', head)
        out.append((ids, body.startswith('<div class="pair">')))
    return out


@pytest.mark.parametrize(("edit", "says"), EDITS, ids=[e[0].__name__.strip("_") for e in EDITS])
def test_an_edited_input_is_refused_or_taken_as_the_run_read_it(finished, capsys, edit, says):
    root, out = finished
    edit(root / EDITED)
    summary = _summary(out)

    # the check any reader makes
    changes = check_record(summary)
    assert [c.path for c in changes] == ([] if says is None else [EDITED])
    if says is not None:
        assert re.search(says, changes[0].what)

    # retune: the deduplicated copy refused, or equal to the run's own
    new = root / "new"
    argv = ["retune", str(out), "--threshold", str(corpus.THRESHOLD), "--output-dir", str(new)]
    code = cli.main([*argv, "--write-deduplicated", "--quiet"])
    if says is None:
        assert code == 0
        for name in (EDITED, OTHER):
            run_copy = (out / "deduplicated" / name).read_bytes()
            assert (new / "deduplicated" / name).read_bytes() == run_copy
    else:
        assert code == 1
        err = _one_line_error(capsys)
        assert EDITED in err and OTHER not in err and re.search(says, err), err
        assert not new.exists() or not (new / "summary.json").exists()

    # report: the edited file's samples left out and the file named; the other's shown
    page_path = root / "page.html"
    assert cli.main(["report", str(out), "-o", str(page_path)]) == 0
    page = page_path.read_text()
    samples = _samples(page)
    assert any(all(i.startswith(OTHER) for i in ids) for ids, _ in samples)
    assert any(any(i.startswith(EDITED) for i in ids) for ids, _ in samples)
    for ids, shown in samples:
        touches_edited = any(i.startswith(EDITED) for i in ids)
        assert shown == (says is None or not touches_edited), ids
    named = re.findall(r'<p class="note">([^<]*its sample texts are not shown[^<]*)</p>', page)
    assert len(named) == (0 if says is None else 1)
    if says is not None:
        assert named[0].startswith(EDITED) and re.search(says, named[0])


def test_a_run_of_an_earlier_version_without_a_record(finished, capsys):
    """Nothing to check against: the copy is refused (it would be unchecked), the
    report shows the texts under a note saying they cannot be checked."""
    root, out = finished
    summary = _summary(out)
    del summary["input_files"]
    (out / "summary.json").write_text(json.dumps(summary))
    assert check_record(summary) is None
    argv = ["retune", str(out), "--threshold", "0.9", "--output-dir", str(root / "new")]
    assert cli.main([*argv, "--write-deduplicated", "--quiet"]) == 1
    assert "records no sizes or hashes of its inputs" in _one_line_error(capsys)
    # without the copy no input is read: the retune goes on
    assert cli.main([*argv, "--quiet"]) == 0
    assert cli.main(["report", str(out), "-o", str(root / "page.html")]) == 0
    page = (root / "page.html").read_text()
    assert "records no sizes or hashes of its inputs" in page
    assert all(shown for _, shown in _samples(page))


def test_the_record_holds_each_input_as_read(finished):
    import hashlib

    root, out = finished
    record = _summary(out)["input_files"]
    assert [e["path"] for e in record] == [EDITED, OTHER]
    for entry in record:
        data = (root / entry["path"]).read_bytes()
        st = os.stat(root / entry["path"])
        assert entry["size"] == len(data) and entry["mtime_ns"] == st.st_mtime_ns
        assert entry["sha256"] == hashlib.sha256(data).hexdigest()


def test_a_file_changed_while_the_run_read_it_is_never_vouched_for(tmp_path):
    path = tmp_path / "a.jsonl"
    corpus.write_jsonl(path, ["A", "B"])
    recorder = InputRecorder([Source(str(path), "jsonl")])  # the look before the read
    _append(path)  # while the run reads it
    (entry,) = recorder.entries()
    assert entry["changed_while_read"] and "sha256" not in entry
    assert check_entry(entry) == "changed while the run read it"
    # a file the run could not read gave no document: nothing to check
    (gone,) = InputRecorder([Source(str(tmp_path / "missing.jsonl"), "jsonl")]).entries()
    assert "unreadable" in gone and check_entry(gone) is None


def test_a_quick_check_trusts_an_unchanged_size_and_time(finished):
    root, out = finished
    _same_size(root / EDITED)
    summary = _summary(out)
    assert check_record(summary, quick=True) == []
    assert [c.path for c in check_record(summary)] == [EDITED]
    # only the files asked about are checked
    assert check_record(summary, [OTHER]) == []

"""A pass that changes a record's text changes nothing else of it.

Each case is a JSON Lines record written in some way ``json.dumps`` would
never write it: numbers past float range or precision, repeated keys, escapes
in other fields and keys, odd spacing, nested objects, the text field first,
in the middle or last. ``lines`` removes the record's header line, so its text
value changes: every byte before and after that value must stay as written,
and the value must decode to the new text. ``decontaminate --write-clean`` and
the deduplicated copy keep the record: it must come out byte for byte.

The text a record holds is what ``json.loads`` reads from it (the last of
repeated keys, keys compared as decoded), the same text the passes read.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from velmora_dedup import cli
from velmora_dedup.io.jsonl_copy import replace_text, text_span

HEADER = "shared notice seen on every page"
BODY = 'café naïve 文字 🙂 the body of the record\tand\\a "quote"'
TEXT = f"{HEADER}\n{BODY}"
REFERENCE = " ".join(f"ref{i}" for i in range(15))

# Each record with @T@ where its text value goes, and whether that value is
# written with \u escapes (json.dumps' default) or as raw UTF-8.
RECORDS = {
    "text first": (b'{"text": @T@, "id": "a", "n": 1e400}', True),
    "text in the middle": (b'{"id": "a", "text": @T@, "n": 12345678901234567890123.5}', False),
    "text last": (b'{"n": -0.0, "m": 1E+2, "p": 0.10000000000000000001, "text": @T@}', True),
    "repeated key, the last one read": (b'{"text": "decoy", "n": 1, "text": @T@}', False),
    "repeated key, escaped": (b'{"text": "decoy", "\\u0074ext": @T@, "z": 0}', True),
    "repeated key, the first one last": (b'{"\\u0074ext": "decoy","text":@T@}', True),
    "unicode escapes in other fields": (
        b'{"name": "\\u00e9\\ud83d\\ude00 \\/ caf\xc3\xa9", "text": @T@, "s": "\\"\\\\"}',
        False,
    ),
    "odd whitespace": (b'  {\t"text"  :\t @T@ ,\r "id" :"a"  }  \r', True),
    "key order": (b'{"z":1,"b":[3,2,1],"a":{"y":null},"text":@T@,"c":true}', False),
    "nested text fields": (
        b'{"meta":{"text":"inner","deeper":[{"text":1}]},"text": @T@,"x":{"text":""}}',
        True,
    ),
    "text beside empty objects": (b'{"a":{ },"b":[ ],"text":@T@,"c":{}}', False),
}


def record(template: bytes, escaped: bool, text: str) -> tuple[bytes, bytes, bytes]:
    prefix, suffix = template.split(b"@T@")
    return prefix, json.dumps(text, ensure_ascii=escaped).encode(), suffix


def corpus(tmp_path: Path, case: str) -> tuple[Path, bytes, bytes, bytes]:
    """The case's record between two plain records that share its header (so the
    header is boilerplate at --min-docs 3); the second also holds the reference
    passage and is a copy of the first, so decontaminate and the deduplication
    remove it. The file's last line has no break."""
    template, escaped = RECORDS[case]
    prefix, value, suffix = record(template, escaped, TEXT)
    raw = prefix + value + suffix
    # (the record reads as the text the case says, by the reader's own rule)
    assert json.loads(raw)["text"] == TEXT
    other = json.dumps({"text": f"{HEADER}\nfiller words {REFERENCE}"}).encode()
    path = tmp_path / "in.jsonl"
    path.write_bytes(b"\n".join([other, raw, other]))
    return path, prefix, value, suffix


def copied_record(out: Path, subdir: str) -> bytes:
    # (split at line breaks only: a carriage return is JSON whitespace inside a record)
    lines = [line + b"\n" for line in (out / subdir / "in.jsonl").read_bytes().split(b"\n")]
    case = [line for line in lines if b"filler words" not in line and line.strip()]
    assert len(case) == 1
    return case[0]


@pytest.mark.parametrize("case", list(RECORDS))
def test_lines_changes_only_the_text_value(tmp_path, case):
    path, prefix, _, suffix = corpus(tmp_path, case)
    out = tmp_path / "out"
    assert (
        cli.main(["lines", str(path), "--min-docs", "3", "--output-dir", str(out), "--quiet"]) == 0
    )
    got = copied_record(out, "deduplicated")
    assert got.endswith(b"\n")
    got = got[:-1]
    assert got.startswith(prefix) and got.endswith(suffix)
    value = got[len(prefix) : len(got) - len(suffix)]
    assert json.loads(value) == BODY


@pytest.mark.parametrize("case", list(RECORDS))
@pytest.mark.parametrize("pass_name", ["decontaminate", "dedup"])
def test_a_kept_record_is_copied_byte_for_byte(tmp_path, case, pass_name):
    path, prefix, value, suffix = corpus(tmp_path, case)
    out = tmp_path / "out"
    if pass_name == "dedup":
        argv = [str(path), "--write-deduplicated", "--output-dir", str(out), "--quiet"]
        subdir = "deduplicated"
    else:
        reference = tmp_path / "reference.jsonl"
        reference.write_text(json.dumps({"text": REFERENCE}))
        argv = ["decontaminate", str(path), "--reference", str(reference), "--ngram", "5"]
        argv += ["--write-clean", "--output-dir", str(out), "--quiet"]
        subdir = "clean"
    assert cli.main(argv) == 0
    assert copied_record(out, subdir) == prefix + value + suffix + b"\n"


@pytest.mark.parametrize("case", list(RECORDS))
def test_replace_text_replaces_the_value_the_reader_took(case):
    template, escaped = RECORDS[case]
    prefix, value, suffix = record(template, escaped, TEXT)
    raw = prefix + value + suffix + b"\r\n"
    line = raw.decode()
    start, end = text_span(line, "text")
    # the span is the value's, as written
    assert line[start:end].encode() == value
    new = 'new text ✓ with "quotes" and \n a break'
    out = replace_text(raw, "text", new)
    assert out.startswith(prefix) and out.endswith(suffix + b"\r\n")
    assert json.loads(out)["text"] == new
    assert json.loads(out[len(prefix) : len(out) - len(suffix) - 2]) == new


@pytest.mark.parametrize(
    "line",
    ['{"id": 1}', "[1, 2]", '"text"', '{"a": {"text": "inner"}}', "{}", " { } "],
)
def test_text_span_is_none_without_a_top_level_text_key(line):
    assert text_span(line, "text") is None

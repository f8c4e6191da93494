"""JSON Lines reading: the bulk (Arrow) path and the line-by-line path give the same documents.

Each file is read through ``read_batches`` with blocks small enough to split
it several ways, and compared with a model written here: ``json.loads`` on
each line, as a user would. Lines the bulk parser treats otherwise than
``json.loads`` must reach the line parser, so these files mix such lines with
plain ones.
"""

import gzip
import json

import pyarrow as pa
import pytest

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import BadInputError
from velmora_dedup.io.jsonl_lines import jsonl_records
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import expand_inputs, read_batches


def record(text, **fields):
    return json.dumps({"text": text, **fields}).encode()


PLAIN = [record(f"document number {i} with some words", id=f"doc-{i}") for i in range(40)]

# name: lines (without breaks) mixed into the plain ones
ODD_LINES = {
    "plain": [],
    "blank lines": [b"", b"  \t"],
    "crlf": [record("crlf ending") + b"\r"],
    "bad JSON": [b'{"text": "unterminated', b"{'text': 'quotes'}"],
    "no text, null text, number text": [
        json.dumps({"id": "x"}).encode(),
        record(None),
        record(42),
    ],
    "not an object": [b"[1, 2]", b'"text"'],
    # Arrow's reader crashed or hung on a block whose first line was null; any line
    # that is not one whole object goes to the line parser.
    "blanks around an object": [
        b'  {"text": "spaced", "id": "s"}',
        b'\t{"text": "tabbed"} \t\r',
    ],
    "null and other values at a line start": [b"null", b" null", b"null,", b"nullx", b"true"],
    "no object alone on its line": [
        b"-1",
        b'"s"',
        b'[{"text": "in an array"}]',
        record("then null") + b" null",
        record("extra brace") + b"}",
    ],
    "NaN and Infinity (json accepts)": [
        b'{"text": "has nan", "x": NaN}',
        b'{"text": "has inf", "x": -Infinity}',
    ],
    "Inf and -NaN (json refuses)": [
        b'{"text": "a", "x": Inf}',
        b'{"text": "b", "x": -NaN}',
    ],
    "byte-order mark": [b"\xef\xbb\xbf" + record("bom")],
    "not UTF-8": [b'{"text": "caf\xe9"}', b'{"text": "ok", "other": "\xff"}'],
    "lone surrogate escapes": [b'{"text": "a\\ud800b"}', b'{"text": "a\\udc00b"}'],
    "lone surrogate id (warned when it is read)": [
        b'{"text": "surrogate id", "id": "\\ud800"}',
        b'{"text": "surrogate id", "id": "x\\udfffy"}',
    ],
    "surrogate pair escape": [b'{"text": "emoji \\ud83d\\ude00 here"}'],
    "repeated keys (last wins)": [b'{"text": "first", "text": "second", "id": "r"}'],
    "escaped key": [b'{"te\\u0078t": "escaped key", "id": "k"}'],
    "two values on a line": [record("one") + b" " + record("two")],
    "ids of other types": [
        record("int id", id=5),
        record("float id", id=2.5),
        record("list id", id=[1]),
        record("null id", id=None),
        record("no id"),
    ],
    "deep nesting": [
        b'{"text": "deep", "n": ' + b"[" * 300 + b"]" * 300 + b"}",
        b'{"text": "deeper", "n": ' + b"[" * 5000 + b"]" * 5000 + b"}",
    ],
    "long integers": [
        b'{"text": "digits", "n": 1' + b"0" * 4100 + b"}",
        b'{"text": "more digits", "n": 1' + b"0" * 4400 + b"}",
    ],
    "control bytes": [b'{"text": "tab\tin text"}', b'{"text": "a"}\x0b', b"\x0c"],
    "long line": [record("long " * 300_000)],
}


# Rows whose odd lines are plain too: the bulk parser reads even a whole file of them.
READ_IN_BULK = {"plain", "blanks around an object"}


def build(odd):
    """Plain lines with the odd ones spread among them; the last line has no break."""
    lines = list(PLAIN)
    for k, line in enumerate(odd):
        lines.insert(3 + 7 * k, line)
    return b"\n".join(lines)


def model(content, where, id_field, limit=None):
    """(line, text, id) of every document, the warning count and the document bytes.
    A line longer than ``limit`` bytes (without its break) is warned about unread."""
    docs, warned, nbytes = [], 0, 0
    for number, raw in enumerate(content.split(b"\n"), 1):
        if limit is not None and len(raw) > limit:
            warned += 1
            continue
        if not raw.strip():
            continue
        try:
            rec = json.loads(raw.decode("utf-8"))
        except (ValueError, RecursionError):
            warned += 1
            continue
        text = rec.get("text") if isinstance(rec, dict) else None
        if not isinstance(text, str) or any(0xD800 <= ord(c) <= 0xDFFF for c in text):
            warned += 1
            continue
        doc_id = rec.get(id_field) if id_field else None
        if isinstance(doc_id, str) and any(0xD800 <= ord(c) <= 0xDFFF for c in doc_id):
            warned += 1  # an id with no UTF-8 form
            continue
        docs.append((number, text, f"{where}:{number}" if doc_id is None else str(doc_id)))
        nbytes += len(raw) + (number <= content.count(b"\n"))
    return docs, warned, nbytes


def read(path, options, problems):
    """(line, text, id) of every document read, whether any batch came in bulk, the bytes."""
    docs, bulk, nbytes = [], False, 0
    for batch in read_batches(expand_inputs([str(path)], options, problems), options, problems):
        in_bulk = isinstance(batch.texts, pa.Array)
        bulk |= in_bulk
        texts = batch.texts.to_pylist() if in_bulk else batch.texts
        assert len(batch) <= options.batch_size
        docs += zip(batch.position.tolist(), texts, batch.ids.to_pylist(), strict=True)
        nbytes += batch.text_bytes
    return docs, bulk, nbytes


@pytest.mark.parametrize("case", list(ODD_LINES))
@pytest.mark.parametrize("id_field", [None, "id"])
@pytest.mark.parametrize("block", [64, 1500, 8 << 20])
@pytest.mark.parametrize("limit", [None, 300])  # 300: the longer odd lines are too large
def test_bulk_and_line_paths_agree_with_json_loads(tmp_path, case, id_field, block, limit):
    content = build(ODD_LINES[case])
    path = tmp_path / "docs.jsonl"
    path.write_bytes(content)
    options = ReadOptions(id_field=id_field, batch_bytes=block, batch_size=16)
    if limit is not None:
        options.max_document_bytes = limit
    problems = Problems(silent=True)
    docs, bulk, nbytes = read(path, options, problems)
    expected, warned, expected_bytes = model(content, str(path), id_field, limit)
    assert docs == expected
    assert problems.total == warned
    assert nbytes == expected_bytes
    # Plain lines go in bulk wherever a block holds only such lines.
    assert bulk or block == 8 << 20 and case not in READ_IN_BULK


@pytest.mark.parametrize("line", [b"null", b" null", b"null,", b"true", b"1", b'"s"', b"[1]"])
@pytest.mark.parametrize("where", ["first line", "first line of the second block"])
def test_a_value_that_is_no_object_at_the_start_of_a_block(tmp_path, line, where):
    head = b"\n".join(PLAIN[:10]) + b"\n" if where != "first line" else b""
    content = head + line + b"\n" + b"\n".join(PLAIN[10:])
    path = tmp_path / "docs.jsonl"
    path.write_bytes(content)
    # the first read ends just after the head's last line break, so the odd line starts a block
    options = ReadOptions(id_field="id", batch_bytes=len(head) or 1 << 20)
    problems = Problems(silent=True)
    docs, _, _ = read(path, options, problems)
    expected, warned, _ = model(content, str(path), "id")
    assert docs == expected and problems.total == warned == 1


@pytest.mark.parametrize("length", range(13, 50))
def test_a_line_over_the_bound_ending_anywhere_in_a_read(tmp_path, length):
    # Reads of 16 bytes: the long line's break falls at every place in a read,
    # the end of one included, and the lines after it must all still be read.
    short = [b'{"text":"%c"}' % c for c in b"abcdefg"]  # 12 bytes: within the bound
    long_line = b'{"text": "' + b"x" * (length - 12) + b'"}'
    content = b"\n".join([short[0], long_line, *short[1:4], long_line, *short[4:]])
    path = tmp_path / "docs.jsonl"
    path.write_bytes(content)
    options = ReadOptions(batch_bytes=16, max_document_bytes=12)
    problems = Problems(silent=True)
    docs, _, _ = read(path, options, problems)
    expected, warned, _ = model(content, str(path), None, limit=12)
    assert docs == expected and problems.total == warned == 2
    assert [text for _, text, _ in docs] == list("abcdefg")


def test_one_parsing_thread_reads_the_same(tmp_path):
    path = tmp_path / "docs.jsonl"
    path.write_bytes(build(ODD_LINES["bad JSON"]) + b"\n" + build([]))
    runs = [
        read(path, ReadOptions(id_field="id", batch_bytes=1500, threads=n), Problems(silent=True))
        for n in (0, 1)
    ]
    assert runs[0] == runs[1] and runs[0][1]


def test_text_field_that_is_also_the_id(tmp_path):
    path = tmp_path / "docs.jsonl"
    path.write_bytes(build([]))
    options = ReadOptions(id_field="text")
    docs, _, _ = read(path, options, Problems(silent=True))
    assert [doc_id for _, _, doc_id in docs] == [text for _, text, _ in docs]


# Files by the ids of their lines, in order (40 lines; blocks of 1500 bytes hold about
# 25), and whether a block comes in bulk (None: only a last block of one line can).
ID_FILES = {
    "integers": ([-3, 0, *range(7, 45)], True),
    "integers, then strings, then integers": (
        [*range(15), *(f"s{i}" for i in range(15)), *range(100, 110)],
        True,
    ),
    "strings and integers in each block": ([i if i % 2 else f"s{i}" for i in range(40)], None),
    "integers past int64": ([2**63 + i for i in range(40)], False),
    "integers with gaps of null and absent": ([None if i % 5 == 0 else i for i in range(40)], True),
}


@pytest.mark.parametrize("ids, bulk_read", ID_FILES.values(), ids=ID_FILES.keys())
def test_integer_ids_are_read_in_bulk_as_their_decimal_text(tmp_path, ids, bulk_read):
    lines = []
    for k, doc_id in enumerate(ids):
        fields = {} if doc_id is None and k % 10 == 0 else {"id": doc_id}
        lines.append(record(f"document number {k} with some words", **fields))
    content = b"\n".join(lines)
    path = tmp_path / "docs.jsonl"
    path.write_bytes(content)
    options = ReadOptions(batch_bytes=1500, batch_size=16)  # the default id field
    problems = Problems(silent=True)
    docs, bulk, _ = read(path, options, problems)
    expected, warned, _ = model(content, str(path), "id")
    assert docs == expected and problems.total == warned == 0
    assert bulk == bulk_read or bulk_read is None


@pytest.mark.parametrize("cut", [None, 0.5, 0.9])
def test_gzip_whole_and_cut_short_read_as_the_line_reader_does(tmp_path, cut):
    plain = (build([]) + b"\n") * 20
    content = plain + build(ODD_LINES["bad JSON"] + ODD_LINES["blank lines"]) + b"\n" + plain
    blob = gzip.compress(content, mtime=0)
    if cut is not None:
        blob = blob[: int(len(blob) * cut)]
    path = tmp_path / "docs.jsonl.gz"
    path.write_bytes(blob)
    options = ReadOptions(id_field="id", batch_bytes=4096, batch_size=64)
    bulk_problems, line_problems = Problems(silent=True), Problems(silent=True)
    docs, bulk, _ = read(path, options, bulk_problems)
    lines = [
        (line, text, doc_id if doc_id is not None else f"{path}:{line}")
        for line, _, text, doc_id in jsonl_records(str(path), options, line_problems)
        if text is not None
    ]
    assert bulk and docs == lines
    assert bulk_problems.counts == line_problems.counts
    assert ("unreadable file" in bulk_problems.counts) == (cut is not None)


@pytest.mark.parametrize("block", [64, 1500])
def test_gzip_cut_inside_a_line_over_the_bound(tmp_path, block):
    head = b"\n".join(PLAIN[:10]) + b"\n"
    content = head + b'{"text": "' + b"x" * 5000 + b'"}\n' + b"\n".join(PLAIN[10:])
    blob = gzip.compress(content, compresslevel=0, mtime=0)  # stored: offsets stay put
    path = tmp_path / "docs.jsonl.gz"
    path.write_bytes(blob[: len(blob) // 2])  # the cut falls in the long line
    assert len(head) + 1000 < len(blob) // 2 - 18 < len(head) + 5000
    options = ReadOptions(id_field="id", batch_bytes=block, max_document_bytes=1000)
    bulk_problems, line_problems = Problems(silent=True), Problems(silent=True)
    docs, _, _ = read(path, options, bulk_problems)
    list(jsonl_records(str(path), options, line_problems))
    assert [doc_id for _, _, doc_id in docs] == [f"doc-{i}" for i in range(10)]
    assert bulk_problems.counts == line_problems.counts
    assert bulk_problems.counts == {"document too large": 1, "unreadable file": 1}


def test_strict_stops_at_the_first_bad_line_after_the_bulk_blocks(tmp_path):
    path = tmp_path / "docs.jsonl"
    path.write_bytes(build([]) + b"\n" + b"{not json}\n" + build([]))
    options = ReadOptions(batch_bytes=256)
    problems = Problems(strict=True, silent=True)
    seen = []
    with pytest.raises(BadInputError, match=r"docs.jsonl:41: not valid JSON"):
        for batch in read_batches(expand_inputs([str(path)], options, problems), options, problems):
            seen += batch.position.tolist()
    assert seen == list(range(1, 41))[: len(seen)]

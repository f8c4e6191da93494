"""Fuzz harness of the JSON Lines readers (velmora_dedup.io.readers).

Every input writes a file of a few lines built from pieces (records with a
string text and id, with text of another type or missing, JSON that is no
object (null, numbers, arrays, at a line start or after an object), JSON
escapes spelling lone surrogates in the text or the id, bytes that are not
UTF-8, blank lines, CRLF, deep nesting, arbitrary bytes), plain or
gzip-compressed and then possibly cut short. Reading it must never raise:
every line comes back with its number, a malformed one (or one over a small
document bound) as a warning counted by Problems. For plain files each line's
text and the number of warnings must equal a line-by-line model
written here; with --strict the first warning raises BadInputError instead.
The block reader (read_batches: Arrow's JSON parser on blocks it screens as
plain, the line reader on the rest) must give the same documents, ids and
warnings as the line reader, whatever the block size.

    python fuzz/py/fuzz_jsonl.py [libFuzzer options] [corpus dirs]

(`make fuzz` runs it on the sanitizer build with the checked-in seeds.)
"""

import atexit
import gzip
import json
import os
import shutil
import sys
import tempfile

import atheris
import numpy  # noqa: F401 (the reader's dependencies stay uninstrumented)
import pyarrow.compute  # noqa: F401
import pyarrow.parquet  # noqa: F401

with atheris.instrument_imports():
    from velmora_dedup.errors import BadInputError
    from velmora_dedup.io import jsonl_lines, readers
    from velmora_dedup.io.problems import Problems

WORK = tempfile.mkdtemp(prefix="fuzz-jsonl-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
atexit.register(shutil.rmtree, WORK, True)
FIELDS = ("text", "body")
SPECIALS = (
    b'{"text": "a", "x": NaN}',
    b'{"text": "a", "x": Infinity}',
    b'{"text": "a", "x": Inf}',
    b'{"text": "a", "x": -NaN}',
    b'\xef\xbb\xbf{"text": "a"}',
    b'{"text": "a", "text": "b"}',
    b'{"text": "a", "id": "i", "id": "j"}',
    b'{"text": "a"} {"text": "b"}',
    b'{"te\\u0078t": "a"}',
    b'{"text": "a\\ud83d\\ude00"}',
    b'{"text": "a", "id": 5}',
    b'{"text": "a", "z": "\xff"}',
    # values that are no object: a block starting with null crashed Arrow's reader
    b"null",
    b" null",
    b"null,",
    b"nullx",
    b"true",
    b"1",
    b'"s"',
    b'[{"text": "a"}]',
    b'{"text": "a"} null',
    b'{"text": "a"}}',
    b'{"text": "a", "id": "\\ud800"}',
)


def piece(fdp):
    """One line's bytes, without its line break."""
    kind = fdp.ConsumeIntInRange(0, 12)
    text = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 12))
    if kind <= 2:  # a record: text of any kind, an id of any kind
        value = (text, 3, None, [text], {"t": text}, 1.5, True)[fdp.ConsumeIntInRange(0, 6)]
        record = {FIELDS[fdp.ConsumeIntInRange(0, 1)]: value}
        if fdp.ConsumeBool():
            record["id"] = (text, 7, None, [1], 2.5)[fdp.ConsumeIntInRange(0, 4)]
        return json.dumps(record, ensure_ascii=fdp.ConsumeBool()).encode("utf-8", "surrogatepass")
    if kind == 3:
        return json.dumps(text).encode("utf-8", "surrogatepass")  # JSON, no object
    if kind == 4:  # a lone surrogate spelt as an escape
        return b'{"text": "a\\ud800b"}'
    if kind == 5:
        return b'{"text": "caf\xe9"}'  # Latin-1, not UTF-8
    if kind == 6:
        return b" \t" * fdp.ConsumeIntInRange(0, 2)  # blank
    if kind == 7:  # nested deeper than the parser's recursion limit, or not
        depth = fdp.ConsumeIntInRange(1, 5000)
        return b'{"text": "x", "n": ' + b"[" * depth + b"]" * depth + b"}"
    if kind == 8:
        return b'{"text": "x", "n": 1' + b"0" * fdp.ConsumeIntInRange(0, 5000) + b"}"
    if kind == 9:
        return b'{"text": "x"' + fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 8))
    if kind == 10:  # where Arrow's parser and json.loads could part ways
        return SPECIALS[fdp.ConsumeIntInRange(0, len(SPECIALS) - 1)]
    return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 24))


def model(raw, field, id_field):
    """(text or None, whether the line is warned about) of one line."""
    if not raw.strip():
        return None, False
    try:
        record = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError):
        return None, True
    if not isinstance(record, dict) or not isinstance(record.get(field), str):
        return None, True
    text = record[field]
    doc_id = record.get(id_field) if id_field else None
    for value in (text, doc_id if isinstance(doc_id, str) else ""):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            return None, True  # no UTF-8 form for the output tables
    return text, False


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    field = FIELDS[fdp.ConsumeIntInRange(0, 1)]
    options = readers.ReadOptions(text_field=field, id_field="id" if fdp.ConsumeBool() else None)
    # a document bound some lines pass: both readers must skip the same ones
    options.max_document_bytes = (options.max_document_bytes, 12, 40)[fdp.ConsumeIntInRange(0, 2)]
    ends = (b"\n", b"\r\n", b"")
    content = b"".join(
        piece(fdp) + ends[fdp.ConsumeIntInRange(0, 2)] for _ in range(fdp.ConsumeIntInRange(0, 5))
    )
    compressed = fdp.ConsumeBool()
    strict = fdp.ConsumeIntInRange(0, 3) == 0
    path = os.path.join(WORK, "input.jsonl.gz" if compressed else "input.jsonl")
    blob = gzip.compress(content, mtime=0) if compressed else content
    cut = compressed and fdp.ConsumeBool()
    if cut:
        blob = blob[: fdp.ConsumeIntInRange(0, len(blob))]
    with open(path, "wb") as f:
        f.write(blob)

    block = (16, 64, 1 << 20)[fdp.ConsumeIntInRange(0, 2)]
    problems = Problems(strict=strict, silent=True)
    got = []
    try:
        for line_no, raw, text, doc_id in jsonl_lines.jsonl_records(path, options, problems):
            assert line_no == len(got) + 1, (line_no, got)
            if text is not None:
                text.encode("utf-8")  # a str with a UTF-8 form
            assert doc_id is None or isinstance(doc_id, str), doc_id
            got.append((raw, text, doc_id))
    except BadInputError:
        assert strict and problems.total == 1, problems.counts
        return
    check_block_reader(path, options, block, got, problems)
    if cut:
        return  # the lines before the damage, and at most one warning for it
    # Binary files break lines at b"\n" only.
    lines = [line + b"\n" for line in content.split(b"\n")]
    lines[-1] = lines[-1][:-1]
    if not lines[-1]:
        lines.pop()
    limit = options.max_document_bytes
    over = [len(raw) - raw.endswith(b"\n") > limit for raw in lines]
    # a line over the bound comes back empty, never read whole
    assert [raw for raw, _, _ in got] == [
        b"" if o else r for r, o in zip(lines, over, strict=True)
    ], got
    expected = [
        (None, True) if o else model(raw, field, options.id_field)
        for raw, o in zip(lines, over, strict=True)
    ]
    assert [text for _, text, _ in got] == [text for text, _ in expected], (got, expected)
    warned = sum(w for _, w in expected)
    assert problems.total == warned, (dict(problems.counts), warned, lines)
    assert not strict or warned == 0


def check_block_reader(path, options, block, got, line_problems):
    """read_batches over the file gives the line reader's documents and warnings."""
    options = readers.ReadOptions(
        text_field=options.text_field,
        id_field=options.id_field,
        batch_bytes=block,
        batch_size=3,
        max_document_bytes=options.max_document_bytes,
    )
    problems = Problems(silent=True)
    sources = readers.expand_inputs([path], options, problems)
    docs = []
    for batch in readers.read_batches(sources, options, problems):
        texts = batch.texts if isinstance(batch.texts, list) else batch.texts.to_pylist()
        docs += zip(batch.position.tolist(), texts, batch.ids.to_pylist(), strict=True)
    where = readers.shown(path)
    expected = [
        (line, text, doc_id if doc_id is not None else f"{where}:{line}")
        for line, (_, text, doc_id) in enumerate(got, 1)
        if text is not None
    ]
    assert docs == expected, (docs, expected)
    assert problems.counts == line_problems.counts, (problems.counts, line_problems.counts)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

"""Fuzz harness of the Parquet reader (velmora_dedup.io.readers) on hostile schemas.

Every input writes one Parquet file whose text column and id column are each
of a type picked from those a corpus can hold (string, large string, string
view, dictionary of strings, binary, integers, floats, lists, structs, a
column missing or present twice), with values that may be null, not valid
UTF-8 (Parquet writers and readers do not check) or longer than the document
bound, in row groups of any size. Reading it must never raise: a file the
reader cannot use is one warning, a row it cannot use is one warning, and
every other row comes back as a document whose text and id equal a model
written here from the values put in. With --strict the first warning raises
BadInputError instead, and a file without problems reads the same.

    python fuzz/py/fuzz_parquet.py [libFuzzer options] [corpus dirs]

(`make fuzz` runs it on the sanitizer build with the checked-in seeds.)
"""

import atexit
import os
import shutil
import sys
import tempfile

import atheris
import numpy  # the reader's dependencies stay uninstrumented
import pyarrow as pa
import pyarrow.compute  # noqa: F401
import pyarrow.parquet as pq

with atheris.instrument_imports():
    from velmora_dedup.errors import BadInputError
    from velmora_dedup.io import readers
    from velmora_dedup.io.problems import Problems

WORK = tempfile.mkdtemp(
    prefix="fuzz-parquet-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None
)
atexit.register(shutil.rmtree, WORK, True)
PATH = os.path.join(WORK, "input.parquet")
BOUND = 24  # the document bound of the reads: some values pass it, some do not

# Column kinds. The first four hold strings the reader must take as text.
STRING, LARGE, VIEW, DICT, BINARY, INT, FLOAT, LIST, STRUCT, MISSING, TWICE = range(11)
TEXT_KINDS = (STRING, LARGE, VIEW, DICT)


def value(fdp):
    """One value as bytes (valid UTF-8 or not) or None."""
    k = fdp.ConsumeIntInRange(0, 7)
    if k == 0:
        return None
    if k == 1:
        return b"caf\xe9 " + fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4))  # Latin-1
    if k == 2:
        return b"w " * fdp.ConsumeIntInRange(BOUND // 2 - 1, BOUND // 2 + 1)  # at the bound
    if k == 3:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 12))
    return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 12)).encode("utf-8", "surrogatepass")


def string_array(values, kind):
    """An Arrow array of ``kind`` holding ``values`` (bytes or None) unchecked."""
    offsets, data, valid = [0], bytearray(), []
    for v in values:
        data += v or b""
        offsets.append(len(data))
        valid.append(v is not None)
    n = len(values)
    mask = pa.array(valid, pa.bool_()).buffers()[1] if not all(valid) else None
    wide = kind == LARGE
    arr = pa.Array.from_buffers(
        pa.large_string() if wide else pa.string(),
        n,
        [
            mask,
            pa.py_buffer(numpy.array(offsets, numpy.int64 if wide else numpy.int32).tobytes()),
            pa.py_buffer(bytes(data)),
        ],
        null_count=valid.count(False),
    )
    if kind == VIEW:
        return arr.cast(pa.string_view())
    if kind == DICT:
        # Every value its own dictionary entry: no hashing of (possibly invalid) strings.
        indices = pa.array(
            range(n), pa.int32(), mask=numpy.array([not v for v in valid], dtype=bool)
        )
        return pa.DictionaryArray.from_arrays(indices, arr.fill_null(""))
    if kind == BINARY:
        return arr.cast(pa.binary())
    return arr


def column(fdp, kind, n):
    """``(array, Python values)`` for a column of ``kind``; values are bytes, int or None."""
    if kind in (*TEXT_KINDS, BINARY):
        values = [value(fdp) for _ in range(n)]
        return string_array(values, kind), values
    if kind == INT:
        values = [None if fdp.ConsumeIntInRange(0, 4) == 0 else fdp.ConsumeInt(4) for _ in range(n)]
        return pa.array(values, pa.int64()), values
    if kind == FLOAT:
        return pa.array([fdp.ConsumeFloat() for _ in range(n)], pa.float64()), None
    if kind == LIST:
        return pa.array([["a"] * (i % 3) for i in range(n)], pa.list_(pa.string())), None
    return pa.array([{"a": i} for i in range(n)], pa.struct([("a", pa.int64())])), None


def model(text_kind, text, id_kind, ids, n, where):
    """(documents as (text, id) pairs, whether the read warns) that the file should give."""
    if text_kind in (MISSING, TWICE) or id_kind in (MISSING, TWICE):
        return [], True
    if text_kind not in TEXT_KINDS or id_kind in (BINARY, LIST, STRUCT):
        return [], True
    docs, warned = [], False
    for r in range(n):
        t = text[r]
        try:
            t = None if t is None else t.decode("utf-8")
        except UnicodeDecodeError:
            warned = True
            continue
        if t is None or len(text[r]) > BOUND:
            warned = True
            continue
        doc_id = f"{where}:{r}"
        if id_kind is not None:
            v = ids[r] if ids is not None else None
            if isinstance(v, bytes):
                try:
                    v = v.decode("utf-8")
                except UnicodeDecodeError:
                    warned = True
                    continue
            if v is not None:
                doc_id = str(v)
        docs.append((t, doc_id))
    return docs, warned


def read(options, strict):
    problems = Problems(strict=strict, silent=True)
    sources = [readers.Source(PATH, readers.PARQUET)]
    docs = []
    for batch in readers.read_batches(sources, options, problems):
        texts = batch.texts if isinstance(batch.texts, list) else batch.texts.to_pylist()
        docs.extend(zip(texts, batch.ids.to_pylist(), strict=True))
    return docs, problems.total


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    n = fdp.ConsumeIntInRange(0, 10)
    text_kind = fdp.ConsumeIntInRange(0, TWICE)
    id_kind = (None, *range(TWICE + 1))[fdp.ConsumeIntInRange(0, TWICE + 1)]
    text_arr, text = column(fdp, STRING if text_kind in (MISSING, TWICE) else text_kind, n)
    arrays, names = [], []
    if text_kind != MISSING:
        arrays.append(text_arr)
        names.append("text")
    if text_kind == TWICE:
        arrays.append(text_arr)
        names.append("text")
    ids = None
    if id_kind is not None:
        id_arr, ids = column(fdp, STRING if id_kind in (MISSING, TWICE) else id_kind, n)
        if id_kind != MISSING:
            arrays.append(id_arr)
            names.append("id")
        if id_kind == TWICE:
            arrays.append(id_arr)
            names.append("id")
    arrays.append(pa.array(range(n), pa.int64()))  # a column nobody reads
    names.append("other")
    try:
        pq.write_table(
            pa.Table.from_arrays(arrays, names=names),
            PATH,
            row_group_size=fdp.ConsumeIntInRange(1, 8),
        )
    except (pa.ArrowException, OSError):
        return  # a table this pyarrow cannot write is no input of the reader

    options = readers.ReadOptions(
        id_column="id" if id_kind is not None else None,
        batch_size=fdp.ConsumeIntInRange(1, 5),
        max_document_bytes=BOUND,
    )
    expected, warned = model(text_kind, text, id_kind, ids, n, readers.shown(PATH))
    docs, total = read(options, strict=False)
    if id_kind == FLOAT:  # Arrow's spelling of a float is its own: compare texts only
        docs, expected = [d[0] for d in docs], [d[0] for d in expected]
    assert docs == expected, (docs, expected)
    assert (total > 0) == warned, (total, warned)
    try:
        strict_docs, _ = read(options, strict=True)
    except BadInputError:
        assert warned
    else:
        assert not warned
        if id_kind == FLOAT:
            strict_docs = [d[0] for d in strict_docs]
        assert strict_docs == docs


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()

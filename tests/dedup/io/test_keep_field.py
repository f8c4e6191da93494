"""Keep values: the number each document carries in ``keep_field``, read beside its text.

Every file is read through ``read_batches`` and its keep values compared, by
document position, with a model written here from the same records: ``json.loads``
on each JSON Lines line, ``to_pylist`` on each Parquet column. Values of another
type are missing and warned about once per file; reading with a keep field leaves
everything else read unchanged.
"""

import json
import math
from decimal import Decimal

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import BadInputError
from velmora_dedup.io.base import KEEP_NOT_NUMBER, NO_KEEP_FIELD
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import expand_inputs, read_batches

ABSENT = object()  # the line has no keep field at all

# name: JSON spellings of the keep values, one document each (ABSENT: no field)
JSONL_CASES = {
    "int": ["3", "-7", "0", "1099511627776"],
    "float": ["2.5", "-0.125", "1e300", "5E-324"],
    "negative": ["-1", "-2.5", "-1e-9"],
    "missing field": [ABSENT, "4", ABSENT],
    "null": ["null", "1.5", "null"],
    "bool": ["true", "false", "3"],
    "string": ['"5"', '"high"', "2"],
    "nested object and array": ['{"v": 1}', "[1, 2]", "7"],
    "NaN and infinities as json spells them": ["NaN", "Infinity", "-Infinity", "1"],
    "beyond float64": ["1e999", "-1e999", "1" + "0" * 400, "9007199254740993"],
}


def line(number: int, value) -> bytes:
    """A document line; texts differ so that every line is a document of its own."""
    keep = "" if value is ABSENT else f', "k": {value}'
    return f'{{"text": "document {number} of the corpus"{keep}}}'.encode()


def jsonl_content(values, lead: bytes | None = None) -> bytes:
    """The case's lines among plain ones with integer values, after ``lead`` if given."""
    body = []
    for n, value in enumerate(values):
        body += [line(2 * n, str(100 + n)), line(2 * n + 1, value)]
    return b"\n".join(([lead] if lead is not None else []) + body) + b"\n"


def json_model(content: bytes, field: str) -> tuple[dict[int, float], int]:
    """{line: keep value} of the documents of a JSON Lines file, and how many of
    those values are not numbers. A number is an int or a float, not a bool."""
    values, not_numbers = {}, 0
    for number, raw in enumerate(content.split(b"\n"), 1):
        try:
            record = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(record, dict) or not isinstance(record.get("text"), str):
            continue
        value = record.get(field)
        if type(value) in (int, float):
            # through its decimal spelling: float() of a str rounds, and overflows to inf
            values[number] = float(str(value))
        else:
            values[number] = math.nan
            not_numbers += value is not None
    return values, not_numbers


def read_keep(paths, options, problems):
    """{(source, position): keep value}, the documents in order as (id, text), and
    whether any batch came from Arrow (the JSON Lines bulk parser, Parquet)."""
    keep, docs, bulk = {}, [], False
    sources = expand_inputs([str(p) for p in paths], options, problems)
    for batch in read_batches(sources, options, problems):
        assert len(batch) <= options.batch_size
        in_bulk = isinstance(batch.texts, pa.Array)
        bulk |= in_bulk
        texts = batch.texts.to_pylist() if in_bulk else batch.texts
        docs += zip(batch.ids.to_pylist(), texts, strict=True)
        if options.keep_field is None:
            assert batch.keep_value is None
            continue
        assert batch.keep_value.dtype == np.float64 and batch.keep_value.shape == (len(batch),)
        for where in zip(batch.source.tolist(), batch.position.tolist(), strict=True):
            assert where not in keep
        keep.update(
            zip(
                zip(batch.source.tolist(), batch.position.tolist(), strict=True),
                batch.keep_value.tolist(),
                strict=True,
            )
        )
    return keep, docs, bulk


def same(got: dict, expected: dict) -> bool:
    """Equal maps of keep values, NaN equal to NaN."""
    if got.keys() != expected.keys():
        return False
    return all((math.isnan(got[k]) and math.isnan(v)) or got[k] == v for k, v in expected.items())


LAYOUTS = {
    "one block, one batch": dict(batch_bytes=1 << 20, batch_size=4096),
    "blocks and batches split": dict(batch_bytes=80, batch_size=3),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("case", list(JSONL_CASES))
def test_jsonl_keep_values_match_json_loads_in_bulk_and_line_by_line(tmp_path, case, layout):
    options = ReadOptions(keep_field="k", **LAYOUTS[layout])
    # As read, then behind a line the bulk parser refuses: with one block, every
    # line of the file then goes through the line parser.
    plain = tmp_path / "plain.jsonl"
    plain.write_bytes(jsonl_content(JSONL_CASES[case]))
    forced = tmp_path / "forced.jsonl"
    forced.write_bytes(jsonl_content(JSONL_CASES[case], lead=b"{not json"))
    reads = {}
    for path in (plain, forced):
        problems = Problems(silent=True)
        keep, docs, bulk = read_keep([path], options, problems)
        expected, not_numbers = json_model(path.read_bytes(), "k")
        assert same(keep, {(0, n): v for n, v in expected.items()})
        assert problems.counts == {
            **({KEEP_NOT_NUMBER: 1} if not_numbers else {}),
            **({"bad JSON": 1} if path is forced else {}),
        }
        reads[path] = keep, docs, bulk
    # The model's numbers for the plain file came through the bulk parser where it could
    # read them, and the line parser's for the forced one; both agree.
    (plain_keep, plain_docs, plain_bulk), (forced_keep, forced_docs, forced_bulk) = reads.values()
    assert same({(0, n + 1): v for (_, n), v in plain_keep.items()}, forced_keep)
    assert [t for _, t in plain_docs] == [t for _, t in forced_docs]
    numeric_json = case in ("int", "float", "negative", "missing field", "null")
    assert plain_bulk == numeric_json or layout != "one block, one batch"
    assert not forced_bulk or layout != "one block, one batch"


# name: (the keep column, or None for none, warning kind for the file)
PARQUET_CASES = {
    "int64": (pa.array([3, -7, None, 2**62, 0, 9], pa.int64()), None),
    "uint64 past 2**53": (pa.array([2**64 - 1, 2**53 + 1, 1, 2, 3, 4], pa.uint64()), None),
    "float with NaN and infinities": (
        pa.array([2.5, math.nan, None, -math.inf, math.inf, -0.5]),
        None,
    ),
    "float16": (pa.array(np.array([1.5, -2, 0, 4, 8, 0.25], np.float16)), None),
    "decimal": (
        pa.array(
            [Decimal("1.25"), None, Decimal("-3.5"), Decimal("0"), Decimal("7"), Decimal("2")],
            pa.decimal128(9, 3),
        ),
        None,
    ),
    "dictionary of ints": (pa.array([5, 1, 5, None, 1, 2]).dictionary_encode(), None),
    "all null": (pa.nulls(6), None),
    "bool column": (pa.array([True, False, True, None, False, True]), KEEP_NOT_NUMBER),
    "string column": (pa.array(["5", "1", "x", None, "2", "3"]), KEEP_NOT_NUMBER),
    "no keep column": (None, NO_KEEP_FIELD),
}

# The third row is no document: its text is null (a warned "bad record").
TEXTS = ["row zero text", "row one text", None, "row three text", "row four text", "row five"]


def parquet_model(table: pa.Table, field: str) -> dict[int, float]:
    """{row: keep value} of the rows with a text: the number, NaN for null and for
    every row of a column that holds no numbers."""
    texts = table.column("text").to_pylist()
    numeric = field in table.column_names and (
        pa.types.is_integer(t := table.schema.field(field).type)
        or pa.types.is_floating(t)
        or pa.types.is_decimal(t)
        or pa.types.is_dictionary(t)
    )
    column = table.column(field).to_pylist() if numeric else [None] * len(texts)
    return {
        row: math.nan if value is None else float(value)
        for row, (text, value) in enumerate(zip(texts, column, strict=True))
        if text is not None
    }


@pytest.mark.parametrize("batch_size", [2, 4096])
@pytest.mark.parametrize("case", list(PARQUET_CASES))
def test_parquet_keep_values_match_the_column(tmp_path, case, batch_size):
    column, kind = PARQUET_CASES[case]
    columns = {"text": pa.array(TEXTS), "id": pa.array([f"r{i}" for i in range(6)])}
    if column is not None:
        columns["k"] = column
    table = pa.table(columns)
    path = tmp_path / "docs.parquet"
    pq.write_table(table, path, row_group_size=4)  # row groups and batches both split
    options = ReadOptions(keep_field="k", batch_size=batch_size, id_column="id")
    problems = Problems(silent=True)
    keep, docs, _ = read_keep([path], options, problems)
    assert same(keep, {(0, row): v for row, v in parquet_model(table, "k").items()})
    assert docs == [(f"r{i}", t) for i, t in enumerate(TEXTS) if t is not None]
    assert problems.counts == {"bad record": 1, **({kind: 1} if kind else {})}


def test_parquet_keep_column_named_twice_is_warned_and_missing(tmp_path):
    table = pa.Table.from_arrays(
        [pa.array(["a b", "c d"]), pa.array([1, 2]), pa.array([3, 4])], names=["text", "k", "k"]
    )
    path = tmp_path / "twice.parquet"
    pq.write_table(table, path)
    problems = Problems(silent=True)
    keep, docs, _ = read_keep([path], ReadOptions(keep_field="k"), problems)
    assert len(docs) == 2 and all(math.isnan(v) for v in keep.values())
    assert problems.counts == {NO_KEEP_FIELD: 1}


def mixed_corpus(top):
    """Text files, a JSON Lines file read partly in bulk and partly line by line,
    and a Parquet file; the paths in reading order."""
    (top / "a.txt").write_text("a text file with words")
    (top / "b.txt").write_text("another text file")
    content = jsonl_content(["1", "true", "2.5"]) + jsonl_content(["-4", "null"], lead=b"[]")
    (top / "c.jsonl").write_bytes(content)
    (top / "d.txt").write_text("a text file after the JSON Lines")
    pq.write_table(pa.table({"text": ["p q", "r s"], "k": [1.5, None]}), top / "e.parquet")
    return [top / name for name in ("a.txt", "b.txt", "c.jsonl", "d.txt", "e.parquet")]


@pytest.mark.parametrize("batch_size", [1, 2, 5, 4096])
def test_mixed_formats_keep_values_stay_aligned_and_change_nothing_else(tmp_path, batch_size):
    paths = mixed_corpus(tmp_path)
    base = dict(batch_size=batch_size, batch_bytes=200)
    plain, with_keep = Problems(silent=True), Problems(silent=True)
    none, docs, _ = read_keep(paths, ReadOptions(**base), plain)
    keep, keep_docs, _ = read_keep(paths, ReadOptions(keep_field="k", **base), with_keep)
    assert none == {} and keep_docs == docs
    jsonl, _ = json_model(paths[2].read_bytes(), "k")
    expected = {
        (0, -1): math.nan,
        (1, -1): math.nan,
        **{(2, n): v for n, v in jsonl.items()},
        (3, -1): math.nan,
        (4, 0): 1.5,
        (4, 1): math.nan,
    }
    assert same(keep, expected)
    # One warning for all the text files; one for the JSON Lines file's true.
    assert with_keep.counts == {**plain.counts, NO_KEEP_FIELD: 1, KEEP_NOT_NUMBER: 1}


@pytest.mark.parametrize(
    "content, count",
    [
        (jsonl_content(["true", '"5"', "{}", "2"]), 3),
        (jsonl_content(["1", "[1]"]), 1),
    ],
)
def test_jsonl_not_a_number_warning_names_the_file_and_counts_documents(
    tmp_path, caplog, content, count
):
    path = tmp_path / "docs.jsonl"
    path.write_bytes(content)
    problems = Problems()
    read_keep([path], ReadOptions(keep_field="k"), problems)
    assert problems.counts == {KEEP_NOT_NUMBER: 1}
    (message,) = [r.getMessage() for r in caplog.records]
    noun = "document" if count == 1 else "documents"
    assert message.startswith(f"{path}: {count} {noun} with a 'k' value that is not a number")


STRICT_CASES = {
    "JSON Lines value": ("docs.jsonl", jsonl_content(["1", "false"]), "1 document with a 'k'"),
    "Parquet bool column": ("docs.parquet", pa.table({"text": ["a"], "k": [True]}), "holds bool"),
    "Parquet without the column": ("docs.parquet", pa.table({"text": ["a"]}), "no keep column"),
    "text file": ("docs.txt", b"plain words", "text files have no fields"),
}


@pytest.mark.parametrize("case", list(STRICT_CASES))
def test_strict_stops_at_a_keep_problem(tmp_path, case):
    name, content, message = STRICT_CASES[case]
    path = tmp_path / name
    if isinstance(content, pa.Table):
        pq.write_table(content, path)
    else:
        path.write_bytes(content)
    with pytest.raises(BadInputError, match=rf"{name}: .*{message}"):
        read_keep([path], ReadOptions(keep_field="k"), Problems(strict=True))
    # The same file without a keep field is read without a word.
    read_keep([path], ReadOptions(), Problems(strict=True))


@pytest.mark.parametrize(
    "content",
    [
        b'{"text": "first doc", "n": 5}\n{"text": "second doc", "n": "s"}\n',
        b'{"text": "first doc", "n": 5}\n{"text": "second doc", "n": 2.5}\n',
    ],
)
def test_one_jsonl_field_as_id_and_keep_value(tmp_path, content):
    path = tmp_path / "docs.jsonl"
    path.write_bytes(content)
    problems = Problems(silent=True)
    keep, docs, _ = read_keep([path], ReadOptions(id_field="n", keep_field="n"), problems)
    records = [json.loads(raw) for raw in content.splitlines()]
    assert docs == [(str(r["n"]), r["text"]) for r in records]
    expected, not_numbers = json_model(content, "n")
    assert same(keep, {(0, n): v for n, v in expected.items()})
    assert problems.counts == ({KEEP_NOT_NUMBER: 1} if not_numbers else {})


@pytest.mark.parametrize(
    "given, flag",
    [
        (dict(keep_field="text"), "--text-field"),
        (dict(keep_field="body", text_field="body"), "--text-field"),
        (dict(keep_field="text", text_field="body"), "--column"),
        (dict(keep_field="body", column="body", format="parquet"), "--column"),
        (dict(keep_field="body", text_field="body", format="jsonl"), "--text-field"),
    ],
)
def test_keep_field_that_is_the_text_is_refused(given, flag):
    with pytest.raises(ValueError, match=f"--keep-field must differ from {flag}"):
        ReadOptions(**given)


@pytest.mark.parametrize(
    "given",
    [
        dict(keep_field="text", text_field="body", format="jsonl"),  # Parquet's column unused
        dict(keep_field="text", column="body", format="parquet"),  # JSON Lines' field unused
        dict(keep_field="score", id_field="score", id_column="score"),
    ],
)
def test_keep_field_named_like_an_unused_text_column_is_accepted(given):
    assert ReadOptions(**given).keep_field == given["keep_field"]

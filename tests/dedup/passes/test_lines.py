"""velmora-dedup lines: boilerplate lines against a pure-Python model of both passes."""

import json
import random
import re
import unicodedata
from collections import Counter
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from velmora_dedup import cli
from velmora_dedup.io import ReadOptions
from velmora_dedup.passes import lines
from words_model import lowered

_WORD = re.compile(r"[^\W_]+")
BLANK = set(" \t\r\f\v")


def norm(text: str) -> str:
    return " ".join(_WORD.findall(lowered(text)))


def segments(text: str, unit: str) -> list[tuple[str, str | None]]:
    """The document as (bytes of the segment, text of its unit or None for what belongs
    to no unit): lines with their LF, or paragraphs with the blank lines after them."""
    pieces = text.split("\n")
    raw = [p + "\n" for p in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
    content = [r[:-1] if r.endswith("\n") else r for r in raw]
    content = [c[:-1] if c.endswith("\r") else c for c in content]
    if unit == "line":
        return list(zip(raw, content, strict=True))
    out, i = [], 0
    blank = [set(c) <= BLANK for c in content]
    while i < len(raw):
        if blank[i]:
            out.append((raw[i], None))
            i += 1
            continue
        j = i
        while j < len(raw) and not blank[j]:
            j += 1
        text_of = "".join(raw[i : j - 1]) + content[j - 1]
        k = j
        while k < len(raw) and blank[k]:
            k += 1
        out.append(("".join(raw[i:k]), text_of))
        i = k
    return out


def model(docs, min_docs, unit="line", keep_first=False, min_words=0):
    """(texts left, None for dropped), lines table rows, summary counts."""
    split = [segments(d, unit) for d in docs]
    count = Counter()
    for segs in split:
        count.update({norm(c) for _, c in segs if c is not None and norm(c)})
    boiler = {k for k, n in count.items() if n >= min_docs}
    holder, first = {}, {}
    out, removed_total, dropped = [], 0, 0
    for i, segs in enumerate(split):
        kept, removed = [], 0
        for whole, content in segs:
            key = norm(content) if content is not None else ""
            if key in boiler:
                if key not in holder:
                    holder[key] = i
                    first[key] = content
                if not (keep_first and holder[key] == i):
                    removed += 1
                    continue
            kept.append(whole)
        text = "".join(kept)
        removed_total += removed
        if removed and len(_WORD.findall(lowered(text))) < max(min_words, 1):
            out.append(None)
            dropped += 1
        else:
            out.append(text)
    table = sorted(((first[k], count[k]) for k in boiler), key=lambda r: (-r[1], r[0]))
    summary = {
        "documents": len(docs),
        "distinct_lines": len(count),
        "boilerplate_lines": len(boiler),
        "lines_removed": removed_total,
        "documents_dropped": dropped,
    }
    return out, table, summary


HEADER = "Copyright (C) 2024 Example Corp."
CASES = {
    # a line in N - 1 documents stays, one in N goes (however it is cased and spaced)
    "boundary": (
        [
            f"{HEADER}\nalpha one\nseen twice",
            "copyright  (c) 2024,  EXAMPLE corp\nbeta two\nseen twice",
            f"{HEADER}\ngamma three",
        ],
        {"min_docs": 3},
    ),
    "boundary below": (
        [f"{HEADER}\nalpha one", f"{HEADER}\nbeta two", "gamma three"],
        {"min_docs": 3},
    ),
    "crlf": (
        [f"{HEADER}\r\nalpha one\r\n", f"{HEADER}\nbeta two\n", f"start\r\n{HEADER}"],
        {"min_docs": 2},
    ),
    # a line repeated inside one document counts once: 2 documents, not 4
    "repeated inside one": (
        ["menu\nmenu\nmenu\nbody one", "menu\nbody two", "solo\nsolo\nsolo\nbody three"],
        {"min_docs": 2},
    ),
    "repeated inside one below": (
        ["solo\nsolo\nsolo\nbody one", "body two"],
        {"min_docs": 2},
    ),
    "loses every line": (
        [f"{HEADER}\n\n----\n", f"{HEADER}\nkept words here", f"{HEADER}"],
        {"min_docs": 3},
    ),
    "keep first": (
        [f"intro\n{HEADER}\n{HEADER}", f"{HEADER}\nbody", f"{HEADER}"],
        {"min_docs": 2, "keep_first": True},
    ),
    "min words": (
        [f"{HEADER}\none two", f"{HEADER}\nthree four five", "six"],
        {"min_docs": 2, "min_words": 3},
    ),
    "paragraphs": (
        [
            "\nTitle one\n\nShared notice\nsecond line\n\n\nBody one words\n",
            "Body two\n\nshared NOTICE\r\nsecond   line.\r\n\r\nTail",
            "Shared notice\nsecond line",
            "Shared notice\nother line\n\nBody four",
        ],
        {"min_docs": 3, "unit": "paragraph"},
    ),
    "unicode": (
        ["ÉCOLE Straße ΣΟΦΙΑ\nun", "école straße σοφια\ndeux", "Ecole strasse\ntrois"],
        {"min_docs": 2},
    ),
    # a line typed with combining marks is the same line precomposed
    "composed and decomposed": (
        [
            "Café crème à emporter\nun",
            unicodedata.normalize("NFD", "Café crème à emporter\ndeux"),
            "CAFE\u0301 CRE\u0300ME A\u0300 EMPORTER\ntrois",
            unicodedata.normalize("NFD", "Tiếng Việt\nbốn") + "\nTiếng Việt",
        ],
        {"min_docs": 3},
    ),
}


def write_jsonl(path: Path, docs) -> Path:
    with open(path, "w", encoding="utf-8") as f:
        for i, d in enumerate(docs):
            f.write(json.dumps({"id": f"d{i}", "text": d, "n": i, "tags": ["x"]}) + "\n")
    return path


def run_lines(tmp_path, inputs, *flags):
    out = tmp_path / "out"
    code = cli.main(["lines", *map(str, inputs), "--output-dir", str(out), "--quiet", *flags])
    return code, out


def option_flags(options: dict) -> list[str]:
    flags = ["--min-docs", str(options["min_docs"])]
    if "unit" in options:
        flags += ["--unit", options["unit"]]
    if options.get("keep_first"):
        flags.append("--keep-first")
    if "min_words" in options:
        flags += ["--min-words", str(options["min_words"])]
    return flags


def read_jsonl(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


@pytest.mark.parametrize("case", list(CASES))
def test_jsonl_against_model(tmp_path, case):
    docs, options = CASES[case]
    want, table, counts = model(docs, **options)
    code, out = run_lines(
        tmp_path, [write_jsonl(tmp_path / "c.jsonl", docs)], *option_flags(options)
    )
    assert code == 0
    records = read_jsonl(out / "deduplicated" / "c.jsonl")
    # every other field kept, the text replaced, dropped documents gone
    assert records == [
        {"id": f"d{i}", "text": t, "n": i, "tags": ["x"]}
        for i, t in enumerate(want)
        if t is not None
    ]
    got = pq.read_table(out / "lines.parquet")
    assert got.schema == lines.LINES_SCHEMA
    assert list(zip(got["line"].to_pylist(), got["documents"].to_pylist(), strict=True)) == table
    summary = json.loads((out / "summary.json").read_text())
    assert {k: summary[k] for k in counts} == counts


@pytest.mark.parametrize("fmt", ["parquet", "text"])
def test_formats_agree_with_model(tmp_path, fmt):
    docs, options = CASES["crlf"]
    docs = docs + ["another\nCopyright (C) 2024 Example Corp."]
    want, _, _ = model(docs, **options)
    if fmt == "parquet":
        path = tmp_path / "c.parquet"
        pq.write_table(
            pa.table({"text": docs, "score": [float(i) for i in range(len(docs))]}), path
        )
        code, out = run_lines(tmp_path, [path], *option_flags(options))
        got = pq.read_table(out / "deduplicated" / "c.parquet")
        assert got.column_names == ["text", "score"]
        kept = [i for i, t in enumerate(want) if t is not None]
        assert got["text"].to_pylist() == [want[i] for i in kept]
        assert got["score"].to_pylist() == [float(i) for i in kept]
    else:
        tree = tmp_path / "tree"
        tree.mkdir()
        for i, d in enumerate(docs):
            (tree / f"{i}.txt").write_bytes(d.encode())
        code, out = run_lines(tmp_path, [tree], *option_flags(options))
        for i, t in enumerate(want):
            path = out / "deduplicated" / "tree" / f"{i}.txt"
            assert (path.read_bytes().decode() if path.exists() else None) == t
    assert code == 0


def random_corpus(seed: int, n: int = 120) -> list[str]:
    rng = random.Random(seed)
    shared = [f"shared line {k} of the site" for k in range(30)]
    docs = []
    for i in range(n):
        body = [
            f"body {i} word{rng.randrange(50)} {rng.randrange(9)}"
            for _ in range(rng.randrange(1, 6))
        ]
        picked = rng.sample(shared, rng.randrange(0, 6))
        rows = picked + body
        rng.shuffle(rows)
        docs.append("\n".join(r.upper() if rng.random() < 0.2 else r for r in rows))
    return docs


def test_spill_gives_the_in_memory_answer(tmp_path):
    docs = random_corpus(7)
    path = write_jsonl(tmp_path / "c.jsonl", docs)
    read = ReadOptions(batch_size=7)
    options = lines.LinesOptions(min_docs=4)
    memory = lines.run([str(path)], str(tmp_path / "mem"), options, read)
    tiny = lines.LinesOptions(min_docs=4, memory_limit=1)  # spills after every batch
    spilled = lines.run([str(path)], str(tmp_path / "spill"), tiny, read, work_dir=str(tmp_path))
    assert not memory["spilled"] and spilled["spilled"]
    want, table, counts = model(docs, 4)
    for out, summary in ((tmp_path / "mem", memory), (tmp_path / "spill", spilled)):
        assert {k: summary[k] for k in counts} == counts
        texts = [r["text"] for r in read_jsonl(out / "deduplicated" / "c.jsonl")]
        assert texts == [t for t in want if t is not None]
        got = pq.read_table(out / "lines.parquet").to_pylist()
        assert [(r["line"], r["documents"]) for r in got] == table
    # the work directory is left as it was found
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.jsonl", "mem", "spill"]


def test_spill_flag_of_the_command(tmp_path):
    docs = random_corpus(3, 40)
    path = write_jsonl(tmp_path / "c.jsonl", docs)
    code, out = run_lines(
        tmp_path, [path], "--min-docs", "3", "--memory-limit", "1", "--batch-size", "5"
    )
    assert code == 0
    summary = json.loads((out / "summary.json").read_text())
    assert summary["spilled"]
    assert summary["boilerplate_lines"] == model(docs, 3)[2]["boilerplate_lines"]


def test_bad_line_is_warned_counted_and_strict_stops(tmp_path, capsys):
    path = tmp_path / "c.jsonl"
    good = [{"text": f"{HEADER}\nbody {i}"} for i in range(3)]
    path.write_text(
        "\n".join([json.dumps(good[0]), "{broken", json.dumps(good[1]), json.dumps(good[2])]) + "\n"
    )
    code, out = run_lines(tmp_path, [path], "--min-docs", "3")
    err = capsys.readouterr().err
    assert code == 0
    assert f"velmora-dedup: warning: {path}:2: not valid JSON" in err
    summary = json.loads((out / "summary.json").read_text())
    assert summary["bad_input"] == 1 and summary["documents"] == 3
    # the broken line is nobody's to change: it stays, as it was, in its place
    copy = (out / "deduplicated" / "c.jsonl").read_bytes().splitlines()
    assert copy[1] == b"{broken"
    assert [json.loads(line)["text"] for line in copy[:1] + copy[2:]] == [
        f"body {i}" for i in range(3)
    ]
    assert summary["records_passed_through"] == 1
    code, strict_out = run_lines(tmp_path / "s", [path], "--min-docs", "3", "--strict")
    err = capsys.readouterr().err.strip().splitlines()
    assert code == 1
    assert err == [
        f"velmora-dedup: error: {path}:2: not valid JSON (Expecting property name enclosed in double quotes: line 1 column 2 (char 1))"
    ]
    assert not (strict_out / "summary.json").exists()


@pytest.mark.parametrize(
    "flags",
    [
        ["--min-docs", "0"],
        ["--min-docs", "2", "--unit", "word"],
        ["--min-docs", "2", "--min-words", "-1"],
        [],
    ],
)
def test_usage_errors_exit_2(tmp_path, flags, capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["lines", str(tmp_path / "x.jsonl"), "--output-dir", str(tmp_path / "o"), *flags])
    assert stop.value.code == 2
    assert "usage: velmora-dedup lines" in capsys.readouterr().err


def test_native_counter_counts_distinct_documents():
    """The native first pass alone: per hash, the documents holding it."""
    from velmora_dedup import _native
    from velmora_dedup.passes.common import utf8_batch

    docs = ["a\nb\na", "A!\nc", "", "\n\n", "b"]
    counter = _native.LineCounter("line")
    data, offsets = utf8_batch(docs)
    assert counter.add(data, offsets) == 6  # units with a word
    assert len(counter) == 3
    keys, counts = counter.drain()
    assert len(counter) == 0
    assert sorted(counts.tolist()) == [1, 2, 2]
    with pytest.raises(ValueError, match="unit must be line or paragraph"):
        _native.LineCounter("sentence")


def test_outputs_replace_only_their_own(tmp_path):
    """A lines run replaces its own outputs from an earlier run and leaves the main
    command's tables in the same directory alone."""
    out = tmp_path / "out"
    (out / "deduplicated").mkdir(parents=True)
    (out / "deduplicated" / "stale.jsonl").write_text("{}\n")
    (out / "clusters.parquet").write_bytes(b"main run")
    path = write_jsonl(tmp_path / "c.jsonl", [f"{HEADER}\nbody {i}" for i in range(3)])
    code, _ = run_lines(tmp_path, [path], "--min-docs", "2")
    assert code == 0
    assert sorted(p.name for p in out.iterdir()) == [
        "clusters.parquet",
        "deduplicated",
        "lines.parquet",
        "summary.json",
    ]
    assert (out / "clusters.parquet").read_bytes() == b"main run"
    assert [p.name for p in (out / "deduplicated").iterdir()] == ["c.jsonl"]


def test_input_changed_between_passes_fails_the_run(tmp_path, capsys, monkeypatch):
    path = write_jsonl(tmp_path / "c.jsonl", [f"{HEADER}\nbody {i}" for i in range(3)])
    monkeypatch.setattr(lines, "snapshot", lambda p: (-1, -1))  # as if rewritten meanwhile
    code, out = run_lines(tmp_path, [path], "--min-docs", "2")
    assert code == 1
    assert capsys.readouterr().err.strip().splitlines() == [
        f"velmora-dedup: error: {path} changed during the run; its copy would not match "
        "the lines counted (run again once the inputs stay put)"
    ]
    assert not (out / "summary.json").exists()

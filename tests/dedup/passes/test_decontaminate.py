"""velmora-dedup decontaminate: containment of reference items against a pure-Python model."""

import json
import random
import re
import unicodedata
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from velmora_dedup import cli
from velmora_dedup.passes import decontaminate
from words_model import lowered

_WORD = re.compile(r"[^\W_]+")


def windows(text: str, k: int) -> set[str]:
    words = _WORD.findall(lowered(text))
    return {" ".join(words[i : i + k]) for i in range(len(words) - k + 1)}


def model(docs, items, ngram, min_overlap):
    """(document, item, overlap, matched) of every contaminated pair, by document then item.

    An item of fewer than ``ngram`` words is one n-gram of them all: found where the
    document has those words in a row."""
    pairs = []
    for d, doc in enumerate(docs):
        for r, item in enumerate(items):
            k = min(len(_WORD.findall(lowered(item))), ngram)
            if k == 0:
                continue
            grams = windows(item, k)
            matched = len(grams & windows(doc, k))
            if matched and matched / len(grams) >= min_overlap:
                pairs.append((d, r, matched / len(grams), matched))
    return pairs


W = [f"w{i}" for i in range(40)]
TEN = " ".join(W[:10])  # 8 distinct trigrams
CASES = {
    # 4 of 8 trigrams: contaminated at 0.5, not above it; 3 of 8 never
    "boundary": (
        ["pre " + " ".join(W[:6]) + " post", "x " + " ".join(W[:5]) + " y", "unrelated text"],
        [TEN],
        3,
        0.5,
    ),
    "boundary above": (["pre " + " ".join(W[:6]) + " post"], [TEN], 3, 0.51),
    # punctuation, case and spacing do not matter; repeats count once
    "normalised and repeated": (
        ["W0, W1; w2!  w3 w4 w5 w6 w7 w8 w9 -- w0 w1 w2 w0 w1 w2"],
        [TEN, "w1 w2 w3 w4"],
        3,
        1.0,
    ),
    # items shorter than n: all their words as one n-gram, in a row only
    "short items": (
        ["alpha beta gamma delta", "beta alpha", "alpha and beta"],
        ["Alpha Beta", "delta", "!!!"],
        13,
        1.0,
    ),
    "unicode": (
        ["ΣΟΦΙΑ και Straße ÉCOLE du monde", "σοφια και strasse école"],
        ["σοφια και straße école du", "ЁЛКА"],
        3,
        0.5,
    ),
    # an item typed with combining marks matches the precomposed text, and back
    "composed and decomposed": (
        ["Le garçon a mangé une crème brûlée", "Tiếng Việt có dấu và không dấu", "한국어 문장"],
        [
            unicodedata.normalize("NFD", "garçon a mangé une crème"),
            unicodedata.normalize("NFD", "Tiếng Việt có dấu"),
            unicodedata.normalize("NFD", "한국어 문장"),
        ],
        3,
        1.0,
    ),
}


def write_jsonl(path: Path, texts, id_field="qid", prefix="r") -> Path:
    with open(path, "w", encoding="utf-8") as f:
        for i, t in enumerate(texts):
            f.write(json.dumps({id_field: f"{prefix}{i}", "text": t, "n": i}) + "\n")
    return path


def run_decon(tmp_path, corpus, reference, *flags, out_name="out"):
    out = tmp_path / out_name
    args = ["decontaminate", *map(str, corpus), "--reference", *map(str, reference)]
    code = cli.main([*args, "--output-dir", str(out), "--quiet", *map(str, flags)])
    return code, out


def table_rows(out: Path) -> list[tuple]:
    table = pq.read_table(out / "contamination.parquet")
    assert table.schema == decontaminate.CONTAMINATION_SCHEMA
    return [tuple(r.values()) for r in table.to_pylist()]


@pytest.mark.parametrize("case", list(CASES))
def test_against_model_with_ids_from_fields(tmp_path, case):
    docs, items, ngram, overlap = CASES[case]
    corpus = write_jsonl(tmp_path / "c.jsonl", docs, id_field="doc", prefix="d")
    ref = write_jsonl(tmp_path / "ref.jsonl", items)
    code, out = run_decon(
        tmp_path,
        [corpus],
        [ref],
        "--ngram",
        ngram,
        "--min-overlap",
        overlap,
        "--id-field",
        "doc",
        "--reference-id-field",
        "qid",
        "--write-clean",
    )
    assert code == 0
    want = model(docs, items, ngram, overlap)
    assert table_rows(out) == [(f"d{d}", f"r{r}", o, m) for d, r, o, m in want]
    dirty = {d for d, *_ in want}
    clean = [json.loads(x) for x in (out / "clean" / "c.jsonl").read_text().splitlines()]
    assert [c["doc"] for c in clean] == [f"d{i}" for i in range(len(docs)) if i not in dirty]
    summary = json.loads((out / "summary.json").read_text())
    assert summary["contaminated_documents"] == len(dirty)
    assert summary["pairs"] == len(want)
    assert summary["reference_items_without_words"] == sum(not _WORD.search(i) for i in items)


def test_default_ids_and_every_format(tmp_path):
    """file:line and file:row ids, text files by path; the same pairs from each format."""
    rng = random.Random(5)
    vocab = [f"v{i}" for i in range(60)]
    docs = [" ".join(rng.choices(vocab, k=rng.randrange(5, 40))) for _ in range(30)]
    items = [" ".join(d.split()[3:15]) for d in rng.sample(docs, 6)] + ["v1 v2", "nothing here"]
    want = model(docs, items, 5, 0.4)
    assert want  # the sample holds pairs
    pq.write_table(pa.table({"text": docs}), tmp_path / "c.parquet")
    tree = tmp_path / "tree"
    tree.mkdir()
    for i, d in enumerate(docs):
        (tree / f"{i:02d}.txt").write_text(d)
    ref = write_jsonl(tmp_path / "ref.jsonl", items)
    corpora = {
        "jsonl": (write_jsonl(tmp_path / "c.jsonl", docs), lambda d: f"{tmp_path}/c.jsonl:{d + 1}"),
        "parquet": (tmp_path / "c.parquet", lambda d: f"{tmp_path}/c.parquet:{d}"),
        "text": (tree, lambda d: f"{tree}/{d:02d}.txt"),
    }
    for name, (path, doc_id) in corpora.items():
        code, out = run_decon(
            tmp_path, [path], [ref], "--ngram", 5, "--min-overlap", 0.4, out_name=name
        )
        assert code == 0
        expected = [(doc_id(d), f"{ref}:{r + 1}", o, m) for d, r, o, m in want]
        assert table_rows(out) == expected, name


def test_threads_agree(tmp_path):
    rng = random.Random(9)
    vocab = [f"t{i}" for i in range(30)]
    docs = [" ".join(rng.choices(vocab, k=50)) for _ in range(200)]
    items = [" ".join(rng.choices(vocab, k=8)) for _ in range(20)]
    corpus = write_jsonl(tmp_path / "c.jsonl", docs)
    ref = write_jsonl(tmp_path / "ref.jsonl", items)
    tables = []
    for threads in (1, 4):
        code, out = run_decon(
            tmp_path, [corpus], [ref], "--ngram", 3, "--threads", threads, out_name=f"t{threads}"
        )
        assert code == 0
        tables.append(table_rows(out))
    want = model(docs, items, 3, 0.5)
    assert (
        tables[0]
        == tables[1]
        == [(f"{corpus}:{d + 1}", f"{ref}:{r + 1}", o, m) for d, r, o, m in want]
    )


def test_bad_line_is_warned_counted_and_strict_stops(tmp_path, capsys):
    corpus = tmp_path / "c.jsonl"
    corpus.write_text(json.dumps({"text": TEN}) + "\n[1, 2]\n" + json.dumps({"text": "x"}) + "\n")
    ref = write_jsonl(tmp_path / "ref.jsonl", [TEN])
    code, out = run_decon(tmp_path, [corpus], [ref], "--ngram", 3)
    assert code == 0
    assert f"velmora-dedup: warning: {corpus}:2: not a JSON object" in capsys.readouterr().err
    summary = json.loads((out / "summary.json").read_text())
    assert summary["bad_input"] == 1 and summary["documents"] == 2
    assert table_rows(out) == [(f"{corpus}:1", f"{ref}:1", 1.0, 8)]
    code, strict_out = run_decon(tmp_path, [corpus], [ref], "--strict", out_name="strict")
    assert code == 1
    assert capsys.readouterr().err.strip().splitlines() == [
        f"velmora-dedup: error: {corpus}:2: not a JSON object"
    ]
    assert not (strict_out / "summary.json").exists()


@pytest.mark.parametrize(
    "flags",
    [
        ["--min-overlap", "0"],
        ["--min-overlap", "1.5"],
        ["--ngram", "0"],
        ["--reference"],
    ],
)
def test_usage_errors_exit_2(tmp_path, flags, capsys):
    args = ["decontaminate", str(tmp_path / "c.jsonl"), "--output-dir", str(tmp_path / "o")]
    if "--reference" not in flags:
        args += ["--reference", str(tmp_path / "r.jsonl")]
    with pytest.raises(SystemExit) as stop:
        cli.main(args + flags)
    assert stop.value.code == 2
    assert "usage: velmora-dedup decontaminate" in capsys.readouterr().err


def test_unreadable_reference_is_named(tmp_path, capsys):
    corpus = write_jsonl(tmp_path / "c.jsonl", [TEN])
    code, out = run_decon(tmp_path, [corpus], [tmp_path / "missing.jsonl"])
    assert code == 1
    assert capsys.readouterr().err.strip().splitlines() == [
        f"velmora-dedup: warning: {tmp_path}/missing.jsonl: no such file or directory",
        "velmora-dedup: error: --reference: none of the inputs could be read",
    ]
    assert not out.exists()

"""Compressed inputs: gzip, zstd, bz2 and xz, for JSON Lines and text files.

A run over a compressed corpus gives the clusters of the same corpus uncompressed,
and its deduplicated copy holds the same bytes, compressed as its input was. A
stream that breaks, ends early or is not what its name says is warned about and
counted, as a broken gzip stream always was, and the rest of the run goes on.
"""

from __future__ import annotations

import bz2
import gzip
import json
import lzma
import tracemalloc
from pathlib import Path

import pyarrow.parquet as pq
import pytest
import zstandard

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.formats import detect_format
from velmora_dedup.io.jsonl_lines import records_of
from velmora_dedup.io.problems import Problems


def _zstd_frames(data: bytes) -> bytes:
    # two frames back to back, as `cat a.zst b.zst` makes: one stream to a reader
    half = len(data) // 2
    z = zstandard.ZstdCompressor()
    return z.compress(data[:half]) + z.compress(data[half:])


# ending -> (compress, decompress)
COMPRESSIONS = {
    ".gz": (lambda d: gzip.compress(d, mtime=0), gzip.decompress),
    ".zst": (zstandard.ZstdCompressor(level=3).compress, None),
    ".zstd": (_zstd_frames, None),
    ".bz2": (bz2.compress, bz2.decompress),
    ".xz": (lzma.compress, lzma.decompress),
}
BASE = ["--threshold", str(corpus.THRESHOLD), "--min-words", "10", "--quiet"]


def decompress(ending: str, data: bytes) -> bytes:
    undo = COMPRESSIONS[ending][1]
    if undo is not None:
        return undo(data)
    # frames of unknown content size (the streaming writer's) and several frames
    reader = zstandard.ZstdDecompressor().stream_reader(data, read_across_frames=True)
    return reader.read()


def write_corpus(top: Path, fmt: str, ending: str) -> Path:
    """The corpus as one JSON Lines file or a tree of text files, each file compressed
    by ``ending`` ("" for plain)."""
    top.mkdir(parents=True)
    if fmt == "jsonl":
        files = [corpus.write_jsonl(top / "corpus.jsonl", corpus.NAMES)]
    else:
        files = sorted(corpus.write_tree(top / "tree", corpus.NAMES).rglob("*.txt"))
    if ending:
        for path in files:
            packed = COMPRESSIONS[ending][0](path.read_bytes())
            path.with_name(path.name + ending).write_bytes(packed)
            path.unlink()
    return files[0].with_name(files[0].name + ending) if fmt == "jsonl" else top / "tree"


def name_of(doc_id: str) -> str:
    """The corpus name of an id: the JSON Lines id, or what a text file's name says."""
    base = doc_id.rsplit("/", 1)[-1].split(".", 1)[0]
    return base.split("-", 1)[1] if "-" in base else base


def run(inputs: list[Path], out: Path, *extra: str) -> tuple[int, list[tuple], dict]:
    """A run's exit code, its clusters as (name, cluster, keep, duplicate_of's name), and
    its summary."""
    code = cli.main(
        [*map(str, inputs), *BASE, "--id-field", "id", "--output-dir", str(out), *extra]
    )
    rows = pq.read_table(out / "clusters.parquet").to_pylist()
    answer = sorted(
        (
            name_of(r["id"]),
            r["cluster"],
            r["keep"],
            None if r["duplicate_of"] is None else name_of(r["duplicate_of"]),
        )
        for r in rows
    )
    return code, answer, json.loads((out / "summary.json").read_text())


def copies(root: Path) -> dict[str, bytes]:
    """The deduplicated copy's files by name without the compression ending, decompressed."""
    found = {}
    for path in sorted(p for p in root.rglob("*") if p.is_file()):
        ending = next((e for e in COMPRESSIONS if path.name.endswith(e)), "")
        data = path.read_bytes()
        key = str(path.relative_to(root))
        found[key.removesuffix(ending) if ending else key] = (
            decompress(ending, data) if ending else data
        )
    return found


@pytest.mark.parametrize("fmt", ["jsonl", "text"])
@pytest.mark.parametrize("ending", list(COMPRESSIONS))
def test_a_compressed_corpus_gives_the_plain_corpus_answer(tmp_path, fmt, ending):
    plain_input = write_corpus(tmp_path / "plain", fmt, "")
    packed_input = write_corpus(tmp_path / "packed", fmt, ending)
    plain = run([plain_input], tmp_path / "out-plain", "--write-deduplicated")
    packed = run([packed_input], tmp_path / "out-packed", "--write-deduplicated")
    assert packed[0] == plain[0] == 0
    assert packed[1] == plain[1]
    assert {n for n, _, keep, _ in packed[1] if keep} == corpus.KEPT
    assert packed[2]["documents"] == plain[2]["documents"] == len(corpus.NAMES)
    assert packed[2]["bad_input_by_kind"] == plain[2]["bad_input_by_kind"] == {}
    # the copy keeps its input's compression, and holds what the plain run's copy holds
    packed_root = tmp_path / "out-packed" / "deduplicated"
    written = [p.name for p in packed_root.rglob("*") if p.is_file()]
    assert written and all(name.endswith(ending) for name in written)
    assert copies(packed_root) == copies(tmp_path / "out-plain" / "deduplicated")


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        (f"{stem}{ending}", fmt)
        for ending in ["", *COMPRESSIONS]
        for stem, fmt in [("a.jsonl", "jsonl"), ("b.ndjson", "jsonl"), ("c.txt", "text")]
    ]
    + [("D.JSONL.ZST", "jsonl"), ("e.parquet", "parquet"), ("f.zst", "text")],
)
def test_the_format_is_named_by_the_ending_inside_the_compression(path, expected):
    assert detect_format(path) == expected


def truncated(ending: str, data: bytes) -> bytes:
    packed = COMPRESSIONS[ending][0](data)
    return packed[: len(packed) * 3 // 5]


def mislabelled(ending: str, data: bytes) -> bytes:
    # another compression's stream under this name
    zstd = ending in (".zst", ".zstd")
    return gzip.compress(data) if zstd else zstandard.ZstdCompressor().compress(data)


def corrupt(ending: str, data: bytes) -> bytes:
    packed = bytearray(COMPRESSIONS[ending][0](data))
    middle = len(packed) // 2
    packed[middle : middle + 64] = bytes(64)  # zeros over the middle of the stream
    return bytes(packed)


BROKEN = {"truncated": truncated, "mislabelled": mislabelled, "corrupt": corrupt}


@pytest.mark.parametrize("how", list(BROKEN))
@pytest.mark.parametrize("ending", list(COMPRESSIONS))
def test_a_broken_stream_is_warned_and_the_rest_deduplicated(tmp_path, capsys, ending, how):
    good = corpus.write_jsonl(tmp_path / "good.jsonl", corpus.NAMES)
    extra = b"".join(
        json.dumps({"id": f"x{i}", "text": f"extra {i} " + "filler " * 200}).encode() + b"\n"
        for i in range(300)
    )
    broken = tmp_path / f"broken.jsonl{ending}"
    broken.write_bytes(BROKEN[how](ending, extra))
    code, rows, summary = run([good, broken], tmp_path / "out")
    err = capsys.readouterr().err
    assert code == 0
    assert summary["bad_input_by_kind"] == {"unreadable file": 1}
    assert any("warning" in line and broken.name in line for line in err.splitlines()), err
    names = [name for name, *_ in rows]
    assert set(corpus.NAMES) <= set(names)
    # what came before the fault is read, and no more than the file holds
    extra_read = [name for name in names if name.startswith("x")]
    assert set(extra_read) == {f"x{i}" for i in range(len(extra_read))}
    assert len(extra_read) < 300


@pytest.mark.parametrize("ending", list(COMPRESSIONS))
def test_a_cut_stream_reads_a_prefix_of_its_lines(tmp_path, ending):
    # over 900 kB, bz2's block: a cut past the first block leaves whole blocks to read
    lines = [json.dumps({"id": f"d{i}", "text": f"line {i} " * 30}) + "\n" for i in range(8000)]
    data = "".join(lines).encode()
    path = tmp_path / f"cut.jsonl{ending}"
    path.write_bytes(truncated(ending, data))
    problems = Problems(silent=True)
    got = [raw.decode() for _, raw, text, _, _ in records_of(str(path), ReadOptions(), problems)]
    # the last line read may be the one the cut fell in: whole lines before it
    whole = [raw for raw in got if raw.endswith("\n")]
    assert 0 < len(whole) < len(lines)
    assert whole == lines[: len(whole)]
    assert problems.counts["unreadable file"] == 1


@pytest.mark.parametrize("ending", [".zst", ".bz2", ".xz"])
def test_a_compression_bomb_is_one_line_too_large_read_in_bounded_memory(tmp_path, ending):
    line = b'{"text": "' + b"a" * (128 << 20) + b'"}\n'
    after = json.dumps({"id": "after", "text": "after the bomb"}).encode() + b"\n"
    path = tmp_path / f"bomb.jsonl{ending}"
    path.write_bytes(COMPRESSIONS[ending][0](line + after))
    problems = Problems(silent=True)
    tracemalloc.start()
    try:
        got = list(records_of(str(path), ReadOptions(max_document_bytes=20_000), problems))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert [text for _, _, text, _, _ in got] == [None, "after the bomb"]
    assert problems.counts == {"document too large": 1}
    assert peak < (48 << 20), peak  # the line is 128 MiB


# What a pass's summary says about the corpus (its timings and memory vary by run).
_MEASURED = {"seconds", "mb_per_s", "peak_rss_mb"}


def pass_answer(argv: list[str], out: Path) -> tuple[int, dict, dict[str, bytes]]:
    code = cli.main([*argv, "--output-dir", str(out), "--quiet"])
    summary = json.loads((out / "summary.json").read_text())
    counts = {
        key: value
        for key, value in summary.items()
        if isinstance(value, int | float) and not isinstance(value, bool) and key not in _MEASURED
    }
    copy_dir = next(out / name for name in ("deduplicated", "clean") if (out / name).is_dir())
    return code, counts, copies(copy_dir)


PASSES = {
    "lines": lambda source, reference: ["lines", source, "--min-docs", "2"],
    "decontaminate": lambda source, reference: [
        "decontaminate",
        source,
        "--reference",
        reference,
        "--write-clean",
    ],
}


@pytest.mark.parametrize("pass_name", list(PASSES))
@pytest.mark.parametrize("ending", list(COMPRESSIONS))
def test_the_other_passes_read_compressed_inputs_as_plain_ones(tmp_path, pass_name, ending):
    plain = write_corpus(tmp_path / "plain", "jsonl", "")
    packed = write_corpus(tmp_path / "packed", "jsonl", ending)
    # a compressed reference too, against the plain corpus's own answer
    want = pass_answer(PASSES[pass_name](str(plain), str(plain)), tmp_path / "out-plain")
    got = pass_answer(PASSES[pass_name](str(packed), str(packed)), tmp_path / "out-packed")
    assert got[0] == want[0] == 0
    assert got[1] == want[1] and want[1]["documents"] == len(corpus.NAMES)
    assert got[2] == want[2] and want[2]

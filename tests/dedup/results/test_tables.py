"""The tables a run writes, against their one description in code, and the rows and
summaries every pass builds through results/.

The files come from real runs of the command (a local run saving its index, a run
against that index, a retune of the first), so each schema written down is checked
against what the writers actually put on disk.
"""

from __future__ import annotations

import json
import random
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq
import pytest

import corpus_fixtures as corpus
from velmora_dedup import cli
from velmora_dedup.io import tables
from velmora_dedup.results.clusters import SHOWN_IDS, cluster_report, kept_first, largest_first


@pytest.fixture(scope="module")
def runs(tmp_path_factory) -> dict[str, Path]:
    root = tmp_path_factory.mktemp("tables")
    inputs = str(corpus.write_jsonl(root / "docs.jsonl", corpus.NAMES))
    t = str(corpus.THRESHOLD)
    out = {name: root / name for name in ("run", "against", "retune")}
    argv = [inputs, "--threshold", t, "--keep", "longest", "--quiet"]
    assert cli.main([*argv, "--output-dir", str(out["run"]), "--save-index", str(root / "i")]) == 0
    assert (
        cli.main(
            [
                inputs,
                "--threshold",
                t,
                "--quiet",
                "--against",
                str(root / "i"),
                "--output-dir",
                str(out["against"]),
            ]
        )
        == 0
    )
    retune = ["retune", str(out["run"]), "--threshold", t, "--output-dir", str(out["retune"])]
    assert cli.main([*retune, "--quiet"]) == 0
    return out


def _on_disk(path: Path):
    return pq.read_schema(path).remove_metadata()


def _columns(schema):
    """Names and types; a list by its values' type (Parquet renames a list's item)."""
    return [
        (f.name, f.type.value_type if hasattr(f.type, "value_type") else f.type) for f in schema
    ]


@pytest.mark.parametrize(
    ("run", "table", "schema"),
    [
        ("run", tables.CLUSTERS, tables.CLUSTER_SCHEMA),
        ("run", tables.PAIRS, tables.PAIR_SCHEMA),
        ("run", tables.CANDIDATES, tables.CANDIDATE_SCHEMA),
        ("run", tables.CANDIDATE_BUCKETS, tables.BUCKET_SCHEMA),
        ("run", tables.KEEP_KEYS, tables.KEEP_KEY_SCHEMA),
        ("against", tables.CLUSTERS, tables.SAVED_CLUSTER_SCHEMA),
        ("retune", tables.CLUSTERS, tables.CLUSTER_SCHEMA),
        ("retune", tables.PAIRS, tables.PAIR_SCHEMA),
        ("retune", tables.CANDIDATES, tables.CANDIDATE_SCHEMA),
    ],
)
def test_written_schemas_are_the_described_ones(runs, run, table, schema):
    got = _on_disk(runs[run] / table)
    assert _columns(got) == _columns(schema)
    # the descriptions stay in code: a file holds its rows and types, no prose
    assert all(f.metadata is None for f in got)


def test_every_table_and_column_is_described(runs):
    written = {
        tables.CLUSTERS: tables.SAVED_CLUSTER_SCHEMA,
        tables.PAIRS: tables.PAIR_SCHEMA,
        tables.CANDIDATES: tables.CANDIDATE_SCHEMA,
        tables.CANDIDATE_BUCKETS: tables.BUCKET_SCHEMA,
        tables.KEEP_KEYS: tables.KEEP_KEY_SCHEMA,
    }
    assert [t.name for t in tables.TABLES] == list(written)
    for table in tables.TABLES:
        assert table.description and table.name in tables.OUTPUT_NAMES
        assert table.written.equals(written[table.name])
        for f in table.schema:
            doc = f.metadata[b"doc"].decode()
            assert doc.strip() and "\n" not in doc, f"{table.name}: {f.name}"
    # and a run leaves nothing the staging does not know by name
    for run in runs.values():
        assert {p.name for p in run.iterdir()} - {".velmora-dedup.lock"} <= set(tables.OUTPUT_NAMES)


def test_a_retuned_summary_has_the_runs_keys_in_their_order(runs):
    run = json.loads((runs["run"] / tables.SUMMARY).read_text())
    retuned = json.loads((runs["retune"] / tables.SUMMARY).read_text())
    assert list(retuned) == [*run, "retuned_from"]
    # the decision's counts are the new run's own, from its tables
    clusters = pq.read_table(runs["retune"] / tables.CLUSTERS).to_pydict()
    assert retuned["documents_removed"] == clusters["keep"].count(False)
    assert retuned["confirmed_pairs"] == pq.read_metadata(runs["retune"] / tables.PAIRS).num_rows
    assert retuned["run_id"] != run["run_id"]
    assert retuned["retuned_from"]["run_id"] == run["run_id"]


@pytest.mark.parametrize(("seed", "count", "top"), [(1, 0, 3), (2, 1, 5), (3, 40, 10), (4, 40, 0)])
def test_largest_clusters_come_largest_first_ties_to_the_smaller_number(seed, count, top):
    rng = random.Random(seed)
    numbers = np.array(rng.sample(range(1000), count), dtype=np.int64)
    sizes = np.array([rng.randrange(2, 6) for _ in range(count)], dtype=np.int64)
    want = sorted(zip(sizes.tolist(), numbers.tolist(), strict=True), key=lambda x: (-x[0], x[1]))[
        :top
    ]
    order = largest_first(numbers, sizes, top)
    assert list(zip(sizes[order].tolist(), numbers[order].tolist(), strict=True)) == want


@pytest.mark.parametrize(
    ("number", "members", "similarities", "shown", "low", "high"),
    [
        (5, [9, 5, 2, 7], [0.8, np.nan, 0.9], [5, 2, 7, 9], 0.8, 0.9),
        (3, [3], [np.nan], [3], np.nan, np.nan),  # nothing compared: no range
        (0, list(range(1, 20)), [], list(range(SHOWN_IDS)), np.nan, np.nan),
    ],
)
def test_a_reported_cluster_shows_its_kept_document_first(
    number, members, similarities, shown, low, high
):
    ids = kept_first(number, np.array(members))
    assert ids.tolist() == shown
    report = cluster_report(number, len(members), [str(i) for i in ids], np.array(similarities))
    assert report.ids == [str(i) for i in shown]
    np.testing.assert_equal([report.min_similarity, report.max_similarity], [low, high])

"""The files a run leaves in its output directory: their names, and the columns of its tables.

Each table is written down once here, with a line per column saying what it
holds; the engines, retune, the writers and the report take the names and
schemas from here, and the reference pages of the tables are generated from
:data:`TABLES`. The descriptions ride in the documented schemas
(``Table.schema``, a column's ``field.metadata[b"doc"]``); the schemas the
writers use (:data:`CLUSTER_SCHEMA` and the others) are the same columns
without them, so that a table's file holds its rows and types and no prose.

This sits with the readers and writers because the staging of a run's outputs
needs the names (:data:`OUTPUT_NAMES`, :data:`SUMMARY` last), and every layer
above can reach them here.
"""

from __future__ import annotations

from dataclasses import dataclass

import pyarrow as pa

__all__ = [
    "BUCKET_SCHEMA",
    "CANDIDATES",
    "CANDIDATE_BUCKETS",
    "CANDIDATE_SCHEMA",
    "CLUSTERS",
    "CLUSTERS_JSONL",
    "CLUSTER_SCHEMA",
    "DEDUPLICATED",
    "KEEP_KEYS",
    "KEEP_KEY_SCHEMA",
    "OUTPUT_NAMES",
    "PAIRS",
    "PAIRS_JSONL",
    "PAIR_SCHEMA",
    "REPORT",
    "RUN_KEY",
    "SAVED_CLUSTER_SCHEMA",
    "SUMMARY",
    "TABLES",
    "Table",
    "bare",
    "documented",
]

CLUSTERS = "clusters.parquet"
PAIRS = "pairs.parquet"
CLUSTERS_JSONL = "clusters.jsonl"  # the same rows as JSON Lines, with --jsonl
PAIRS_JSONL = "pairs.jsonl"
CANDIDATES = "candidates.parquet"
CANDIDATE_BUCKETS = "candidate_buckets.parquet"  # the large buckets of the candidates
KEEP_KEYS = "keep_keys.parquet"
SUMMARY = "summary.json"
DEDUPLICATED = "deduplicated"  # a directory: the kept documents in their input formats
REPORT = "report.html"
# The key of a table's metadata that ties it to its run: the run_id of summary.json.
RUN_KEY = b"velmora-run"

# Every name a run may write in its output directory: a run's outputs replace
# all of these from the previous run (a table it no longer writes would
# otherwise sit beside a fresh summary), and no other name is ever touched.
OUTPUT_NAMES = (
    CLUSTERS,
    PAIRS,
    CLUSTERS_JSONL,
    PAIRS_JSONL,
    CANDIDATES,
    CANDIDATE_BUCKETS,
    KEEP_KEYS,
    REPORT,
    DEDUPLICATED,
    SUMMARY,
)


def documented(columns: list[tuple[str, pa.DataType, str]]) -> pa.Schema:
    """A schema of ``(name, type, one line on what the column holds)``."""
    return pa.schema(
        [pa.field(name, kind, metadata={b"doc": doc.encode()}) for name, kind, doc in columns]
    )


def bare(schema: pa.Schema) -> pa.Schema:
    """``schema`` as written: the same columns without their descriptions."""
    return pa.schema([f.remove_metadata() for f in schema], metadata=schema.metadata)


@dataclass(frozen=True)
class Table:
    """One table of a run's output directory."""

    name: str  # its file name in the output directory
    schema: pa.Schema  # its columns, each with ``field.metadata[b"doc"]``
    description: str  # what a row is, and which runs write it

    @property
    def written(self) -> pa.Schema:
        return bare(self.schema)


_CLUSTER_COLUMNS = [
    ("id", pa.string(), "the document's id: its --id-field, else source:position"),
    ("source", pa.string(), "the input file the document was read from"),
    ("line", pa.int64(), "JSON Lines documents: the line number in the file, from 1"),
    ("row", pa.int64(), "Parquet documents: the row number in the file, from 0"),
    ("cluster", pa.int64(), "the number (in input order, from 0) of the cluster's kept document"),
    ("keep", pa.bool_(), "whether the document is kept (false: it is a near-duplicate)"),
    ("too_short", pa.bool_(), "fewer words than --min-words (or no shingle): not sketched"),
    ("duplicate_of", pa.string(), "the id of the kept document a removed one duplicates"),
    ("similarity", pa.float64(), "the similarity of that pair; null when it was not compared"),
]
_SAVED_COLUMN = (
    "duplicate_of_saved",
    pa.string(),
    "runs --against a saved index: the id of the saved document this one duplicates",
)

CLUSTER_TABLE = Table(
    CLUSTERS,
    documented(_CLUSTER_COLUMNS + [_SAVED_COLUMN]),
    "One row per input document, in input order: its cluster and whether it is kept. "
    "Every run writes it; the last column only in a run against a saved index.",
)
PAIR_TABLE = Table(
    PAIRS,
    documented(
        [
            ("id_a", pa.string(), "the id of one document of the pair"),
            ("id_b", pa.string(), "the id of the other"),
            (
                "similarity",
                pa.float64(),
                "their estimated (or, with --confirm exact, exact) similarity",
            ),
        ]
    ),
    "The confirmed pairs: two documents at or above the threshold that the decision used.",
)
CANDIDATE_TABLE = Table(
    CANDIDATES,
    documented(
        [
            ("id_a", pa.string(), "the id of the document numbered a"),
            ("id_b", pa.string(), "the id of the document numbered b"),
            ("similarity", pa.float64(), "the pair's estimated similarity, at or above the floor"),
            ("a", pa.int64(), "document number (input order, as the rows of clusters.parquet)"),
            ("b", pa.int64(), "the other document's number, b > a"),
            ("exact", pa.bool_(), "an exact copy (equal normalised text) of its group's survivor"),
        ]
    ),
    "Every candidate pair at or above the floor (--keep-candidates-above), each group of "
    "identical sketches listed as its members paired with the first at 1.0; written by "
    "local runs with --output-dir, read back by retune and the report.",
)
BUCKET_TABLE = Table(
    CANDIDATE_BUCKETS,
    documented(
        [
            ("id", pa.string(), "the id of a member of a large bucket"),
            ("document", pa.int64(), "its number, as a and b of the candidates"),
            ("buckets", pa.list_(pa.int64()), "the large buckets it is a member of"),
            ("sketch", pa.list_(pa.uint64()), "its sketch (num_perm values), to compare it again"),
        ]
    ),
    "The buckets too large to list as pairs, kept as their members with one sketch each: "
    "one row per member document, ascending; beside candidates.parquet.",
)
KEEP_KEY_TABLE = Table(
    KEEP_KEYS,
    documented(
        [
            ("keep_missing", pa.bool_(), "the document has no value to keep by (it comes last)"),
            ("keep_score", pa.float64(), "its score under the keep rule: higher is kept first"),
        ]
    ),
    "The keep order of a run whose keep rule is not input order: one row per document, "
    "in input order; beside candidates.parquet.",
)

TABLES = (CLUSTER_TABLE, PAIR_TABLE, CANDIDATE_TABLE, BUCKET_TABLE, KEEP_KEY_TABLE)

SAVED_CLUSTER_SCHEMA = CLUSTER_TABLE.written
CLUSTER_SCHEMA = pa.schema(list(SAVED_CLUSTER_SCHEMA)[: len(_CLUSTER_COLUMNS)])
PAIR_SCHEMA = PAIR_TABLE.written
CANDIDATE_SCHEMA = CANDIDATE_TABLE.written
BUCKET_SCHEMA = BUCKET_TABLE.written
KEEP_KEY_SCHEMA = KEEP_KEY_TABLE.written

"""The files of a run's output directory and the columns of its tables, as every pass sees them.

The names and schemas are written once, in :mod:`velmora_dedup.io.tables`: the
staging of the outputs, below this layer, needs them as well. ``TABLES`` lists
each table (``.name``, ``.schema`` with a line per column under
``field.metadata[b"doc"]``, ``.description``); the ``*_SCHEMA`` constants are
the columns as written, without the descriptions.
"""

from velmora_dedup.io.tables import (
    BUCKET_SCHEMA,
    CANDIDATE_BUCKETS,
    CANDIDATE_SCHEMA,
    CANDIDATES,
    CLUSTER_SCHEMA,
    CLUSTERS,
    CLUSTERS_JSONL,
    DEDUPLICATED,
    KEEP_KEY_SCHEMA,
    KEEP_KEYS,
    OUTPUT_NAMES,
    PAIR_SCHEMA,
    PAIRS,
    PAIRS_JSONL,
    REPORT,
    RUN_KEY,
    SAVED_CLUSTER_SCHEMA,
    SUMMARY,
    TABLES,
    Table,
)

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
]

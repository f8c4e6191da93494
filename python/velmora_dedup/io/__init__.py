"""Readers of the input formats and writers of the outputs."""

from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import DocBatch, ReadOptions, Source, expand_inputs, read_batches
from velmora_dedup.io.writers import (
    CLUSTER_SCHEMA,
    PAIR_SCHEMA,
    staging,
    write_deduplicated,
    write_table,
)

__all__ = [
    "CLUSTER_SCHEMA",
    "PAIR_SCHEMA",
    "DocBatch",
    "Problems",
    "ReadOptions",
    "Source",
    "expand_inputs",
    "read_batches",
    "staging",
    "write_deduplicated",
    "write_table",
]

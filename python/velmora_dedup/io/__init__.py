"""Readers of the input formats and writers of the outputs."""

from velmora_dedup.config.read import ReadOptions
from velmora_dedup.io.base import DocBatch, Source
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import expand_inputs, read_batches
from velmora_dedup.io.tables import CLUSTER_SCHEMA, PAIR_SCHEMA
from velmora_dedup.io.writers import staging, write_deduplicated, write_table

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

"""Readers of the input formats and writers of the outputs."""

from .problems import BadInputError, Problems
from .readers import DocBatch, ReadOptions, Source, expand_inputs, read_batches
from .writers import CLUSTER_SCHEMA, PAIR_SCHEMA, staging, write_deduplicated, write_table

__all__ = [
    "CLUSTER_SCHEMA",
    "PAIR_SCHEMA",
    "BadInputError",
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

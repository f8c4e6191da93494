"""The input formats by name: what readers, writers and the cluster table dispatch on.

A :class:`~.base.Source`'s ``kind`` is one of these names. Adding a format is
one module with a :class:`~.base.Format` and one entry here.
"""

from __future__ import annotations

from velmora_dedup.io import jsonl, parquet, text
from velmora_dedup.io.base import Format

__all__ = ["FORMATS", "POSITION_COLUMNS", "detect_format", "format_of"]

# In the order ``--format`` lists them.
FORMATS: dict[str, Format] = {f.name: f for f in (text.FORMAT, jsonl.FORMAT, parquet.FORMAT)}
# The cluster table's position columns, in its order.
POSITION_COLUMNS = ("line", "row")


def format_of(kind: str) -> Format:
    """The format named ``kind``. A name no format has reads as text, as it always has:
    ``--format`` only offers the names here, and a caller's own name is no reason to fail."""
    return FORMATS.get(kind, text.FORMAT)


def detect_format(path: str, forced: str = "auto") -> str:
    """The name of ``path``'s format: ``forced`` unless "auto", else by its name's ending."""
    if forced != "auto":
        return forced
    name = path.lower()
    for fmt in FORMATS.values():
        if fmt.suffixes and name.endswith(fmt.suffixes):
            return fmt.name
    return text.NAME

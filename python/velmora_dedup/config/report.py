"""The options of the run report: how much of a run its page shows, and where the
run found each document's text when the page reads a few of them back."""

from __future__ import annotations

from dataclasses import dataclass, fields

from velmora_dedup.errors import OptionError

__all__ = ["ReportLimits", "TextOptions"]

# Limits a page cannot do without: a curve needs two points, an excerpt or a word at
# least one character, a record one byte, a comparison one word.
_AT_LEAST_ONE = {"curve_points": 2, "excerpt_chars": 1, "token_chars": 1, "record_bytes": 1}


@dataclass(frozen=True)
class ReportLimits:
    """How much of a run the page shows: every table is bounded by one of these."""

    largest_clusters: int = 10
    members_shown: int = 5  # ids per largest cluster besides the kept one
    sources: int = 20  # rows of the removal-by-source table
    samples: int = 3  # removed pairs per similarity bin, and kept pairs below the threshold
    sample_bins: int = 5  # bins from the threshold to 1 that the removed pairs are drawn from
    curve_points: int = 21  # thresholds at which the removed count is computed (each a decision)
    excerpt_chars: int = 2000  # of each document of a sample pair, markers aside
    token_chars: int = 200  # of one word: a longer one is cut, with a marker
    record_bytes: int = 256 * 1024  # read of each sample document's record at most
    context_words: int = 30  # shown before the first difference
    diff_words: int = 20000  # compared at most, so one huge document cannot stall the page

    def __post_init__(self) -> None:
        for f in fields(self):
            value = getattr(self, f.name)
            low = _AT_LEAST_ONE.get(f.name, 0)
            # bool is an int to Python, but True rows of a table is a caller's slip
            if isinstance(value, bool) or not isinstance(value, int) or value < low:
                raise OptionError(f"ReportLimits.{f.name} must be an integer of at least {low}")


@dataclass(frozen=True)
class TextOptions:
    """Where a run found each document's text: the options of its command."""

    text_field: str = "text"
    column: str = "text"

    def __post_init__(self) -> None:
        for f in fields(self):
            value = getattr(self, f.name)
            # An empty name is a name a record can have: only the type is checked.
            if not isinstance(value, str):
                raise OptionError(f"TextOptions.{f.name} must be a string")

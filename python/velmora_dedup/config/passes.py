"""The options of the passes over a corpus besides deduplication (``lines``,
``decontaminate``)."""

from __future__ import annotations

from dataclasses import MISSING, dataclass

from velmora_dedup import _native
from velmora_dedup.config.fields import flagged
from velmora_dedup.errors import OptionError

__all__ = [
    "BYTES_PER_LINE",
    "DEFAULT_MEMORY_LIMIT",
    "UNITS",
    "DecontaminateOptions",
    "LinesOptions",
]

UNITS = ("line", "paragraph")
BYTES_PER_LINE: int = _native.LineCounter.bytes_per_line
DEFAULT_MEMORY_LIMIT = 1 << 30


@dataclass
class LinesOptions:
    """What counts as boilerplate and what becomes of the documents."""

    min_docs: int = flagged(
        MISSING,
        "--min-docs",
        "a line held by at least N distinct documents is boilerplate",
        metavar="N",
        type=int,
    )
    unit: str = flagged(
        "line",
        "--unit",
        "line: each line; paragraph: each run of non-blank lines (default %(default)s). "
        "Units are compared by their composed (NFC), lowercased text without punctuation "
        "and spacing; "
        "one without a word never counts",
        choices=UNITS,
    )
    keep_first: bool = flagged(
        False,
        "--keep-first",
        "the first document (input order) holding a boilerplate line keeps it",
    )
    min_words: int = flagged(
        0,
        "--min-words",
        "drop a document that lost lines and is left with fewer than K words "
        "(default %(default)s: only documents left without any word are dropped)",
        metavar="K",
    )
    # bytes of counting table before a spill
    memory_limit: int = flagged(
        DEFAULT_MEMORY_LIMIT,
        "--memory-limit",
        "bytes of line counts held in memory before they are moved to the work "
        f"directory ({BYTES_PER_LINE} bytes a distinct line; default %(default)s)",
        metavar="BYTES",
    )
    # Records that are no documents (bad JSON, no string text, too long): dropped
    # from the copy rather than passed through as they are.
    drop_bad: bool = flagged(
        False,
        "--drop-bad",
        "leave out of deduplicated/ the records that are no documents (bad JSON, no "
        "string text, too long, undecodable), counted in summary.json; by default they "
        "are copied as they are, in their place",
    )

    def __post_init__(self) -> None:
        if self.min_docs < 1:
            raise OptionError("--min-docs must be at least 1")
        if self.unit not in UNITS:
            raise OptionError(f"--unit must be one of {', '.join(UNITS)}")
        if self.min_words < 0:
            raise OptionError("--min-words must not be negative")
        if self.memory_limit < 1:
            raise OptionError("--memory-limit must be at least 1 byte")


@dataclass
class DecontaminateOptions:
    """What contamination means and how the scan runs."""

    ngram: int = flagged(
        13,
        "--ngram",
        "words per n-gram (default %(default)s); an item of fewer words is one n-gram of them all",
    )
    min_overlap: float = flagged(
        0.5,
        "--min-overlap",
        "share of an item's distinct n-grams a document must hold to be "
        "contaminated by it, above 0 and at most 1 (default %(default)s)",
    )
    write_clean: bool = flagged(
        False,
        "--write-clean",
        "write the corpus without its contaminated documents under clean/",
    )
    threads: int = flagged(
        0, "--threads", "scanning threads (default %(default)s: every core)"
    )  # 0: every core
    # Corpus records that are no documents (bad JSON, no string text, too long) are
    # left out of clean/ rather than copied as they are.
    drop_bad: bool = flagged(
        False,
        "--drop-bad",
        "with --write-clean: leave out of clean/ the corpus records that are no "
        "documents (bad JSON, no string text, too long, undecodable), counted in "
        "summary.json; by default they are copied as they are, in their place",
    )

    def __post_init__(self) -> None:
        if self.ngram < 1:
            raise OptionError("--ngram must be at least 1")
        if not 0.0 < self.min_overlap <= 1.0:
            raise OptionError("--min-overlap must be above 0 and at most 1")
        if not 0 <= self.threads <= 65535:
            raise OptionError("--threads must be 0 (every core) or a count up to 65535")
        if self.drop_bad and not self.write_clean:
            raise OptionError("--drop-bad needs --write-clean")

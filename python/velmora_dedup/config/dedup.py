"""What decides the answer of a run: :class:`DedupOptions` and the names it takes.

The engine decides only how the answer is computed; every option here changes it.
"""

from __future__ import annotations

from dataclasses import dataclass

from velmora_dedup.config.fields import MAX_COUNT, check_range, flagged
from velmora_dedup.errors import OptionError

__all__ = [
    "CLUSTER_MODES",
    "CONFIRM_MODES",
    "KEEP_RULES",
    "MAX_NGRAM",
    "MAX_THREADS",
    "MODES",
    "DedupOptions",
]

MODES = ("word", "char", "whitespace")  # how a text is cut into shingles
KEEP_RULES = ("first", "longest", "field")  # which copy of a cluster survives
# How a candidate pair is confirmed: by the sketch estimate, by the exact Jaccard of
# the shingle sets (local engine), or not at all, every candidate being a pair (Dask
# engine, which then moves no sketch).
CONFIRM_MODES = ("estimate", "exact", "none")
CLUSTER_MODES = ("representative", "connected")
MAX_NGRAM = 1 << 16
MAX_THREADS = 1024


@dataclass(frozen=True)
class DedupOptions:
    """What decides the answer of a run (the engine decides only how it is computed)."""

    threshold: float = flagged(
        0.8,
        "--threshold",
        "Jaccard similarity from which two documents are duplicates (default %(default)s)",
    )
    num_perm: int = flagged(
        128, "--num-perm", "sketch size, a power of two up to 4096 (default %(default)s)"
    )  # sketch size t
    bands: int | None = flagged(
        None,
        "--bands",
        "LSH bands, a divisor of --num-perm, cutting the whole sketch (default: "
        "recall first: a pair at the threshold becomes a candidate with probability "
        "at least 0.9, with the fewest candidates 0.1 below it; this may band only the "
        "first bands x rows slots)",
        type=int,
    )  # None: the recall-first choice
    seed: int = flagged(42, "--seed", "sketch seed (default %(default)s)")
    ngram: int = flagged(5, "--ngram", "units per shingle (default %(default)s)")
    shingle: str = flagged(
        "word",
        "--shingle",
        "word: word n-grams of the composed (NFC), lowercased text; char: character "
        "n-grams of it; whitespace: n-grams of whitespace-separated tokens, as written "
        "(default %(default)s)",
        choices=MODES,
    )
    min_words: int = flagged(
        0,
        "--min-words",
        "documents with fewer words are too short: never sketched or "
        "clustered, always kept (default %(default)s; documents without any word are "
        "always too short)",
    )
    confirm: str = flagged(
        "estimate",
        "--confirm",
        "confirm candidate pairs by the sketch estimate, or by the exact Jaccard "
        "of the shingle sets (re-reads the documents involved; default %(default)s)",
        choices=tuple(m for m in CONFIRM_MODES if m != "none"),  # none is --no-confirm
    )
    # How removed documents are chosen: "representative" removes a document only for
    # a kept document it is alike to; "connected" keeps one per component of
    # confirmed pairs (a chain of pairs can join documents that are nothing alike).
    cluster: str = flagged(
        "representative",
        "--cluster",
        "representative: documents are visited in keep order, and one is removed "
        "only when its similarity to an already kept document reaches the threshold "
        "(it duplicates the most similar of them); connected: a cluster is a connected "
        "component of confirmed pairs and keeps one document, so a chain of pairs can "
        "remove documents unlike the kept one (default %(default)s)",
        choices=CLUSTER_MODES,
    )
    keep: str = flagged(
        "first",
        "--keep",
        "which copy survives: first in input order, longest (most words of the "
        "normalised text) or field (the highest number in --keep-field); ties and "
        "missing values in input order (default %(default)s)",
        choices=KEEP_RULES,
    )
    threads: int = flagged(
        0,
        "--threads",
        "threads of the run (default %(default)s: every core this process may use; 1: one, "
        "with nothing read ahead)",
    )
    # Documents whose normalised text was seen before in the run are exact copies:
    # never sketched, their group's sketch standing for them, and decided at their own
    # place in keep order (same answer, less work).
    exact: bool = flagged(
        True,
        "--no-exact",
        "sketch every document: without this, a document whose normalised text "
        "(that of --shingle) was seen before in the run is an exact copy, never "
        "sketched: its group's sketch stands for it and it is decided at its own "
        "place in keep order (the same answer, with less work)",
    )
    # Set either weight to band by the least weighted error instead (the other weighs 0.5):
    # the optimum for a pipeline that keeps candidates unchecked, not for this one.
    fp_weight: float | None = None
    fn_weight: float | None = None

    def __post_init__(self) -> None:
        if not 0.0 < self.threshold < 1.0:
            raise OptionError("--threshold must lie strictly between 0 and 1")
        if not (1 <= self.num_perm <= 4096 and self.num_perm & (self.num_perm - 1) == 0):
            raise OptionError("--num-perm must be a power of two from 1 to 4096")
        if self.bands is not None and (self.bands < 1 or self.num_perm % self.bands):
            raise OptionError(f"--bands must divide --num-perm ({self.num_perm})")
        if self.ngram < 1:
            raise OptionError("--ngram must be at least 1")
        if self.shingle not in MODES:
            raise OptionError(f"--shingle must be one of {', '.join(MODES)}")
        if self.min_words < 0:
            raise OptionError("--min-words must not be negative")
        if self.cluster not in CLUSTER_MODES:
            raise OptionError(f"--cluster must be one of {', '.join(CLUSTER_MODES)}")
        if self.keep not in KEEP_RULES:
            raise OptionError(f"--keep must be one of {', '.join(KEEP_RULES)}")
        if self.confirm not in CONFIRM_MODES:
            raise OptionError(f"--confirm must be one of {', '.join(CONFIRM_MODES)}")
        if not 0 <= self.seed < 2**64:
            raise OptionError("--seed must be from 0 to 2**64 - 1")
        check_range(self, "ngram", 1, MAX_NGRAM)
        check_range(self, "min_words", 0, MAX_COUNT)
        check_range(self, "threads", 0, MAX_THREADS)

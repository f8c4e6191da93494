"""``velmora-dedup retune RUN_DIR --threshold T --output-dir NEW``: decide again from a run's candidates.

A run with ``--output-dir`` keeps every candidate pair at or above a floor
(:mod:`velmora_dedup.decide.candidates`). At any threshold from that floor up, the
decision of a run with the same banding needs no other pair, so the clusters, the
kept documents and every output of such a run come from the saved candidates
alone, with no document read and no sketch computed (``--write-deduplicated``
reads the inputs once more, only to copy the kept documents).

The pass is three steps, each in the layer it belongs to: the finished run read
back and checked (:mod:`velmora_dedup.results.saved_run`), the decision over its
candidates (:mod:`velmora_dedup.decide.from_candidates`, the large buckets in
:mod:`velmora_dedup.decide.large_buckets`), and the new run directory
(:mod:`.outputs`, its summary and largest clusters in :mod:`.summary`). A
reviewer's decisions (``--decisions``) are read in :mod:`.reviewed` and fix those
documents' answers in the decision (:mod:`velmora_dedup.decide.fixed_points`).
"""

from __future__ import annotations

from velmora_dedup.decide.fixed_points import decide_fixed
from velmora_dedup.decide.from_candidates import Decision, decide, removed_curve
from velmora_dedup.decide.large_buckets import LargeBuckets
from velmora_dedup.passes.retune.outputs import write_outputs
from velmora_dedup.passes.retune.reviewed import Reviewed, decision_counts, reviewed
from velmora_dedup.passes.retune.summary import (
    banding_recall,
    largest,
    recall_warning,
    retune_summary,
)
from velmora_dedup.results.saved_run import (
    SavedRun,
    candidates_format,
    check_candidates,
    checked_column,
    load_run,
)

__all__ = [
    "Decision",
    "LargeBuckets",
    "Reviewed",
    "SavedRun",
    "banding_recall",
    "candidates_format",
    "check_candidates",
    "checked_column",
    "decide",
    "decide_fixed",
    "decision_counts",
    "largest",
    "load_run",
    "recall_warning",
    "removed_curve",
    "retune_summary",
    "reviewed",
    "write_outputs",
]

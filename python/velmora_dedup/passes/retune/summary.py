"""What a retuned run says of itself: its summary, the command that made it, its
largest clusters."""

from __future__ import annotations

import os

import numpy as np

from velmora_dedup.decide.banding import (
    RECALL_TARGET,
    candidate_probability,
    lowest_threshold_reaching,
)
from velmora_dedup.decide.from_candidates import Decision
from velmora_dedup.io.remote import is_url
from velmora_dedup.results.clusters import (
    ClusterReport,
    cluster_report,
    kept_first,
    largest_first,
)
from velmora_dedup.results.saved_run import SavedRun
from velmora_dedup.results.summary import retuned_summary

__all__ = ["banding_recall", "largest", "recall_warning", "retune_summary"]


def retune_summary(
    run: SavedRun, decision: Decision, args, keep: str, cluster: str, decisions: dict | None = None
) -> dict:
    """The retuned run's ``summary.json`` (the stage table and peak memory come when its
    outputs are written); ``decisions`` counts the reviewer's decisions it applied."""
    old = {k: v for k, v in run.summary.items() if k != "decisions"}  # this retune's own
    _, sizes = np.unique(decision.cluster, return_counts=True)
    summary = retuned_summary(
        old,
        command=_command(args),
        # a retune compares nothing: its candidates are the saved pairs it decided over
        candidates=int((run.similarity >= args.threshold).sum()),
        confirmed=len(decision.pairs[0]),
        clusters=int((sizes > 1).sum()),
        removed=int(run.documents - decision.keep.sum()),
        threshold=args.threshold,
        cluster_mode=cluster,
        keep_rule=keep,
        keep_field=old.get("keep_field") if keep == "field" else None,
        retuned_from={
            "run_dir": run.run_dir if is_url(run.run_dir) else os.path.abspath(run.run_dir),
            "run_id": old["run_id"],
            "threshold": old["threshold"],
            "banding_recall": banding_recall(old["bands"], old["rows"], args.threshold),
        },
    )
    if decisions is not None:
        summary["decisions"] = decisions
    return summary


def banding_recall(bands: int, rows: int, threshold: float) -> dict:
    """How often the saved banding makes a pair at ``threshold`` a candidate, against the
    target a fresh run's banding is chosen for.

    The banding was chosen for the saved run's threshold; retuned lower, pairs between
    the two thresholds share a band less often than a fresh run's would, and those
    missed pairs are not in the candidates at all, so no decision can bring them back.
    """
    p = float(candidate_probability(threshold, bands, rows))
    return {
        "probability": p,
        "target": RECALL_TARGET,
        "below_target": p < RECALL_TARGET,
        "lowest_threshold": lowest_threshold_reaching(RECALL_TARGET, bands, rows),
    }


def recall_warning(recall: dict, threshold: float) -> str | None:
    """The one-line warning of a retune whose banding misses pairs, or None."""
    if not recall["below_target"]:
        return None
    lowest = recall["lowest_threshold"]
    instead = f"retune at {lowest:g} or above, or " if lowest is not None else ""
    return (
        f"the saved banding makes a pair at {threshold:g} a candidate with probability "
        f"{recall['probability']:.2f}, below the target {recall['target']:g}: pairs it "
        f"misses are not in the candidates; {instead}make a fresh run at {threshold:g}"
    )


def _command(args) -> list[str]:
    argv = ["velmora-dedup", "retune", args.run_dir, "--threshold", repr(args.threshold)]
    for flag, value in (("--cluster", args.cluster), ("--keep", args.keep)):
        if value is not None:
            argv += [flag, value]
    if getattr(args, "decisions", None) is not None:
        argv += ["--decisions", args.decisions]
    argv += ["--output-dir", args.output_dir]
    argv += [
        f
        for f, on in (
            ("--jsonl", args.jsonl),
            ("--write-deduplicated", args.write_deduplicated),
            ("--drop-bad", args.drop_bad),
        )
        if on
    ]
    return argv


def largest(run: SavedRun, d: Decision, top: int) -> list[ClusterReport]:
    """The ``top`` largest clusters of the retuned run, largest first."""
    if top <= 0 or d.keep.all():
        return []
    numbers, sizes = np.unique(d.cluster, return_counts=True)
    multi = sizes > 1
    numbers, sizes = numbers[multi], sizes[multi]
    order = largest_first(numbers, sizes, top)
    reports = []
    for number, size in zip(numbers[order].tolist(), sizes[order].tolist(), strict=True):
        inside = d.cluster == number
        ids = run.ids(kept_first(number, np.flatnonzero(inside))).to_pylist()
        reports.append(cluster_report(number, size, ids, d.similarity[inside]))
    return reports

"""The run's ``summary.json``: one builder for every engine and for retune.

A fresh run's summary (:func:`run_summary`) is its counts, then an engine's own
counts, then the parameters that gave the answer; a retuned run's
(:func:`retuned_summary`) is the saved run's with what deciding again changed
put in place, so a reader finds every key where a run puts it. Both end with
the stage table and the peak memory (:func:`finished`).
"""

from __future__ import annotations

import math
import uuid
from collections.abc import Mapping
from dataclasses import fields
from typing import TYPE_CHECKING

from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.decide.banding import BandChoice, candidate_probability
from velmora_dedup.io.problems import Problems
from velmora_dedup.results.resources import peak_rss_mb

if TYPE_CHECKING:
    from velmora_dedup.config.run import RunOptions

__all__ = [
    "banding_block",
    "command_line",
    "decision_counts",
    "finished",
    "new_run_id",
    "retuned_summary",
    "run_summary",
]

# What a copy of the inputs counted: the source run's, not a retuned run's own.
COPY_COUNTS = ("records_passed_through", "records_dropped_bad")


def new_run_id() -> str:
    """A fresh run's id, written into the files that must be read together."""
    return uuid.uuid4().hex


def decision_counts(candidates: int, confirmed: int, clusters: int, removed: int) -> dict:
    """The summary's counts of what the decision found."""
    return {
        "candidates": candidates,
        "confirmed_pairs": confirmed,
        "clusters": clusters,
        "documents_removed": removed,
    }


# Where the summary samples the banding's candidate curve, around the threshold.
CURVE_OFFSETS = (-0.1, -0.05, 0.0, 0.05, 0.1)


def banding_block(choice: BandChoice, threshold: float) -> dict:
    """The summary's ``banding``: bands, rows, the sketch slots the band keys read,
    and the chance a pair becomes a candidate at and around the threshold."""
    curve = []
    for offset in CURVE_OFFSETS:
        s = min(max(round(threshold + offset, 10), 0.0), 1.0)
        p = float(candidate_probability(s, choice.bands, choice.rows))
        curve.append({"similarity": s, "probability": p})
    return {
        "bands": choice.bands,
        "rows": choice.rows,
        "slots": choice.slots,
        "candidate_probability": curve,
    }


def run_summary(
    *,
    documents: int,
    text_bytes: int,
    too_short: int,
    problems: Problems,
    exact_duplicates: int = 0,
    candidates: int,
    confirmed: int,
    clusters: int,
    removed: int,
    dedup: DedupOptions,
    choice: BandChoice,
    confirm: str,
    matched_saved: int = 0,
    saved_documents: int = 0,
    head: Mapping[str, object] | None = None,
    engine: Mapping[str, object] | None = None,
    keep_field: str | None = None,
    options: RunOptions | None = None,
) -> dict:
    """The run's ``summary.json``: counts, then an engine's own counts, then the
    parameters that gave the answer. ``head`` goes first (which engine, on what);
    ``options`` adds the run's identity: a fresh ``run_id`` (written into the files
    that must be read together), the inputs, how they were read, and the command
    that runs it again."""
    identity = {}
    if options is not None:
        identity = {
            "run_id": new_run_id(),
            "inputs": list(options.inputs),
            "read": {f.name: getattr(options.read, f.name) for f in fields(options.read)},
            "command": command_line(options),
        }
    return {
        **(head or {}),
        **identity,
        "documents": documents,
        "text_bytes": text_bytes,
        "too_short": too_short,
        "exact_duplicates": exact_duplicates,
        "bad_input": problems.total,
        "bad_input_by_kind": dict(sorted(problems.counts.items())),
        **decision_counts(candidates, confirmed, clusters, removed),
        "matched_saved": matched_saved,
        "saved_documents": saved_documents,
        **(engine or {}),
        "bands": choice.bands,
        "rows": choice.rows,
        "banding": banding_block(choice, dedup.threshold),
        "threshold": dedup.threshold,
        "num_perm": dedup.num_perm,
        "seed": dedup.seed,
        "shingle": dedup.shingle,
        "ngram": dedup.ngram,
        "min_words": dedup.min_words,
        "confirm": confirm,
        "cluster_mode": dedup.cluster,
        "keep_rule": dedup.keep,
        "keep_field": keep_field,
    }


def command_line(options: RunOptions) -> list[str]:
    """The ``velmora-dedup`` arguments that run ``options`` again: the inputs, then
    every flag whose value is not its default."""
    argv = ["velmora-dedup", *options.inputs]
    groups = [options.dedup, options.read, options.output, options.local]
    if options.dask is not None:
        argv += ["--engine", "dask"]
        groups.append(options.dask)
    if options.dedup.confirm == "none":
        argv.append("--no-confirm")
    for group in groups:
        for f in fields(group):
            flag = f.metadata.get("flag")
            value = getattr(group, f.name)
            if flag is None or value == f.default or (flag == "--confirm" and value == "none"):
                continue
            if flag == "--progress":  # how a run was shown, not what it does: not said again
                continue
            if isinstance(value, bool):
                if value:
                    argv.append(flag)
            else:
                # None where the default is a value: the flag's empty form (--id-field '')
                argv += [flag, "" if value is None else str(value)]
    if options.strict:
        argv.append("--strict")
    return argv


def retuned_summary(
    old: Mapping[str, object],
    *,
    command: list[str],
    candidates: int,
    confirmed: int,
    clusters: int,
    removed: int,
    threshold: float,
    cluster_mode: str,
    keep_rule: str,
    keep_field: str | None,
    retuned_from: dict,
) -> dict:
    """The summary of a run decided again from ``old``'s candidates: ``old``'s keys in
    their order, with the decision's counts and parameters replaced, then where it
    came from (``retuned_from``)."""
    choice = BandChoice(old["bands"], old["rows"], math.nan, math.nan)
    summary = dict(old)
    for name in COPY_COUNTS:
        summary.pop(name, None)
    summary.update(
        run_id=new_run_id(),
        command=command,
        **decision_counts(candidates, confirmed, clusters, removed),
        threshold=threshold,
        banding={**banding_block(choice, threshold), "slots": old["banding"]["slots"]},
        cluster_mode=cluster_mode,
        keep_rule=keep_rule,
        keep_field=keep_field,
        retuned_from=retuned_from,
    )
    return summary


def finished(summary: dict, stages: dict) -> dict:
    """``summary`` closed with its stage table and this process's peak memory."""
    summary["stages"] = stages
    summary["peak_rss_mb"] = peak_rss_mb()
    return summary

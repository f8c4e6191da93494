"""A reviewer's decisions applied to a retune: which documents they fix, and what the
summary says of them.

A decision names a document by its id, as ``clusters.parquet`` lists it. Every
document with that id takes it (ids that name several documents are warned when
the run is written). A decision naming an id the run does not have is refused,
the whole file with it: a review is made on one run, and ids it names that this
run lacks say it was made on another corpus, whose other decisions would then be
applied to whatever documents happen to share their ids.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.decide.fixed_points import FIXED_KEEP, FIXED_REMOVE
from velmora_dedup.errors import RetuneError
from velmora_dedup.io.decisions import DECISIONS, Decision, read_decisions
from velmora_dedup.io.remote import is_url

__all__ = ["Reviewed", "decision_counts", "reviewed"]

SHOWN_UNKNOWN = 3  # unknown ids named in the refusal


@dataclass
class Reviewed:
    """The decisions of one review over one run: ``fixed`` per document, the documents
    fixed each way, and where they came from (``file``, None for a mapping given in
    Python)."""

    fixed: np.ndarray
    keep: int
    remove: int
    file: str | None


def _verdicts(source: str | os.PathLike | Mapping) -> tuple[dict[str, str], str | None]:
    if isinstance(source, Mapping):
        verdicts = {}
        for id, value in source.items():
            verdict = value.decision if isinstance(value, Decision) else value
            if not isinstance(id, str) or verdict not in DECISIONS:
                raise RetuneError(
                    f"a decision maps a document's id to 'keep' or 'remove', "
                    f"not {id!r} to {verdict!r}"
                )
            verdicts[id] = verdict
        return verdicts, None
    path = os.fspath(source)
    read = read_decisions(path)
    shown = path if is_url(path) else os.path.abspath(path)
    return {id: d.decision for id, d in read.items()}, shown


def reviewed(ids: pa.ChunkedArray | pa.Array, source: str | os.PathLike | Mapping) -> Reviewed:
    """The decisions in ``source`` (a decisions file, or a mapping of id to verdict)
    over the documents whose ids are ``ids`` (in document order)."""
    verdicts, file = _verdicts(source)
    named = pa.array(list(verdicts), pa.string())
    known = pc.is_in(named, value_set=ids).to_numpy(zero_copy_only=False)
    if not known.all():
        unknown = named.filter(pa.array(~known)).to_pylist()
        first = ", ".join(repr(i) for i in unknown[:SHOWN_UNKNOWN])
        more = f" and {len(unknown) - SHOWN_UNKNOWN} more" if len(unknown) > SHOWN_UNKNOWN else ""
        raise RetuneError(
            f"{file or 'the decisions'} name{'s' if file else ''} {len(unknown)} "
            f"id(s) this run does not have ({first}{more}): a review of another run? "
            "No decision was applied"
        )
    fixed = np.zeros(len(ids), dtype=np.int8)
    codes = np.array([FIXED_KEEP if v == "keep" else FIXED_REMOVE for v in verdicts.values()])
    at = pc.index_in(ids, value_set=named)
    if isinstance(at, pa.ChunkedArray):
        at = at.combine_chunks()
    where = at.to_numpy(zero_copy_only=False)
    # a null is a document no decision names
    mask = ~np.asarray(at.is_null().to_numpy(zero_copy_only=False), dtype=bool)
    fixed[mask] = codes[where[mask].astype(np.int64)]
    return Reviewed(
        fixed, int((fixed == FIXED_KEEP).sum()), int((fixed == FIXED_REMOVE).sum()), file
    )


def decision_counts(review: Reviewed, keep: np.ndarray, rule_keep: np.ndarray) -> dict:
    """``summary["decisions"]``: the documents each verdict fixed, and how many
    documents' answer differs from the rule's alone at the same threshold."""
    return {
        "keep": review.keep,
        "remove": review.remove,
        "changed": int((keep != rule_keep).sum()),
        "file": review.file,
    }

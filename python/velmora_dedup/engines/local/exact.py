"""The exact-duplicate pass of the local engine.

Documents whose normalised texts are equal have equal shingles, so equal sketches:
one is sketched and indexed for the whole group, and every other copy is decided
by the near-duplicate rule at its own place in keep order, with that sketch
(_exact_representative, _copies_of_removed, _exact_connected). Too-short documents
are never grouped: they stay kept.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from velmora_dedup._native import ExactSeen
from velmora_dedup.decide import pipeline
from velmora_dedup.engines.local.corpus import _Corpus, _Flags

FIRST_SLOTS = 64  # each of the seen texts' tables holds this many slots before it first grows


# The exact pass keeps 96 of the text hash's 128 bits: two distinct texts among a
# billion share them with a chance of about 6e-12, and each byte less is a byte less
# per distinct text while the corpus is read. They are held natively (ExactSeen), in
# 256 hash tables chosen by the keys' top bits: a batch is looked up on several
# threads, each owning whole tables and taking their keys in batch order, and a
# lookup's cost does not grow with the texts held: 0.08 us a key in the first
# million, 0.12 to 0.15 from 10M to 100M (0.3 in the blocks where the tables grow)
# on a loaded machine (bench/bench_exact.py --pass-only), where sorted levels
# searched and merged per batch, the form before, took 0.5 us a key in the first
# million and 2.2 us by 40M, all of it on the main thread. The price is memory:
# 20 to 30 bytes per distinct text against 16 to 20.


@dataclass
class _Lookup:
    """A batch's texts against those seen before it."""

    first: int  # the number of the batch's first document
    owner: np.ndarray  # int64 per batch position: the first document of its text
    new_docs: np.ndarray  # batch positions of the first copies of new texts, ascending


class _ExactPass:
    """The text hashes seen so far in a run, and each copy's first copy.

    Seen keys are held with their first document, 16 bytes a slot in tables
    kept between 8/15 and 4/5 full (a table that grows rehashes its own keys
    only, a 256th of what is held). Copies are kept as ``(document, first
    copy)`` pairs: most documents are none.

    A batch is looked up (:meth:`lookup`, in input order) before its new texts
    are sketched, and finished (:meth:`finish`) once they are: the lookup of the
    next batch needs only the first copies, not whether they were too short.
    """

    def __init__(self, threads: int = 1) -> None:
        self.seen = ExactSeen(FIRST_SLOTS)
        self.threads = threads
        self.copy_doc: list[np.ndarray] = []
        self.copy_owner: list[np.ndarray] = []

    def lookup(self, hashes: np.ndarray, first: int) -> _Lookup:
        """The batch of text ``hashes`` whose first document is number ``first``
        looked up, and its new texts held from now on."""
        owner = self.seen.lookup(np.ascontiguousarray(hashes), first, self.threads)
        # a new text's first copy is its own first document
        new_docs = np.flatnonzero(owner == np.arange(first, first + len(owner), dtype=np.int64))
        return _Lookup(first, owner, new_docs)

    def finish(self, lookup: _Lookup, new_short: np.ndarray, short: _Flags):
        """``(too_short, sketched)`` of a looked-up batch whose new texts were sketched
        with the too-short flags ``new_short``; ``short`` holds those of every
        document before the batch. Its copies are kept."""
        owner, first = lookup.owner, lookup.first
        n = len(owner)
        too_short = np.empty(n, dtype=bool)
        mine = owner >= first
        by_position = np.zeros(n, dtype=bool)
        by_position[lookup.new_docs] = new_short
        too_short[mine] = by_position[owner[mine] - first]
        too_short[~mine] = short[owner[~mine]]
        numbers = first + np.arange(n, dtype=np.int64)
        # a copy of a too-short text is too short itself: kept, never anyone's copy
        copy = (owner != numbers) & ~too_short
        self.copy_doc.append(numbers[copy])
        self.copy_owner.append(owner[copy])
        return too_short, lookup.new_docs[~new_short]

    def copies(self) -> tuple[np.ndarray, np.ndarray]:
        """``(documents, first copies)``: every copy, with the first in input order of its text."""
        if not self.copy_doc:
            return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)
        return np.concatenate(self.copy_doc), np.concatenate(self.copy_owner)


def _exact_survivors(
    corpus: _Corpus, copies: np.ndarray, first: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """``(copies, survivors)`` from the ``copies`` and each one's ``first`` copy in input
    order: every member of a group but its survivor, ascending, and the survivor.

    Which copy survives is known only once every keep key is: the group's first
    in keep order. Its sketch is the first copy's (the same sketch), so the first
    copy's sketch row passes to it.
    """
    if not len(copies):
        return copies, first
    heads = np.unique(first)
    members = np.concatenate([heads, copies])
    group = np.concatenate([heads, first])
    survivor = members[pipeline.first_in_order(group, corpus.keep_rank(members))]
    # the heads' sketch rows now stand for their groups' survivors (sketch_doc is in
    # input order until then)
    rows = np.searchsorted(corpus.sketch_doc, heads)
    corpus.sketch_doc[rows] = survivor[: len(heads)]
    others = members != survivor
    members, survivor = members[others], survivor[others]
    order = np.argsort(members, kind="stable")
    return members[order], survivor[order]


def _exact_representative(
    corpus: _Corpus,
    docs: np.ndarray,
    dup: np.ndarray,
    similarity: np.ndarray,
    n_saved: int,
    later: tuple[np.ndarray, np.ndarray, np.ndarray],
):
    """The exact copies' answer by representative added to that of the removed ``docs``
    (ascending): ``(docs, dup, similarity, (ga, gb, sim))``, the last the copies' pairs.

    A copy of a kept survivor duplicates it at 1.0 (no kept document before the
    survivor is alike to it, and none after it that is alike was kept). The
    copies of removed survivors were decided each at its own place (``later``:
    those copies ascending, what each duplicates and at what similarity).
    """
    copies, head = corpus.exact_copies, corpus.exact_survivor
    if not len(copies):
        return docs, dup, similarity, (copies, copies, np.ones(0))
    copy_dup = n_saved + head
    copy_sim = np.ones(len(copies))
    mine, later_dup, later_sim = later
    if len(mine):
        at = np.searchsorted(copies, mine)
        copy_dup[at] = later_dup
        copy_sim[at] = later_sim
    every = np.concatenate([docs, copies])
    order = np.argsort(every, kind="stable")
    return (
        every[order],
        np.concatenate([dup, copy_dup])[order],
        np.concatenate([similarity, copy_sim])[order],
        (copy_dup, n_saved + copies, copy_sim),
    )


def _exact_pairs(corpus: _Corpus, n_saved: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Each exact copy's pair with its survivor (global numbers), similarity 1.0."""
    copies = corpus.exact_copies
    return n_saved + corpus.exact_survivor, n_saved + copies, np.ones(len(copies))


def _exact_connected(corpus: _Corpus, dup: np.ndarray, similarity: np.ndarray) -> None:
    """A copy removed for another than its survivor has the survivor's similarity to
    that document, when known: the texts are the same."""
    copies, head = corpus.exact_copies, corpus.exact_survivor
    same = (dup[copies] == dup[head]) & np.isnan(similarity[copies])
    similarity[copies[same]] = similarity[head[same]]


def _exact_count(corpus: _Corpus) -> int:
    """Exact copies: each one's pair is a candidate (found by its hash, not by a
    bucket) and is confirmed, so that confirmed pairs stay a part of the candidates."""
    return len(corpus.exact_copies)

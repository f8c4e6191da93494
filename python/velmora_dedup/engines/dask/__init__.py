"""The Dask engine: the local engine's answer from a cluster of workers.

The stages are Dask collections; the client holds the list of input files,
one count per partition and a few numbers per round, never a document, a
band key or an edge:

0. **exact copies** (:mod:`.exact`; unless ``exact`` is off): each partition is read
   once more for the 128-bit hash of every document's normalised text; the hashes
   are shuffled so that equal ones meet, and each group's first document in keep
   order is its survivor. The other copies are never sketched. By representative
   each copy whose survivor lies in a component joins its members in stage 5 and
   is decided there at its own place in keep order, with the survivor's sketch;
   the other copies get their answer after stage 5 (``_with_copies``), as the
   local engine gives it.
1. **read + sketch + band keys** (:mod:`.read`), one task per partition (consecutive
   input files up to a byte budget, or one large file: :mod:`.plan`): read with the local
   engine's readers, apply its too-short rule and sketch natively (the
   worker builds the sketcher from size and seed), compute the band keys and
   each document's keep key. A document's global id is
   ``partition << 32 | its number within the partition``, which orders ids
   as the input is ordered without any coordination between tasks.
2. **buckets** (:mod:`.candidates`): the ``(band, key, id)`` rows are shuffled by ``(band, key)``;
   each bucket links its smallest id to each other member (buckets of one
   link nothing). The same pair found in several bands is one edge.
3. **confirmation** (:mod:`.candidates`; ``--cluster connected`` only): each edge fetches the sketch
   of its smaller end from that end's partition, then moves to the
   partition of its larger end and compares the two sketches there (the
   fraction of equal slots, the value of ``Velmora.estimate_jaccard``). Both
   moves are range shuffles of the edges only; the sketches stay where they
   were made. Shuffle volume: two moves of each edge (id pair and the ids'
   text), plus ``8 * num_perm`` bytes per edge on the second move.
   A member that is not similar to its bucket's smallest one may still be
   similar to another member; so for the buckets that have such members,
   those members are compared with the bucket's other members as well (two
   hash joins of the edges, then the same two moves for these pairs only).
   With that, the confirmed graph has the components of all similar
   candidate pairs, as the local engine's does (:mod:`velmora_dedup.decide.buckets`
   holds the rule both engines follow).
   ``confirm="none"`` skips the sketches: every candidate edge is a pair.
4. **connected components** (:mod:`.decide`) with the alternating large-star /
   small-star algorithm (:mod:`velmora_dedup.decide.components`), run until the
   edges form stars; the number of rounds is reported. Connected mode takes
   the confirmed edges; removal by representative the bucket edges
   themselves, unconfirmed: they join exactly the candidate graph's
   components, outside which no document has a candidate.
5. **keep** (:mod:`.decide`): every member of
   a component meets its document row (id, keep key, and for removal by
   representative its sketch and band keys) in its own partition, and the
   rows are shuffled by component, so that each component is decided in one
   task. By representative, the task runs the sequential keep-order visit
   of :mod:`velmora_dedup.decide.representatives` over its components; connected, it keeps each
   component's first member in keep order, and a hash join with the
   confirmed edges gives each removed member its similarity to the kept one.
6. **outputs** (:mod:`.outputs`): one task per partition reads its documents again for their
   ids and places, joins what stage 5 decided for them, and writes its part of
   ``clusters.parquet/`` (and of the deduplicated copy); the confirmed pairs
   go to ``pairs.parquet/``. Everything is written under a staging directory
   of the output directory and renamed into place when the whole run has
   succeeded, so a failed run never leaves a complete-looking output.

Kept documents, cluster numbers, ``duplicate_of`` and the too-short rule are
those of the local engine: a cluster is numbered by its kept document, and
too-short documents are their own cluster and kept. By representative,
``pairs.parquet`` and the counts are those of the visit (the pairs it
compared, the ones it confirmed), which are the local engine's too.
Connected, ``pairs.parquet`` holds the confirmed edges (each cluster's links
through bucket edges, not every similar pair), and the ``candidates`` count
is the number of edges compared; the local engine skips a rescue pair whose
ends are already linked, so its pairs can be fewer.

The per-partition work of each stage is plain pandas and NumPy in the kernels
modules (:mod:`.kernels_read`, :mod:`.kernels_candidates`, :mod:`.kernels_decide`,
:mod:`.kernels_write`), which the workers import by name; the stage modules arrange
it into Dask collections, and :mod:`.run` calls the stages in turn. The cluster a
run uses (its client, the scheduler's address) is :mod:`.cluster`'s.

Outputs are written by the workers, so on a real cluster the output
directory must be on storage that every worker and the client see.
"""

from __future__ import annotations

from velmora_dedup.config.engines import DaskOptions
from velmora_dedup.engines.dask.cluster import check_scheduler_address, client_for
from velmora_dedup.engines.dask.plan import partition_sources
from velmora_dedup.engines.dask.runner import run

__all__ = ["DaskOptions", "check_scheduler_address", "client_for", "partition_sources", "run"]

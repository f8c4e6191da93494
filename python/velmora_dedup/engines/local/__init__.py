"""The local engine: every stage of :mod:`velmora_dedup.decide.pipeline` on this machine, streamed.

Memory grows with the number of documents, not with their text: documents are
read and sketched a batch at a time (the next batch read by a thread while
one is sketched), and sketches go to a file in the work directory.

Candidates are the documents sharing a band key. The band index is built in
memory (every key of every band, sorted a band at a time) or, for large
corpora, on disk (:mod:`velmora_dedup.store.band_runs`: each band's rows
sorted in parts in the work directory, with only the buckets of two documents
or more coming back). Either way each ``(band, key)`` bucket is a run of a
sorted order; its first member is compared with the others, and only members
unlike it with the rest (:mod:`velmora_dedup.decide.buckets`). That gives the
clusters of comparing every pair in a bucket, with work and memory linear in
a bucket's size: 1,000,000 copies of one document cost 999,999 comparisons,
not half a million million.

On disk, what stays in memory per document is a sketch-row number (4 bytes),
a too-short flag and a keep flag; while reading, the exact pass's 16 bytes per
distinct text; the answer is held per removed document, and ids and input
positions are in the work directory until the outputs are written. In memory,
add 8 bytes per band key and the sorts of a band. The 1,024-byte sketch (t =
128) stays in the work file; passes over it read 16,384 rows (16 MiB) at a
time, and comparisons gather 16,384 pairs at a time.

One module per stage, in the order :func:`run` (:mod:`.runner`) takes them:
:mod:`.read` (with :mod:`.exact`, the exact-duplicate pass), :mod:`.index`,
:mod:`.decide`, :mod:`.candidates` and :mod:`.outputs`; :mod:`.corpus` holds
what they share.
"""

from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines.local.runner import run

__all__ = ["RunOptions", "run"]

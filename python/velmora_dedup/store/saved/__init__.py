"""A saved index: the sketches and ids of a deduplicated corpus, for later runs against it.

A saved index is a directory of three files:

- ``sketches.npy``: the ``(count, size)`` uint64 sketches, in input order;
- ``ids.parquet``: one string column ``id``, the same documents in the same order;
- ``index.json``: the manifest: a magic string, the format version, the
  parameters that give the sketches their meaning (size, seed, shingle mode,
  n, and the bands, rows, slots and threshold of the run that made it), the
  document count, and each file's length and SHA-256.

- ``bands/keys-JJ.npy`` and ``bands/items-JJ.npy``: for each band ``JJ`` of the
  banding the index was saved with, every item's key in that band, sorted by
  key, and the item numbers in the same order (uint32 while they fit).

A later run with the same banding finds the saved items of its own keys by
binary search in the band files and reads the sketches of candidate pairs
only: nothing of the index is loaded whole, and memory does not grow with
it. A run with another banding (another threshold) sorts the saved corpus's
rows for its own banding from the sketches, in the work directory. Loading
checks everything it can before use and refuses with :class:`SavedIndexError`
naming the problem.

Where the files live (the layout), and why a crash never loses an index:

- ``index.json`` sits at the top of the index directory; its ``data`` field names
  the directory of the files it describes, ``versions/<id>/``, one per save.
  Indexes saved before versions have no ``data`` field and their files beside
  the manifest; they are still read, and the next save replaces them.
- A save writes every file of the new index under a new ``versions/<id>/``,
  flushes it to disk, and only then replaces ``index.json``: locally with one
  ``os.replace`` of a flushed file, at a URL with one PUT (which object stores
  apply whole or not at all). Until that moment the old manifest and its files
  are untouched; from it, the new ones are complete. A reader follows the
  manifest it read, and reads again when that version was removed under it.
- What a killed save leaves (a version never named, the versions and files a
  later manifest superseded, a pointer never put in place, and the leftovers of
  saves made before versions) is removed by the next save or load of the index,
  under the index's lock (a save holds it throughout, so nothing of a live save
  is touched). Locally, a run reading a version holds a shared lock on its
  sketch file, and a version is removed only under the exclusive one, so a
  superseded index stays whole while a run still uses it.
"""

from velmora_dedup.errors import SavedIndexError
from velmora_dedup.store.saved.files import LazyIds, SavedIndex, StoredBands
from velmora_dedup.store.saved.load import load_index
from velmora_dedup.store.saved.manifest import (
    FORMAT_VERSION,
    IDS,
    KILL_AT,
    MAGIC,
    MANIFEST,
    MATCHING,
    SKETCHES,
    band_files,
)
from velmora_dedup.store.saved.save import check_save_target, save_index

__all__ = [
    "FORMAT_VERSION",
    "IDS",
    "KILL_AT",
    "LazyIds",
    "MAGIC",
    "MANIFEST",
    "MATCHING",
    "SKETCHES",
    "SavedIndex",
    "SavedIndexError",
    "StoredBands",
    "band_files",
    "check_save_target",
    "load_index",
    "save_index",
]

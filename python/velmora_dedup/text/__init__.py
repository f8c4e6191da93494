"""A document's text as the sketcher sees it: normalisation, shingles and their hashes.

:mod:`velmora_dedup.text.tokens` is the pure-Python reference of the shingling the
native path does; :mod:`velmora_dedup.text.sketch` turns documents into sketches.
"""

from velmora_dedup.config.dedup import MODES
from velmora_dedup.text.tokens import (
    normalise,
    shingle_hash_seed,
    shingle_hashes,
    shingles,
    word_count,
)

__all__ = ["MODES", "normalise", "shingle_hash_seed", "shingle_hashes", "shingles", "word_count"]

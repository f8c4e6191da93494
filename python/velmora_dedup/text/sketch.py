"""Documents to sketches: the native text path, with the pure-Python reference beside it.

:func:`sketch_texts`, :func:`sketch_texts_min_words` (the same with a
too-short rule decided in the same pass) and :func:`word_counts` take a batch
of documents in any of three forms:

- a sequence of ``str`` (a list, a tuple, anything iterable);
- a pyarrow ``string`` or ``large_string`` array or chunked array, read
  straight from its offsets and data buffers (its slice offset honoured), so
  Arrow and Parquet input never become one Python object per document;
- a :class:`TextBuffer`: UTF-8 bytes and ``B + 1`` offsets.

The work runs in C++ with the interpreter lock released, on ``num_threads``
threads of its own (0: one per core; 1: the calling thread only). Each row is
bit-identical to the reference :func:`reference_sketch_texts`, i.e. to
``FastSimilaritySketch(num_perm, seed).batch([text.shingle_hashes(doc, seed=seed,
ngram=ngram, shingle=shingle)], prehashed=True)``. The shingles are hashed by
the application's own token hash (XXH3-64, seeded from ``seed``), not by the
module's byte-string hash, whose lack of a seed and a finaliser makes ID-like
strings collide (docs/decisions.md). The text is composed (NFC) before it is
normalised, in word and character modes. Lowercasing follows ``str.lower()`` of
this interpreter everywhere, including U+0130 (which becomes two code points) and the final sigma.

Refused input, each raised before any work is done unless stated:

- an element that is not a ``str`` (``None`` and ``bytes`` included) or a null
  in an Arrow array: TypeError naming its position (``texts[i]``);
- a pyarrow array of another type, a single ``str`` or ``bytes`` in place of
  the batch: TypeError;
- :class:`TextBuffer` offsets that are negative, decreasing or past the end of
  the data: ValueError naming the offset; bytes that are not valid UTF-8 (in
  a buffer or an Arrow array): ValueError naming the document and the byte;
- a lone surrogate (``"\\ud800"``): in ``"word"`` and ``"char"`` modes it is
  not a letter or digit, so it separates words like punctuation, as in the
  reference; in ``"whitespace"`` mode it would be part of a shingle, which has
  no UTF-8 form, so the call raises ValueError naming the document (the
  reference raises UnicodeEncodeError there, also a ValueError).
"""

from __future__ import annotations

import operator
import sys
import warnings
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

import Velmora
from velmora_dedup import _native
from velmora_dedup.config.dedup import MODES
from velmora_dedup.text.tokens import shingle_hashes, word_count

__all__ = [
    "TextBuffer",
    "Texts",
    "reference_sketch_texts",
    "reference_word_counts",
    "sketch_texts",
    "sketch_texts_min_words",
    "text_hashes",
    "word_counts",
]


@dataclass(frozen=True)
class TextBuffer:
    """``B`` documents as UTF-8 bytes: document ``i`` is ``data[offsets[i]:offsets[i + 1]]``.

    ``data`` is any contiguous bytes-like object (bytes, bytearray, memoryview,
    a uint8 NumPy array, a pyarrow Buffer); it is read in place. ``offsets``
    holds ``B + 1`` non-decreasing byte positions within ``data`` (any integer
    array-like; int32 and int64 NumPy arrays are used without a copy).
    """

    data: Any
    offsets: Any

    def __post_init__(self) -> None:
        offsets = np.asarray(self.offsets)
        if offsets.dtype.kind not in "iu" and offsets.size:
            raise TypeError(f"offsets must be integers, not {offsets.dtype}")
        if offsets.dtype not in (np.int32, np.int64):
            if offsets.dtype.kind == "u" and offsets.size and int(offsets.max()) >= 2**63:
                raise ValueError("offsets must be below 2**63")
            offsets = offsets.astype(np.int64)
        object.__setattr__(self, "offsets", np.ascontiguousarray(offsets))
        if self.offsets.ndim != 1 or self.offsets.size < 1:
            raise ValueError("offsets must be a 1-D array of B + 1 positions")

    def __len__(self) -> int:
        return self.offsets.size - 1

    def text(self, i: int) -> str:
        """Document ``i`` decoded (strictly) as UTF-8."""
        start, end = int(self.offsets[i]), int(self.offsets[i + 1])
        return bytes(memoryview(self.data).cast("B")[start:end]).decode("utf-8")


#: The batch forms :func:`sketch_texts` and :func:`word_counts` accept.
Texts = Sequence[str] | Iterable[str] | TextBuffer | Any


def _renamed(old: str, old_value, new: str, new_value, default):
    """The value of a keyword renamed ``old`` -> ``new``; the old name still works, warned."""
    if old_value is None:
        return new_value
    warnings.warn(
        f"the keyword {old!r} is now {new!r}; {old!r} will be removed in a later release",
        DeprecationWarning,
        stacklevel=3,
    )
    if new_value != default:
        raise TypeError(f"give {new!r} only, not both {old!r} and {new!r}")
    return old_value


def _shingle_mode(shingle: str) -> str:
    # Checked here so that the refusal names the keyword the caller gave.
    if shingle not in MODES:
        raise ValueError(f"shingle must be one of {', '.join(MODES)}, not {shingle!r}")
    return shingle


def sketch_texts(
    texts: Texts,
    *,
    num_perm: int = 128,
    seed: int = 42,
    ngram: int = 5,
    shingle: str = "word",
    num_threads: int = 0,
    size: int | None = None,
    mode: str | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """Shingle and sketch a batch of documents natively.

    Returns ``(sketches, has_shingles)``: the ``(B, num_perm)`` uint64 sketches and a
    ``(B,)`` bool mask that is False for documents without a single shingle
    (their row is the empty-set sketch, which every such document shares, so
    callers leave them out of an index). Row ``i`` equals
    ``FastSimilaritySketch(num_perm, seed).batch([shingle_hashes(texts[i], seed=seed,
    ngram=ngram, shingle=shingle)], prehashed=True)[0]``
    (:func:`velmora_dedup.text.shingle_hashes`).
    See the module documentation for the accepted forms and refused input.
    ``size`` and ``mode`` are the earlier names of ``num_perm`` and ``shingle``
    (deprecated).
    """
    size = _renamed("size", size, "num_perm", num_perm, 128)
    mode = _renamed("mode", mode, "shingle", shingle, "word")
    sketches, has_shingles, _ = _sketch(texts, size, seed, ngram, mode, num_threads, 0)
    return sketches, has_shingles


def sketch_texts_min_words(
    texts: Texts,
    *,
    min_words: int,
    num_perm: int = 128,
    seed: int = 42,
    ngram: int = 5,
    shingle: str = "word",
    num_threads: int = 0,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """:func:`sketch_texts` with the too-short rule decided in the same pass.

    Returns ``(sketches, has_shingles, too_short)``. ``too_short`` is the
    ``(B,)`` bool mask of documents with fewer than ``min_words`` words or no
    word at all, words as :func:`word_counts` counts them. Each text is
    decoded once: its words are counted while it is normalised, and a
    too-short document is neither shingled nor sketched (its row is the
    empty-set sketch and its ``has_shingles`` entry False). Every other row
    equals that of :func:`sketch_texts`. In ``"whitespace"`` mode a lone
    surrogate refuses a document only when it is not too short, as only then
    would it be shingled.

    A function of its own rather than an argument of :func:`sketch_texts`, so
    that each has one return shape: a caller that unpacks two arrays never
    meets a third.
    """
    min_words = operator.index(min_words)
    if min_words < 0:
        raise ValueError(f"min_words must not be negative, not {min_words}")
    return _sketch(texts, num_perm, seed, ngram, shingle, num_threads, min_words)


def _sketch(
    texts: Texts, size: int, seed: int, ngram: int, mode: str, num_threads: int, min_words: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    size = operator.index(size)
    mode = _shingle_mode(mode)
    if not (1 <= size <= 4096 and size & (size - 1) == 0):
        raise ValueError(f"num_perm must be a power of two from 1 to 4096, not {size!r}")
    seed = _checked_seed(seed)
    parts = []
    for batch, base in _batches(texts):
        if isinstance(batch, TextBuffer):
            parts.append(
                _native.sketch_utf8(
                    batch.data, batch.offsets, size, seed, ngram, mode, num_threads, base, min_words
                )
            )
        else:
            parts.append(_native.sketch_str(batch, size, seed, ngram, mode, num_threads, min_words))
    if len(parts) == 1:
        return parts[0]
    if not parts:
        return (
            np.empty((0, size), dtype=np.uint64),
            np.empty(0, dtype=bool),
            np.empty(0, dtype=bool),
        )
    sketches, has_shingles, too_short = (np.concatenate([p[k] for p in parts]) for k in range(3))
    return sketches, has_shingles, too_short


def _checked_seed(seed: Any) -> int:
    """The seed as an int, refused (TypeError) where ``FastSimilaritySketch`` refuses it.

    The module's sketcher takes any integer from 0 to 2**64 - 1, or a number
    that converts to one by ``__index__`` or ``__int__``, never a float; a
    refusal there is a TypeError, so it stays one here.
    """
    kind = type(seed)
    if not isinstance(seed, float):
        if hasattr(kind, "__index__"):
            value = operator.index(seed)
        elif hasattr(kind, "__int__"):
            value = int(seed)
        else:
            value = None
        if value is not None and 0 <= value < 2**64:
            return value
    raise TypeError(f"seed must be an integer from 0 to 2**64 - 1, not {seed!r}")


def word_counts(
    texts: Texts, *, shingle: str = "word", num_threads: int = 0, mode: str | None = None
) -> np.ndarray:
    """The ``(B,)`` int64 word counts of a batch of documents, natively.

    Whitespace-separated tokens with ``shingle="whitespace"``, words of the
    normalised text otherwise (:func:`velmora_dedup.text.word_count`): the unit
    of a too-short rule. Same input forms and errors as :func:`sketch_texts`;
    ``mode`` is the earlier name of ``shingle`` (deprecated).
    """
    mode = _shingle_mode(_renamed("mode", mode, "shingle", shingle, "word"))
    return _per_batch(
        texts,
        lambda b, base: _native.word_counts_utf8(b.data, b.offsets, mode, num_threads, base),
        lambda b: _native.word_counts_str(b, mode, num_threads),
        np.empty(0, dtype=np.int64),
    )


def _per_batch(texts: Texts, utf8, strs, empty: np.ndarray) -> np.ndarray:
    """One native call per batch of ``texts`` (``utf8(buffer, base)`` for a
    :class:`TextBuffer`, ``strs(batch)`` otherwise), the results joined."""
    parts = [
        utf8(batch, base) if isinstance(batch, TextBuffer) else strs(batch)
        for batch, base in _batches(texts)
    ]
    if len(parts) == 1:
        return parts[0]
    return np.concatenate(parts) if parts else empty


def text_hashes(texts: Texts, *, shingle: str = "word", num_threads: int = 0) -> np.ndarray:
    """The ``(B, 2)`` uint64 128-bit hashes of a batch of documents' normalised texts, natively.

    The text hashed is what the sketcher shingles: in ``"word"`` mode
    :func:`velmora_dedup.text.normalise` of the document, in ``"char"`` mode its runs
    of letters and digits composed (NFC), lowercased and joined by single spaces, in
    ``"whitespace"`` mode its whitespace-separated tokens joined by single spaces, as
    UTF-8 (a lone surrogate, which only the latter can hold, in its three-byte
    ``surrogatepass`` form). Two documents with equal rows have, up to a collision of
    both 64-bit halves, the same shingles and hence the same sketch. The hash is fixed
    (``src/text/text_hash.hpp``: XXH3-64 of the UTF-8 text with two fixed seeds,
    ``0x646F636B65792D30`` and ``0x646F636B65792D31``). Same input forms and errors as
    :func:`sketch_texts`, except that no lone surrogate is refused.
    """
    mode = _shingle_mode(shingle)
    return _per_batch(
        texts,
        lambda b, base: _native.text_hashes_utf8(b.data, b.offsets, mode, num_threads, base),
        lambda b: _native.text_hashes_str(b, mode, num_threads),
        np.empty((0, 2), dtype=np.uint64),
    )


# ---- the pure-Python reference ---------------------------------------------


def reference_sketch_texts(
    texts: Texts, *, size: int = 128, seed: int = 42, ngram: int = 5, mode: str = "word"
) -> tuple[np.ndarray, np.ndarray]:
    """:func:`sketch_texts` computed with :func:`velmora_dedup.text.shingle_hashes` and
    ``batch(..., prehashed=True)``."""
    sets = [shingle_hashes(text, seed=seed, ngram=ngram, shingle=mode) for text in _as_list(texts)]
    sketches = _sketch_sets(Velmora.FastSimilaritySketch(size, seed), size, sets)
    has_shingles = np.fromiter((len(s) > 0 for s in sets), dtype=bool, count=len(sets))
    return sketches, has_shingles


def reference_word_counts(texts: Texts, *, mode: str = "word") -> np.ndarray:
    """:func:`word_counts` computed with :func:`velmora_dedup.text.word_count`."""
    return np.fromiter((word_count(t, mode) for t in _as_list(texts)), dtype=np.int64)


def _sketch_sets(
    sketcher: Velmora.FastSimilaritySketch, size: int, sets: list[np.ndarray]
) -> np.ndarray:
    """``sketcher.batch(sets, prehashed=True)``, also where sets are empty.

    ``batch`` refuses an empty first set and an empty batch; an empty row of
    the prehashed form is the empty-set sketch that it gives to later empty sets.
    """
    out = np.empty((len(sets), size), dtype=np.uint64)
    full = [i for i, s in enumerate(sets) if len(s)]
    if full:
        out[full] = sketcher.batch([sets[i] for i in full], prehashed=True)
    if len(full) < len(sets):
        empty = [i for i, s in enumerate(sets) if not len(s)]
        out[empty] = sketcher.batch([np.empty(0, dtype=np.uint64)], prehashed=True)[0]
    return out


# ---- input forms ------------------------------------------------------------


def _as_list(texts: Texts) -> list[str]:
    if isinstance(texts, TextBuffer):
        return [texts.text(i) for i in range(len(texts))]
    return texts.to_pylist() if hasattr(texts, "to_pylist") else list(texts)


def _batches(texts: Texts) -> list[tuple[Any, int]]:
    """The input as native calls' worth: TextBuffers or one sequence of str, each with
    the position of its first document in the input."""
    if isinstance(texts, (str, bytes, bytearray)):
        raise TypeError(f"texts must be a batch of documents, not a single {type(texts).__name__}")
    if isinstance(texts, TextBuffer):
        return [(texts, 0)]
    # pyarrow is only imported by callers who have Arrow data already.
    pa = sys.modules.get("pyarrow")
    if pa is not None and isinstance(texts, (pa.Array, pa.ChunkedArray)):
        chunks = texts.chunks if isinstance(texts, pa.ChunkedArray) else [texts]
        batches, start = [], 0
        for chunk in chunks:
            batches.append((_arrow_buffer(pa, chunk, start), start))
            start += len(chunk)
        return batches
    if not isinstance(texts, (list, tuple)):
        texts = list(texts)
    return [(texts, 0)]


def _arrow_buffer(pa: Any, array: Any, start: int) -> TextBuffer:
    """A string or large_string array's own buffers as a TextBuffer, without copying text."""
    if pa.types.is_string(array.type):
        offset_type = np.int32
    elif pa.types.is_large_string(array.type):
        offset_type = np.int64
    else:
        raise TypeError(
            f"texts is a pyarrow array of {array.type}, expected string or large_string"
        )
    if array.null_count:
        first = int(np.argmax(array.is_null().to_numpy(zero_copy_only=False)))
        raise TypeError(f"texts[{start + first}] is null, expected str")
    _, offsets_buf, data_buf = array.buffers()
    n = len(array)
    if offsets_buf is None:  # an empty array may come without buffers
        offsets = np.zeros(n + 1, dtype=offset_type)
    else:
        offsets = np.frombuffer(offsets_buf, dtype=offset_type)[array.offset : array.offset + n + 1]
    return TextBuffer(data_buf if data_buf is not None else b"", offsets)

# Type stub of the native text path (src/dedup_native/native.cpp); callers use
# velmora_dedup.sketch_texts and word_counts, which wrap these.
from typing import Any

import numpy as np
import numpy.typing as npt

unicode_version: str

def sketch_str(
    texts: Any, size: int, seed: int, ngram: int, mode: str, num_threads: int, min_words: int = 0
) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.bool_], npt.NDArray[np.bool_]]: ...
def sketch_utf8(
    data: Any,
    offsets: npt.NDArray[Any],
    size: int,
    seed: int,
    ngram: int,
    mode: str,
    num_threads: int,
    index_base: int = 0,
    min_words: int = 0,
) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.bool_], npt.NDArray[np.bool_]]: ...
def word_counts_str(texts: Any, mode: str, num_threads: int) -> npt.NDArray[np.int64]: ...
def word_counts_utf8(
    data: Any, offsets: npt.NDArray[Any], mode: str, num_threads: int, index_base: int = 0
) -> npt.NDArray[np.int64]: ...
def text_hashes_str(texts: Any, mode: str, num_threads: int) -> npt.NDArray[np.uint64]: ...
def text_hashes_utf8(
    data: Any, offsets: npt.NDArray[Any], mode: str, num_threads: int, index_base: int = 0
) -> npt.NDArray[np.uint64]: ...
def token_hash(data: bytes, seed: int) -> int: ...
def shingle_hash_seed(sketch_seed: int) -> int: ...
def band_keys(
    sketches: npt.NDArray[np.uint64], num_bands: int, seed: int = 11400714819323198485
) -> npt.NDArray[np.uint64]: ...
def scan_jsonl_block(data: Any) -> tuple[bool, npt.NDArray[np.int64], int]: ...
def read_rows(
    fd: int, offset: int, width: int, rows: npt.NDArray[np.int64]
) -> npt.NDArray[np.uint64] | None: ...
def pair_similarity(
    rows: npt.NDArray[np.uint64], a: npt.NDArray[np.int64], b: npt.NDArray[np.int64]
) -> npt.NDArray[np.float64]: ...

# The keep-order visit's bookkeeping (src/dedup_native/frontier_py.cpp): the
# undecided items first in every list they are in; velmora_dedup.decide
# .representatives and .from_candidates drive it.
class Frontier:
    def __init__(
        self,
        starts: npt.NDArray[np.int64],
        members: npt.NDArray[Any],
        decided: npt.NDArray[np.bool_],
    ) -> None: ...
    def take_ready(self) -> npt.NDArray[np.int64]: ...
    def decide(self, items: npt.NDArray[np.int64]) -> None: ...
    def rows_after(
        self, items: npt.NDArray[np.int64]
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
    def settle(self) -> npt.NDArray[np.bool_]: ...

# The passes over a corpus (src/dedup_native/lines_py.cpp, ngrams_py.cpp): UTF-8
# documents data[offsets[i]:offsets[i+1]]; velmora_dedup.passes.lines and
# velmora_dedup.passes.decontaminate drive them.
class ExactSeen:
    nbytes: int
    def __init__(self, first_slots: int = 64) -> None: ...
    def lookup(
        self, hashes: npt.NDArray[np.uint64], first: int, num_threads: int = 1
    ) -> npt.NDArray[np.int64]: ...
    def __len__(self) -> int: ...

class LineCounter:
    bytes_per_line: int
    def __init__(self, unit: str) -> None: ...
    def add(self, data: Any, offsets: npt.NDArray[Any], index_base: int = 0) -> int: ...
    def __len__(self) -> int: ...
    def drain(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]: ...

class LineFilter:
    def __init__(
        self, boilerplate: npt.NDArray[np.uint64], unit: str, keep_first: bool
    ) -> None: ...
    def filter(
        self, data: Any, offsets: npt.NDArray[Any], first_doc: int
    ) -> tuple[
        bytes,
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
        npt.NDArray[np.uint64],
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
    ]: ...

class ReferenceIndex:
    def __init__(self, ngram: int) -> None: ...
    def add(
        self, data: Any, offsets: npt.NDArray[Any], index_base: int = 0
    ) -> npt.NDArray[np.int64]: ...
    def match(
        self,
        data: Any,
        offsets: npt.NDArray[Any],
        min_overlap: float,
        num_threads: int = 0,
        index_base: int = 0,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
    @property
    def items(self) -> int: ...
    @property
    def ngrams(self) -> int: ...

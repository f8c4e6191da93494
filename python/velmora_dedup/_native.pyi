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
def band_keys(
    sketches: npt.NDArray[np.uint64], num_bands: int, seed: int = 11400714819323198485
) -> npt.NDArray[np.uint64]: ...
def scan_jsonl_block(data: Any) -> tuple[bool, npt.NDArray[np.int64], int]: ...

"""The 128-bit hash of a document's normalised text, by which exact copies are found."""

import random

import numpy as np
import pyarrow as pa
import pytest

from velmora_dedup.sketch import TextBuffer, text_hashes
from velmora_dedup.text import normalise, word_count

# ---- a pure-Python model of the hash and of the groups -------------------------------------

M64 = (1 << 64) - 1
LANES = [  # (seed, length multiplier, word multiplier, prime, rotation)
    (0x243F6A8885A308D3, 0x27D4EB2F165667C5, 0xC2B2AE3D27D4EB4F, 0x9E3779B185EBCA87, 31),
    (0x13198A2E03707344, 0x165667B19E3779F9, 0xD6E8FEB86659FD93, 0x85EBCA77C2B2AE63, 29),
]


def _splitmix_final(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def model_hash(data: bytes) -> tuple[int, int]:
    n = len(data)
    out = []
    for seed, length_mul, word_mul, prime, rot in LANES:
        acc = (seed + n * length_mul) & M64
        for i in range(0, n, 8):
            w = int.from_bytes(data[i : i + 8].ljust(8, b"\0"), "little")
            acc = (acc + w * word_mul) & M64
            acc = (((acc << rot) | (acc >> (64 - rot))) & M64) * prime & M64
        out.append(_splitmix_final(acc ^ n))
    return out[0], out[1]


def model_text(text: str, mode: str) -> bytes:
    """What the sketcher shingles, as the hashed bytes."""
    t = " ".join(text.split()) if mode == "whitespace" else normalise(text)
    return t.encode("utf-8", "surrogatepass")


def model_exact_of(texts, mode, min_words, rank):
    """Per document: its group's first in keep order ``rank`` when it is another member
    of a group of equal normalised text, else -1; too-short documents are never grouped."""
    groups: dict[bytes, list[int]] = {}
    for i, t in enumerate(texts):
        if word_count(t, mode) >= max(min_words, 1):
            groups.setdefault(model_text(t, mode), []).append(i)
    out = [-1] * len(texts)
    for members in groups.values():
        first = min(members, key=lambda i: rank[i])
        for i in members:
            if i != first:
                out[i] = first
    return out


def keep_rank(texts, keep, values):
    if keep == "first":
        key = [(0, 0.0, i) for i in range(len(texts))]
    elif keep == "longest":
        key = [(0, -word_count(t), i) for i, t in enumerate(texts)]
    else:
        key = [(v is None, -(v or 0.0), i) for i, v in enumerate(values)]
    rank = [0] * len(texts)
    for place, (*_, i) in enumerate(sorted(key)):
        rank[i] = place
    return rank


def random_text(rng: random.Random) -> str:
    alphabet = "aZ 0\t\n.,_-İıΣσςΟΔΟΣ é\u00e9\u0301ß\u1e9e日本語😀\u2028\u00a0Ǆ"
    if rng.random() < 0.1:
        alphabet += "\ud800\udfff"  # lone surrogates
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40)))


# ---- the native hash -------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["word", "char", "whitespace"])
@pytest.mark.parametrize("form", ["list", "arrow", "buffer"])
def test_native_hash_is_the_model_hash_of_the_normalised_text(mode, form):
    rng = random.Random(7)
    texts = [random_text(rng) for _ in range(300)]
    texts += ["", "a", "x" * 7, "y" * 8, "z" * 9, "Hello,   WORLD!", "ΟΔΟΣ ΣΑ"]
    if form != "list":  # UTF-8 forms cannot hold a lone surrogate
        texts = [t.encode("utf-8", "replace").decode("utf-8", "replace") for t in texts]
        texts = [t for t in texts if "\ud800" not in t and "\udfff" not in t]
    if form == "arrow":
        given = pa.chunked_array([texts[:100], texts[100:]], type=pa.large_string())
    elif form == "buffer":
        data = [t.encode() for t in texts]
        given = TextBuffer(b"".join(data), np.cumsum([0] + [len(d) for d in data]))
    else:
        given = texts
    got = text_hashes(given, shingle=mode, num_threads=2)
    want = np.array([model_hash(model_text(t, mode)) for t in texts], dtype=np.uint64)
    assert got.shape == (len(texts), 2) and got.dtype == np.uint64
    np.testing.assert_array_equal(got, want)


def test_native_hash_refuses_invalid_utf8_as_the_sketcher_does():
    with pytest.raises(ValueError, match=r"texts\[1\] is not valid UTF-8"):
        text_hashes(TextBuffer(b"ok\xff", [0, 2, 3]))
    with pytest.raises(TypeError, match=r"texts\[0\] is None"):
        text_hashes([None])
    assert text_hashes([]).shape == (0, 2)

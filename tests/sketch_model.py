"""A slow, independent pure-Python model of the sketcher, for differential tests.

Written from the algorithm's description: the Mersenne Twister (64-bit) for the
round seeds, SplitMix64 for token prehashing and the rounds, the FxHash word
step for byte strings, and the two-phase fill. Beside it, velmora_dedup's own
token hash for shingles: XXH3-64 from the ``xxhash`` package, seeded from the
sketch seed.
"""

import numpy as np
import xxhash

M64 = (1 << 64) - 1
LOW52 = (1 << 52) - 1
EMPTY = M64


class MT19937_64:
    """The 64-bit Mersenne Twister with single-value seeding."""

    N, M = 312, 156
    MATRIX_A = 0xB5026F5AA96619E9
    UPPER, LOWER = 0xFFFFFFFF80000000, 0x7FFFFFFF

    def __init__(self, seed):
        self.mt = [seed & M64]
        for i in range(1, self.N):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & M64)
        self.index = self.N

    def _twist(self):
        mt = self.mt
        for i in range(self.N):
            x = (mt[i] & self.UPPER) | (mt[(i + 1) % self.N] & self.LOWER)
            xa = x >> 1
            if x & 1:
                xa ^= self.MATRIX_A
            mt[i] = mt[(i + self.M) % self.N] ^ xa
        self.index = 0

    def __call__(self):
        if self.index >= self.N:
            self._twist()
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & M64


def splitmix64(x):
    z = (x + 0x9E3779B97F4A7C15) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def byte_hash(data: bytes) -> int:
    h = 0
    for p in range(0, len(data), 8):
        w = int.from_bytes(data[p : p + 8], "little")
        h = ((((h << 5) | (h >> 59)) & M64) ^ w) * 0x517CC1B727220A95 & M64
    return h


def round_seeds(t, seed):
    engine = MT19937_64(seed)
    return [engine() for _ in range(2 * t)]


def fill(values, t, seeds):
    """The two-phase fill of t slots from 64-bit values (any iterable)."""
    values = list(values)
    mask = t - 1
    slots = [EMPTY] * t
    for r in range(t):
        s = seeds[r]
        for v in values:
            h = splitmix64(s ^ v)
            c = ((r << 52) & M64) | (h & LOW52)
            b = h & mask
            if c < slots[b]:
                slots[b] = c
        if EMPTY not in slots:
            return slots
    for b in range(t):
        if slots[b] != EMPTY:
            continue
        r = t + b
        m = min((splitmix64(seeds[r] ^ v) for v in values), default=EMPTY)
        c = ((r << 52) & M64) | (m & LOW52)
        if c < slots[b]:
            slots[b] = c
    return slots


class Sketcher:
    """Model of FastSimilaritySketch(size, seed)."""

    def __init__(self, size=128, seed=42):
        self.t = size
        self.seed = seed
        self.seeds = round_seeds(size, seed)

    def prehashed(self, values):
        return fill(values, self.t, self.seeds)

    def tokens(self, ints):
        return fill((splitmix64(x) for x in ints), self.t, self.seeds)

    def strings(self, items):
        return fill(
            (byte_hash(x.encode("utf-8") if isinstance(x, str) else bytes(x)) for x in items),
            self.t,
            self.seeds,
        )

    def shingles(self, items):
        """The sketch velmora_dedup makes of these shingles (its token hash, then the fill)."""
        return fill(shingle_values(items, self.seed).tolist(), self.t, self.seeds)

    def empty(self):
        return fill([], self.t, self.seeds)


# ---- velmora_dedup's token hash ----------------------------------------------------------


def shingle_seed(sketch_seed: int) -> int:
    """SplitMix64's finaliser of the sketch seed xor-ed with b"shingles" read big-endian."""
    z = (sketch_seed ^ int.from_bytes(b"shingles", "big")) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def shingle_values(items, sketch_seed: int) -> np.ndarray:
    """The uint64 values velmora_dedup sketches for these shingles (str or bytes)."""
    seed = shingle_seed(sketch_seed)
    return np.array(
        [
            xxhash.xxh3_64_intdigest(
                x.encode("utf-8") if isinstance(x, str) else bytes(x), seed=seed
            )
            for x in items
        ],
        dtype=np.uint64,
    )

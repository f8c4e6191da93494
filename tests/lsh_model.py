"""A naive reference of the banded LSH index, written from its definition.

Tables are plain dicts of lists; queries and duplicate flags are computed the
slow, obvious way (set unions, "is there any other id"), not the way the
native index does it, so the tests compare two independent computations.
"""

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
DEFAULT_SEED = GOLDEN


def fmix64(x):
    x ^= x >> 33
    x = (x * 0xFF51AFD7ED558CCD) & MASK
    x ^= x >> 33
    x = (x * 0xC4CEB9FE1A85EC53) & MASK
    return x ^ (x >> 33)


def band_seeds(seed, num_bands):
    return [fmix64(seed ^ ((GOLDEN * (i + 1)) & MASK)) for i in range(num_bands)]


def band_key(seed, values):
    h = ((len(values) * GOLDEN) & MASK) ^ seed
    for v in values:
        h = fmix64(h ^ int(v))
    return h


class Model:
    def __init__(self, num_perm, num_bands, seed=DEFAULT_SEED):
        self.num_perm = num_perm
        self.num_bands = num_bands
        self.band_size = num_perm // num_bands
        self.seeds = band_seeds(seed, num_bands)
        self.clear()

    def clear(self):
        self.tables = [{} for _ in range(self.num_bands)]
        self.next_id = 0

    def keys(self, row):
        bs = self.band_size
        return [band_key(s, row[b * bs : (b + 1) * bs]) for b, s in enumerate(self.seeds)]

    def insert(self, rows):
        for row in rows:
            for table, key in zip(self.tables, self.keys(row), strict=False):
                table.setdefault(key, []).append(self.next_id)
            self.next_id += 1

    def query(self, row):
        found = set()
        for table, key in zip(self.tables, self.keys(row), strict=False):
            found.update(table.get(key, ()))
        return sorted(found)

    def duplicates(self, rows, self_start=0):
        flags = []
        for i, row in enumerate(rows):
            own = (self_start + i) & MASK
            hit = any(
                any(k != own for k in table.get(key, ()))
                for table, key in zip(self.tables, self.keys(row), strict=False)
            )
            flags.append(int(hit))
        return flags

    def insert_and_query_duplicates(self, rows):
        # After the call a row is flagged when it shares a key with any other
        # row of the index: exactly a self-query at the batch's first id.
        start = self.next_id
        self.insert(rows)
        return self.duplicates(rows, self_start=start)

"""Velmora against the MinHash libraries users would pick instead, on the same inputs:
the measuring half. bench/report_peers.py renders what it writes.

    python bench/compare_peers.py [--quick]

Peers: datasketch (MinHash, MinHashLSH) and rensa (full-set R-MinHash and
C-MinHash, RMinHashLSH; its "rho" sketch, which samples token positions, is
shown too but labelled as sampling and left out of every ratio).

Four measurements, each on inputs built once and handed to every library:

1. sketching throughput, sets per second, for random sets of 10, 100, 1,000 and
   10,000 tokens at t = 128, and for the shingle sets of the demo corpus;
2. index throughput and memory: insert and query rows per second and the
   resident memory of an index of 1,000,000 sketches (each index runs in its
   own process so that memory figures do not mix);
3. accuracy: mean absolute error of the Jaccard estimate against the exact
   Jaccard similarity, on pairs spread evenly over similarity 0 to 1;
4. precision and recall of near-duplicate pairs at threshold 0.8 on the demo
   corpus, against exact Jaccard over shingle sets.

Writes every figure, with the machine and the parameters, to
bench/results/compare_peers.json (compare_peers_quick.json with --quick, not
kept in git);
bench/report_peers.py turns that into docs/benchmarks.md and its plot.

Velmora runs on one thread. rensa is limited to one thread too (through
RAYON_NUM_THREADS, set before it is imported) so that the main tables compare
the same amount of hardware; a separate table shows rensa on all cores.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
THREAD_ENV = "RAYON_NUM_THREADS"
if "--all-cores" not in sys.argv:
    os.environ.setdefault(THREAD_ENV, "1")

import numpy as np  # noqa: E402

import Velmora  # noqa: E402
from common import best_of, machine_info, write_results  # noqa: E402

T = 128
SEED = 42
THRESHOLD = 0.8
SIZES = [10, 100, 1_000, 10_000]

FULL = dict(
    tokens_per_size=4_000_000,  # tokens sketched per library and set size
    max_sets=100_000,
    budget=3.0,  # seconds of timed work per library and set size, at most
    repeats=5,
    index_rows=1_000_000,
    ds_index_rows=1_000_000,
    index_set_size=16,
    accuracy_pairs=6_000,
)
QUICK = dict(
    tokens_per_size=200_000,
    max_sets=10_000,
    budget=0.3,
    repeats=1,
    index_rows=50_000,
    ds_index_rows=10_000,
    index_set_size=16,
    accuracy_pairs=300,
)


def load_demo():
    """The demo's corpus reader, shingler and band chooser, so both use the same steps."""
    sys.path.insert(0, str(ROOT / "examples"))
    import dedup_demo

    return dedup_demo


def mix64(x: np.ndarray) -> np.ndarray:
    """MurmurHash3's 64-bit finaliser over an array: token ids to well-spread hashes."""
    x = x.astype(np.uint64)
    x ^= x >> np.uint64(33)
    x *= np.uint64(0xFF51AFD7ED558CCD)
    x ^= x >> np.uint64(33)
    x *= np.uint64(0xC4CEB9FE1A85EC53)
    x ^= x >> np.uint64(33)
    return x


def offsets_of(lengths) -> np.ndarray:
    out = np.zeros(len(lengths) + 1, dtype=np.uint64)
    np.cumsum(lengths, out=out[1:])
    return out


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# ---- 1. sketching throughput --------------------------------------------------------


class TokenSets:
    """B random sets of n tokens, in every input form the libraries take."""

    def __init__(self, n: int, count: int, rng: np.random.Generator):
        self.n = n
        self.count = count
        self.ids = rng.integers(0, 2**32, size=(count, n), dtype=np.uint32)
        self.hashes = mix64(self.ids).ravel()
        self.indptr = np.arange(0, count * n + 1, n, dtype=np.uint64)
        self._str = None

    def strings(self, k: int) -> list[list[str]]:
        if self._str is None:
            self._str = self.ids.astype(str).tolist()  # decimal text of each token
        return self._str[:k]

    def bytestrings(self, k: int) -> list[list[bytes]]:
        return [[s.encode() for s in row] for row in self.strings(k)]

    def csr(self, k: int):
        return self.ids[:k].ravel(), self.indptr[: k + 1]

    def hashed_csr(self, k: int):
        return self.hashes[: k * self.n], self.indptr[: k + 1]


def sketchers():
    """(name, input label, full-set?, prepare(sets, k), run(prepared)) per library variant."""
    import datasketch
    import rensa

    fss = Velmora.FastSimilaritySketch(T, SEED)
    return [
        ("Velmora batch", "list of str", True, lambda s, k: s.strings(k), fss.batch),
        # num_threads=1 selects the chunked text path: same sketches, another loop.
        (
            "Velmora batch num_threads=1",
            "list of str",
            True,
            lambda s, k: s.strings(k),
            lambda x: fss.batch(x, num_threads=1),
        ),
        (
            "Velmora batch_csr",
            "uint32 array",
            True,
            lambda s, k: s.csr(k),
            lambda a: fss.batch_csr(*a),
        ),
        (
            "Velmora batch_csr prehashed",
            "uint64 hashes",
            True,
            lambda s, k: s.hashed_csr(k),
            lambda a: fss.batch_csr(*a, prehashed=True),
        ),
        (
            "rensa R-MinHash",
            "list of str",
            True,
            lambda s, k: s.strings(k),
            lambda x: rensa.RMinHash.digest_matrix_from_token_sets(x, T, SEED),
        ),
        (
            "rensa R-MinHash flat hashes",
            "uint64 hashes",
            True,
            lambda s, k: s.hashed_csr(k),
            lambda a: rensa.RMinHash.digest_matrix_from_flat_token_hashes(a[0], a[1], T, SEED),
        ),
        (
            "rensa C-MinHash",
            "list of str",
            True,
            lambda s, k: s.strings(k),
            lambda x: rensa.CMinHash.digests64_from_token_sets(x, T, SEED),
        ),
        (
            "rensa rho (samples tokens)",
            "list of str",
            False,
            lambda s, k: s.strings(k),
            lambda x: rensa.RMinHash.digest_matrix_from_token_sets_rho(x, T, SEED),
        ),
        (
            "datasketch MinHash.bulk",
            "list of bytes",
            True,
            lambda s, k: s.bytestrings(k),
            lambda x: datasketch.MinHash.bulk(x, num_perm=T, seed=SEED),
        ),
    ]


def time_call(run, prepared, repeats: int, budget: float) -> float:
    """Best wall time of up to `repeats` calls of run(prepared), within `budget` seconds."""
    return best_of(lambda: run(prepared), repeats, budget)


def measure_sketching(sets: TokenSets, run, prepare, cfg) -> dict:
    """Sets per second on as many of the sets as the time budget allows."""
    probe = min(sets.count, max(4, 20_000 // sets.n))
    per_set = time_call(run, prepare(sets, probe), 1, 0) / probe
    k = int(min(sets.count, max(probe, cfg["budget"] / max(per_set, 1e-9) / cfg["repeats"])))
    prepared = prepare(sets, k)
    gc.collect()
    seconds = time_call(run, prepared, cfg["repeats"], cfg["budget"])
    return {"sets": k, "seconds": seconds, "rate": k / seconds}


def bench_sketching(cfg, rng) -> dict:
    results = {}
    for n in SIZES:
        count = int(min(cfg["max_sets"], max(100, cfg["tokens_per_size"] // n)))
        sets = TokenSets(n, count, rng)
        for name, label, full_set, prepare, run in sketchers():
            r = measure_sketching(sets, run, prepare, cfg)
            r.update(input=label, full_set=full_set)
            results.setdefault(name, {})[n] = r
            log(f"  sketch n={n:>6} {name:<30} {r['rate']:>12,.0f} sets/s ({r['sets']} sets)")
        del sets
        gc.collect()
    return results


def bench_sketching_all_cores() -> dict | None:
    """rensa's best full-set variants with its own thread pool at full size (subprocess)."""
    out = run_worker(["--worker", "sketch-all-cores"], env_drop=THREAD_ENV)
    return out


def worker_sketch_all_cores(cfg) -> dict:
    rng = np.random.default_rng(11)
    results = {}
    for n in (1_000, 10_000):
        count = int(min(cfg["max_sets"], max(100, cfg["tokens_per_size"] // n)))
        sets = TokenSets(n, count, rng)
        for name, label, full_set, prepare, run in sketchers():
            if not name.startswith("rensa R-MinHash"):
                continue
            r = measure_sketching(sets, run, prepare, cfg)
            r.update(input=label, full_set=full_set)
            results.setdefault(name, {})[n] = r
    return results


def bench_corpus_sketching(documents, cfg) -> dict:
    """Sets per second over the demo corpus's shingle sets (all documents, every library)."""
    shingles = [d.shingles for d in documents]
    as_bytes = [[s.encode() for s in doc] for doc in shingles]
    tokens = sum(map(len, shingles))
    results = {}
    for name, label, full_set, _prepare, run in sketchers():
        if "flat" in name or "batch_csr" in name:
            continue  # shingles are text; hashing them in Python first would be the benchmark
        prepared = as_bytes if "datasketch" in name else shingles
        gc.collect()
        seconds = time_call(run, prepared, cfg["repeats"], cfg["budget"])
        results[name] = {
            "input": label,
            "full_set": full_set,
            "sets": len(shingles),
            "tokens": tokens,
            "seconds": seconds,
            "rate": len(shingles) / seconds,
        }
        log(f"  corpus {name:<30} {len(shingles) / seconds:>10,.0f} docs/s")
    return results


# ---- 2. index throughput and memory (one subprocess per library) -----------------------


def read_status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


class PeakMemory:
    """Peak resident memory of a block, above the level at its start.

    Linux can reset the high-water mark (VmHWM) through clear_refs; where that
    is refused, a sampling thread stands in (it misses spikes under 5 ms, and it
    cannot sample while a library holds the interpreter lock).
    """

    def __enter__(self):
        self.start = read_status_kb("VmRSS")
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            self._thread = None
        except OSError:
            self._peak, self._stop = self.start, threading.Event()
            self._thread = threading.Thread(target=self._sample, daemon=True)
            self._thread.start()
        return self

    def _sample(self):
        while not self._stop.wait(0.005):
            self._peak = max(self._peak, read_status_kb("VmRSS"))

    def __exit__(self, *exc):
        self.end = read_status_kb("VmRSS")
        if self._thread is None:
            peak = read_status_kb("VmHWM")
        else:
            self._stop.set()
            self._thread.join()
            peak = max(self._peak, self.end)
        self.peak = peak - self.start
        self.held = self.end - self.start


def index_sets(rows: int, set_size: int, seed: int) -> np.ndarray:
    """rows token sets of set_size ids; every tenth set is a near copy of another set.

    A near copy has one token replaced: Jaccard (s-1)/(s+1), 0.88 for 16 tokens,
    so the index has real duplicates to find among unique rows.
    """
    rng = np.random.default_rng(seed)
    ids = rng.integers(0, 2**32, size=(rows, set_size), dtype=np.uint32)
    copies = np.arange(9, rows, 10)
    sources = rng.integers(0, rows, size=len(copies))
    sources = np.where(sources % 10 == 9, sources - 1, sources)  # copy an original
    ids[copies] = ids[sources]
    ids[copies, 0] = rng.integers(0, 2**32, size=len(copies), dtype=np.uint32)
    return ids


def worker_index(lib: str, rows: int, set_size: int, bands: int) -> dict:
    ids = index_sets(rows, set_size, seed=3)
    out = {"rows": rows, "set_size": set_size}
    if lib == "velmora":
        fss = Velmora.FastSimilaritySketch(T, SEED)
        start = time.perf_counter()
        sketches = fss.batch_csr(ids.ravel(), offsets_of(np.full(rows, set_size)))
        out["sketch_s"] = time.perf_counter() - start
        del ids
        gc.collect()
        index = Velmora.LSH(T, bands)
        out["bands"], out["rows_per_band"] = bands, T // bands
        with PeakMemory() as mem:
            start = time.perf_counter()
            index.insert(sketches)
            out["insert_s"] = time.perf_counter() - start
        out["index_bytes"], out["insert_peak_bytes"] = mem.held, mem.peak
        with PeakMemory() as mem:
            start = time.perf_counter()
            candidates = index.query(sketches)
            out["query_s"] = time.perf_counter() - start
        out["query_rows"], out["query_peak_bytes"] = rows, mem.peak
        out["candidates"] = sum(map(len, candidates))
        del candidates
        gc.collect()
        start = time.perf_counter()
        flat, indptr = index.query(sketches, format="csr")
        out["query_csr_s"] = time.perf_counter() - start
        del flat, indptr
        start = time.perf_counter()
        flags = index.duplicates(sketches)
        out["flags_s"], out["flagged"] = time.perf_counter() - start, int(flags.sum())
        out["query_api"] = "query(matrix)"
        out["flags_api"] = "duplicates(matrix)"
    elif lib == "rensa":
        import rensa

        strings = ids.astype(str).tolist()
        del ids
        start = time.perf_counter()
        matrix = rensa.RMinHash.digest_matrix_from_token_sets(strings, T, SEED)
        objects = rensa.RMinHash.from_token_sets(strings, T, SEED)  # query() takes objects
        out["sketch_s"] = time.perf_counter() - start
        del strings
        gc.collect()
        index = rensa.RMinHashLSH(THRESHOLD, T, bands)
        out["bands"], out["rows_per_band"] = bands, T // bands
        with PeakMemory() as mem:
            start = time.perf_counter()
            index.insert_matrix(matrix)
            out["insert_s"] = time.perf_counter() - start
        out["index_bytes"], out["insert_peak_bytes"] = mem.held, mem.peak
        with PeakMemory() as mem:
            start = time.perf_counter()
            candidates = index.query_all(objects)
            out["query_s"] = time.perf_counter() - start
        out["query_rows"], out["query_peak_bytes"] = rows, mem.peak
        out["candidates"] = sum(map(len, candidates))
        del candidates
        start = time.perf_counter()
        flags = index.query_duplicate_flags_matrix(matrix)
        out["flags_s"], out["flagged"] = time.perf_counter() - start, int(sum(flags))
        out["query_api"] = "query_all(list of RMinHash)"
        out["flags_api"] = "query_duplicate_flags_matrix(matrix)"
    elif lib == "datasketch":
        import datasketch

        strings = ids.astype(str).tolist()
        del ids
        start = time.perf_counter()
        minhashes = datasketch.MinHash.bulk(
            ([s.encode() for s in row] for row in strings), num_perm=T, seed=SEED
        )
        out["sketch_s"] = time.perf_counter() - start
        del strings
        gc.collect()
        index = datasketch.MinHashLSH(threshold=THRESHOLD, num_perm=T)
        out["bands"], out["rows_per_band"] = index.b, index.r  # its own optimum
        with PeakMemory() as mem:
            start = time.perf_counter()
            with index.insertion_session() as session:
                for key, m in enumerate(minhashes):
                    session.insert(key, m)
            out["insert_s"] = time.perf_counter() - start
        out["index_bytes"], out["insert_peak_bytes"] = mem.held, mem.peak
        with PeakMemory() as mem:
            start = time.perf_counter()
            candidates = [index.query(m) for m in minhashes]
            out["query_s"] = time.perf_counter() - start
        out["query_rows"], out["query_peak_bytes"] = rows, mem.peak
        out["candidates"] = sum(map(len, candidates))
        out["query_api"] = "query(MinHash) per row"
        out["flags_api"] = None
    else:
        raise ValueError(lib)
    return out


def bench_index(cfg, bands: int) -> dict:
    results = {}
    for lib, rows in [
        ("velmora", cfg["index_rows"]),
        ("rensa", cfg["index_rows"]),
        ("datasketch", cfg["ds_index_rows"]),
    ]:
        log(f"  index {lib}: {rows:,} rows ...")
        r = run_worker(
            [
                "--worker",
                "index",
                "--lib",
                lib,
                "--rows",
                str(rows),
                "--set-size",
                str(cfg["index_set_size"]),
                "--bands",
                str(bands),
            ]
        )
        if r is not None:
            results[lib] = r
            log(
                f"    insert {rows / r['insert_s']:,.0f} rows/s, query "
                f"{r['query_rows'] / r['query_s']:,.0f} rows/s, index "
                f"{r['index_bytes'] / 2**20:,.0f} MiB"
            )
    return results


def run_worker(args: list[str], env_drop: str | None = None) -> dict | None:
    env = dict(os.environ)
    if env_drop:
        env.pop(env_drop, None)
    cmd = [sys.executable, __file__, *args] + (["--quick"] if QUICK_MODE else [])
    if env_drop == THREAD_ENV:
        cmd.append("--all-cores")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        log(f"  worker {' '.join(args)} failed:\n{proc.stderr[-2000:]}")
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- 3. accuracy of the estimate ----------------------------------------------------------


def accuracy_pairs(count: int, rng: np.random.Generator):
    """Pairs of token sets whose exact Jaccard similarity runs evenly from 0 to 1.

    Both sets have n tokens (n cycling through 64, 256 and 1,024) and share k of
    them; J = k / (2n - k), so k = 2nJ / (1 + J) for a target J.
    """
    pairs = []
    for i in range(count):
        n = (64, 256, 1024)[i % 3]
        target = rng.uniform(0.0, 1.0)
        shared = int(round(2 * n * target / (1 + target)))
        pool = rng.choice(2**32, size=2 * n - shared, replace=False).astype(str).tolist()
        a, b = pool[:n], pool[:shared] + pool[n:]
        pairs.append((a, b, shared / (2 * n - shared)))
    return pairs


def bench_accuracy(cfg, rng) -> dict:
    import datasketch
    import rensa

    pairs = accuracy_pairs(cfg["accuracy_pairs"], rng)
    exact = np.array([j for _, _, j in pairs])
    left = [a for a, _, _ in pairs]
    right = [b for _, b, _ in pairs]

    fss = Velmora.FastSimilaritySketch(T, SEED)
    sa, sb = fss.batch(left), fss.batch(right)
    estimates = {"Velmora": [Velmora.estimate_jaccard(x, y) for x, y in zip(sa, sb, strict=True)]}

    def ds(sets):
        return datasketch.MinHash.bulk(
            [[s.encode() for s in x] for x in sets], num_perm=T, seed=SEED
        )

    estimates["datasketch MinHash"] = [
        x.jaccard(y) for x, y in zip(ds(left), ds(right), strict=True)
    ]
    for name, cls in [("rensa R-MinHash", rensa.RMinHash), ("rensa C-MinHash", rensa.CMinHash)]:
        xs, ys = cls.from_token_sets(left, T, SEED), cls.from_token_sets(right, T, SEED)
        estimates[name] = [x.jaccard(y) for x, y in zip(xs, ys, strict=True)]
    ra = np.array(rensa.RMinHash.digest_matrix_from_token_sets_rho(left, T, SEED).to_rows())
    rb = np.array(rensa.RMinHash.digest_matrix_from_token_sets_rho(right, T, SEED).to_rows())
    estimates["rensa rho (samples tokens)"] = list((ra == rb).mean(axis=1))

    results = {}
    for name, est in estimates.items():
        err = np.abs(np.asarray(est, dtype=float) - exact)
        results[name] = {
            "mae": float(err.mean()),
            "max": float(err.max()),
            "rmse": float(np.sqrt((err**2).mean())),
            "pairs": len(pairs),
        }
        log(f"  accuracy {name:<28} MAE {err.mean():.4f}")
    return results


# ---- 4. precision and recall on the demo corpus -----------------------------------------


def exact_duplicate_pairs(sets: list[frozenset], threshold: float) -> set[tuple[int, int]]:
    """Every pair with exact Jaccard >= threshold.

    Jaccard cannot exceed min/max of the two sizes, so after sorting by size
    each set is only compared with sets at most 1/threshold times larger.
    """
    order = sorted(range(len(sets)), key=lambda i: len(sets[i]))
    sizes = [len(sets[i]) for i in order]
    found = set()
    for a in range(len(order)):
        i, si = order[a], sets[order[a]]
        for b in range(a + 1, len(order)):
            if sizes[a] < threshold * sizes[b]:
                break
            j = order[b]
            inter = len(si & sets[j])
            if inter >= threshold * (sizes[a] + sizes[b] - inter):
                found.add((min(i, j), max(i, j)))
    return found


def exact_jaccard(a: frozenset, b: frozenset) -> float:
    return len(a & b) / len(a | b)


def bench_precision_recall(documents, demo, bands: int) -> dict:
    import datasketch
    import rensa

    sets = [frozenset(d.shingles) for d in documents]
    shingles = [d.shingles for d in documents]
    start = time.perf_counter()
    truth = exact_duplicate_pairs(sets, THRESHOLD)
    log(f"  exact Jaccard: {len(truth)} pairs >= {THRESHOLD} ({time.perf_counter() - start:.1f} s)")

    found = {}
    # Velmora: the demo's own steps.
    sketches = demo.sketch_documents(shingles, T)
    index = Velmora.LSH(T, bands)
    index.insert(sketches)
    candidates = demo.candidate_pairs(index, sketches)
    confirmed = demo.confirm_pairs(sketches, candidates, THRESHOLD)
    found["Velmora"] = (len(candidates), {(i, j) for i, j, _ in confirmed})

    # datasketch: MinHashLSH at the same threshold (its own bands), estimate to confirm.
    minhashes = datasketch.MinHash.bulk(
        [[s.encode() for s in d] for d in shingles], num_perm=T, seed=SEED
    )
    ds_index = datasketch.MinHashLSH(threshold=THRESHOLD, num_perm=T)
    for key, m in enumerate(minhashes):
        ds_index.insert(key, m)
    pairs = {
        (min(i, j), max(i, j)) for i, m in enumerate(minhashes) for j in ds_index.query(m) if j != i
    }
    found["datasketch"] = (
        len(pairs),
        {p for p in pairs if minhashes[p[0]].jaccard(minhashes[p[1]]) >= THRESHOLD},
    )

    # rensa: RMinHashLSH with the same bands, estimate to confirm.
    objects = rensa.RMinHash.from_token_sets(shingles, T, SEED)
    r_index = rensa.RMinHashLSH(THRESHOLD, T, bands)
    r_index.insert_matrix(rensa.RMinHash.digest_matrix_from_token_sets(shingles, T, SEED))
    pairs = {
        (min(i, j), max(i, j))
        for i, hits in enumerate(r_index.query_all(objects))
        for j in hits
        if j != i
    }
    found["rensa R-MinHash"] = (
        len(pairs),
        {p for p in pairs if objects[p[0]].jaccard(objects[p[1]]) >= THRESHOLD},
    )

    near = sum(1 for i, j in truth if exact_jaccard(sets[i], sets[j]) < 1.0)
    results = {"documents": len(documents), "true_pairs": len(truth), "true_pairs_below_1": near}
    for name, (num_candidates, predicted) in found.items():
        hits = len(predicted & truth)
        results[name] = {
            "candidates": num_candidates,
            "reported": len(predicted),
            "precision": hits / len(predicted) if predicted else 1.0,
            "recall": hits / len(truth) if truth else 1.0,
        }
        log(
            f"  P/R {name:<18} precision {results[name]['precision']:.4f} "
            f"recall {results[name]['recall']:.4f}"
        )
    return results


def machine() -> dict:
    """The shared machine description plus the peers' versions."""
    from importlib.metadata import version

    import datasketch

    info = machine_info()
    info["datasketch"] = getattr(datasketch, "__version__", None) or version("datasketch")
    info["rensa"] = version("rensa")
    return info


QUICK_MODE = False


def main(argv=None) -> int:
    global QUICK_MODE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="small sizes, a smoke run (written to compare_peers_quick.json)",
    )
    parser.add_argument("--index-rows", type=int, help="rows in the Velmora and rensa indexes")
    parser.add_argument("--ds-index-rows", type=int, help="rows in the datasketch index")
    parser.add_argument("--accuracy-pairs", type=int)
    parser.add_argument("--skip-index", action="store_true")
    parser.add_argument("--all-cores", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--lib", help=argparse.SUPPRESS)
    parser.add_argument("--rows", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--set-size", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--bands", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    QUICK_MODE = args.quick
    cfg = dict(QUICK if args.quick else FULL)
    for key in ("index_rows", "ds_index_rows", "accuracy_pairs"):
        if getattr(args, key) is not None:
            cfg[key] = getattr(args, key)

    if args.worker == "index":
        print(json.dumps(worker_index(args.lib, args.rows, args.set_size, args.bands)))
        return 0
    if args.worker == "sketch-all-cores":
        print(json.dumps(worker_sketch_all_cores(cfg)))
        return 0

    started = time.perf_counter()
    demo = load_demo()
    res = {
        "config": cfg,
        "machine": machine(),
        "date": time.strftime("%Y-%m-%d %H:%M %Z"),
        "command": "python bench/compare_peers.py" + (" --quick" if args.quick else ""),
        "params": {
            "t": T,
            "seed": SEED,
            "threshold": THRESHOLD,
            "sizes": SIZES,
            "thread_env": THREAD_ENV,
        },
    }
    rng = np.random.default_rng(2024)
    bands = demo.choose_bands(THRESHOLD, T).bands

    log("1/5 sketching throughput")
    res["sketch"] = bench_sketching(cfg, rng)
    log("    rensa on all cores")
    res["sketch_all_cores"] = bench_sketching_all_cores()
    log("2/5 demo corpus")
    documents = demo.load_documents(demo.default_corpus(), 5)
    res["corpus_sketch"] = bench_corpus_sketching(documents, cfg)
    log("3/5 index")
    res["index"] = {} if args.skip_index else bench_index(cfg, bands)
    log("4/5 accuracy")
    res["accuracy"] = bench_accuracy(cfg, rng)
    log("5/5 precision and recall on the corpus")
    res["precision_recall"] = bench_precision_recall(documents, demo, bands)
    res["run_seconds"] = time.perf_counter() - started
    res["load_average_end"] = os.getloadavg()

    path = write_results("compare_peers", res, quick=args.quick)
    print(
        f"wrote {path} in {res['run_seconds'] / 60:.1f} min; "
        f"render it with bench/report_peers.py{' --quick' if args.quick else ''}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())

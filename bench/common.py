"""Helpers shared by every benchmark script: timing, the machine description
(including which sketch kernel runs), result files, tables, and the C++
reference loops."""

import ctypes
import json
import math
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
RESULTS = ROOT / "bench" / "results"


# ---- machine ---------------------------------------------------------------------------


def _cpuinfo_field(name: str) -> str | None:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.split(":", 1)[0].strip() == name:
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def kernel_path() -> str:
    """The sketch kernel form the core's run-time dispatcher picks on this CPU
    ("scalar", "avx2" or "avx512"), asked from the core itself through the
    reference library, so that every figure says which path made it."""
    return _reference_library().velmora_kernel_name().decode()


def memory_gib() -> float | None:
    """This machine's memory in GiB, when /proc says."""
    try:
        with open("/proc/meminfo") as f:
            kib = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
        return round(kib / 2**20, 1)
    except (OSError, StopIteration):
        return None


def add_velmora_argument(parser) -> None:
    """``--velmora``: the velmora-dedup command a benchmark runs."""
    parser.add_argument(
        "--velmora",
        default=str(Path(sys.executable).parent / "velmora-dedup"),
        help="the velmora-dedup to run (default: the one beside this Python)",
    )


def machine_info() -> dict:
    """What a figure depends on: CPU, kernel path, cores, memory, versions, load."""
    import Velmora

    memory = memory_gib()
    return {
        "cpu": _cpuinfo_field("model name") or "unknown CPU",
        "kernel": kernel_path(),
        # the cores the benchmark may use (its affinity mask: taskset -c 0,1 makes a
        # larger machine a two-core one), and the machine's own
        "cores": len(os.sched_getaffinity(0)),
        "machine_cores": os.cpu_count(),
        "memory_gib": memory,
        "os": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "numpy": np.__version__,
        "velmora": Velmora.__version__,
        "load_average": os.getloadavg(),
    }


def machine(info: dict | None = None) -> str:
    """One line for a table header."""
    m = info or machine_info()
    return (
        f"{m['cpu']}, {m['kernel']} kernel, {m['cores']} cores, Python {m['python']}, "
        f"NumPy {m['numpy']}, load {m['load_average'][0]:.2f}"
    )


# ---- timing ------------------------------------------------------------------------------


def timed(fn):
    """(seconds, result) of one call."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best_of(fn, repeats: int, budget: float = math.inf) -> float:
    """Best wall time of up to `repeats` calls, stopping early once the calls
    together have taken more than `budget` seconds."""
    best, spent = math.inf, 0.0
    for _ in range(repeats):
        elapsed, _ = timed(fn)
        best, spent = min(best, elapsed), spent + elapsed
        if spent > budget:
            break
    return best


def best_time(fn, min_time=0.2, repeats=5, clock=time.perf_counter):
    """Best per-call seconds over `repeats` rounds of at least `min_time` each,
    for calls too short to time one by one. `clock` time.process_time counts
    the process's CPU time instead, which other load on the machine inflates
    less."""
    fn()  # warm up
    best = math.inf
    for _ in range(repeats):
        calls, start = 0, clock()
        while True:
            fn()
            calls += 1
            elapsed = clock() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / calls)
    return best


# ---- results and tables -----------------------------------------------------------------


def results_path(name: str, quick: bool = False) -> Path:
    """bench/results/<name>.json; a --quick run's figures go to <name>_quick.json,
    which git ignores, so that a smoke run never replaces real figures."""
    return RESULTS / f"{name}{'_quick' if quick else ''}.json"


def write_results(name: str, data: dict, quick: bool = False) -> Path:
    """Writes the figures, with the machine they came from, to results_path()."""
    RESULTS.mkdir(parents=True, exist_ok=True)
    path = results_path(name, quick)
    path.write_text(json.dumps(data, indent=1, default=str) + "\n")
    return path


def read_results(name_or_path) -> dict:
    path = Path(name_or_path)
    if path.suffix != ".json":
        path = results_path(str(name_or_path))
    return json.loads(path.read_text())


def table(headers, rows):
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join("---:" for _ in headers) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


# ---- C++ reference loops ---------------------------------------------------------------


def _tool(name):
    """A build tool from this interpreter's environment (the .venv), else PATH."""
    local = os.path.join(os.path.dirname(sys.executable), name)
    return local if os.path.exists(local) else (shutil.which(name) or name)


def _reference_library():
    """Builds (incrementally) and loads the CMake target velmora_kernel_ref:
    bench/kernel_ref.cpp over the core library, with the core's own flags."""
    configure = [
        _tool("cmake"),
        "-S",
        str(ROOT),
        "-B",
        str(BUILD),
        "-G",
        "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}",
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DVELMORA_BUILD_MODULE=OFF",
        "-DVELMORA_BUILD_BENCH=ON",
    ]
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        [_tool("cmake"), "--build", str(BUILD), "--target", "velmora_kernel_ref"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    so = ctypes.CDLL(str(BUILD / "libkernel_ref.so"))
    so.velmora_floor.restype = ctypes.c_uint64
    so.velmora_floor.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64]
    so.velmora_kernel_rows.restype = ctypes.c_uint64
    so.velmora_kernel_rows.argtypes = [
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.c_uint64,
        ctypes.c_uint64,
    ]
    so.velmora_kernel_name.restype = ctypes.c_char_p
    return so


def load_floor():
    """The C++ floor loop: two SplitMix64 steps per uint32 token."""
    so = _reference_library()

    def floor(tokens: np.ndarray) -> int:
        assert tokens.dtype == np.uint32 and tokens.flags.c_contiguous
        return so.velmora_floor(tokens.ctypes.data, tokens.size, 42)

    return floor


def load_kernel_rows():
    """The single-set kernel entry called from C++ on each CSR row."""
    so = _reference_library()

    def kernel(data: np.ndarray, indptr: np.ndarray, t: int = 128, seed: int = 42) -> int:
        assert data.dtype == np.uint32 and indptr.dtype == np.uint64
        return so.velmora_kernel_rows(
            data.ctypes.data, indptr.ctypes.data, indptr.size - 1, t, seed
        )

    return kernel

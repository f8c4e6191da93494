"""Helpers shared by the benchmark scripts."""

import ctypes
import os
import platform
import shutil
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def _tool(name):
    """A build tool from this interpreter's environment (the .venv), else PATH."""
    local = os.path.join(os.path.dirname(sys.executable), name)
    return local if os.path.exists(local) else (shutil.which(name) or name)


def _reference_library():
    """Builds (incrementally) and loads the CMake target velmora_kernel_ref:
    bench/kernel_ref.cpp over the core library, with the core's own flags."""
    configure = [_tool("cmake"), "-S", ROOT, "-B", BUILD, "-G", "Ninja",
                 f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}", f"-DPython_EXECUTABLE={sys.executable}",
                 "-DVELMORA_BUILD_MODULE=OFF", "-DVELMORA_BUILD_BENCH=ON"]
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([_tool("cmake"), "--build", BUILD, "--target", "velmora_kernel_ref"],
                   check=True, stdout=subprocess.DEVNULL)
    so = ctypes.CDLL(os.path.join(BUILD, "libkernel_ref.so"))
    so.velmora_floor.restype = ctypes.c_uint64
    so.velmora_floor.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64]
    so.velmora_kernel_rows.restype = ctypes.c_uint64
    so.velmora_kernel_rows.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.c_uint64]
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
        return so.velmora_kernel_rows(data.ctypes.data, indptr.ctypes.data, indptr.size - 1, t, seed)

    return kernel


def best_time(fn, min_time=0.2, repeats=5):
    """Best per-call seconds over `repeats` rounds of at least `min_time` each."""
    fn()  # warm up
    best = float("inf")
    for _ in range(repeats):
        calls, start = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / calls)
    return best


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, Python {platform.python_version()}, NumPy {np.__version__}"


def table(headers, rows):
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join("---:" for _ in headers) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)

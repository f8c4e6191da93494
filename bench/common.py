"""Helpers shared by the benchmark scripts."""

import ctypes
import os
import platform
import subprocess
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def _reference_library():
    """Builds (once) and loads bench/kernel_ref.cpp with the core sources."""
    os.makedirs(BUILD, exist_ok=True)
    lib = os.path.join(BUILD, "libkernel_ref.so")
    sources = [os.path.join(ROOT, "bench", "kernel_ref.cpp")] + [
        os.path.join(ROOT, "src", "sketch", f)
        for f in ("sketch.cpp", "kernels.cpp", "kernels_avx2.cpp", "kernels_avx512.cpp")
    ]
    headers = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(ROOT, "include")) for f in fs]
    newest = max(os.path.getmtime(p) for p in sources + headers)
    if not os.path.exists(lib) or os.path.getmtime(lib) < newest:
        cxx = os.environ.get("CXX", "c++")
        cmd = [cxx, "-O3", "-DNDEBUG", "-std=c++17", "-shared", "-fPIC", "-I", os.path.join(ROOT, "include")]
        subprocess.run(cmd + sources + ["-o", lib], check=True)
    so = ctypes.CDLL(lib)
    so.velmora_floor.restype = ctypes.c_uint64
    so.velmora_floor.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64]
    so.velmora_kernel_rows.restype = ctypes.c_uint64
    so.velmora_kernel_rows.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.c_uint64]
    so.velmora_kernel_name.restype = ctypes.c_char_p
    return so


def kernel_name() -> str:
    """The sketch kernel form (scalar, avx2, avx512) the core runs on this CPU."""
    return _reference_library().velmora_kernel_name().decode()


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
    return (f"{cpu}, {os.cpu_count()} cores, Python {platform.python_version()}, NumPy {np.__version__}, "
            f"kernel {kernel_name()}")


def table(headers, rows):
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join("---:" for _ in headers) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)

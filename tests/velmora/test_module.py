"""Import, module attributes and the module-level function."""

import importlib
import importlib.metadata
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import Velmora


def run_python(code, python=sys.executable):
    return subprocess.run(
        [python, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_version_and_thread_count():
    # Built from the package metadata, so the two cannot disagree.
    assert Velmora.__version__ == importlib.metadata.version("Velmora") == "1.0.1"
    assert Velmora.omp_max_threads() == 1
    with pytest.raises(TypeError):
        Velmora.omp_max_threads(1)


def test_module_attributes_in_registration_order():
    own = [k for k in vars(Velmora) if k == "__version__" or not k.startswith("__")]
    assert own == [
        "__version__",
        "omp_max_threads",
        "FastSimilaritySketch",
        "estimate_jaccard",
        "LSH",
    ]
    assert Velmora.__doc__ is None
    assert Velmora.FastSimilaritySketch.__module__ == "Velmora"
    assert Velmora.LSH.__module__ == "Velmora"


def test_signatures_and_docstrings():
    assert Velmora.omp_max_threads.__doc__.startswith("omp_max_threads() -> int\n")
    assert Velmora.omp_max_threads.__doc__.endswith(
        "Return the maximum number of OpenMP threads available (1 if OpenMP disabled)\n"
    )
    assert Velmora.estimate_jaccard.__doc__.startswith(
        "estimate_jaccard(sketch_a: object, sketch_b: object) -> float\n"
    )
    init_doc = Velmora.FastSimilaritySketch.__init__.__doc__
    assert re.search(r"size: [^=]+ = 128, seed: [^=]+ = 42\)", init_doc)
    assert init_doc.rstrip().endswith(
        "Initialize FastSimilaritySketch with:\n  size: Number of sketch dimensions\n"
        "  seed: Random seed (default=42)"
    )


def test_reimport_returns_the_same_module():
    first = Velmora
    lsh_class = Velmora.LSH
    del sys.modules["Velmora"]
    again = importlib.import_module("Velmora")
    assert again is first
    assert again.LSH is lsh_class


def test_import_without_numpy_fails_cleanly_and_leaves_nothing():
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None  # makes every numpy import fail
        for attempt in range(2):
            try:
                import Velmora
            except ImportError as e:
                print("ERR", attempt, e, "|", type(e.__cause__).__name__, e.__cause__)
            assert "Velmora" not in sys.modules
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == [
        f"ERR {i} initialization failed | ImportError numpy.core.multiarray failed to import"
        for i in range(2)
    ]
    # The underlying failure is printed, once per attempt.
    assert result.stderr.count("ModuleNotFoundError") == 2


def test_subinterpreter_import_is_refused():
    result = run_python(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()  # isolated: extensions are checked
        try:
            interpreters.run_string(interp, "import Velmora")
        except Exception as e:
            print("refused:", type(e).__name__, e)
        else:
            print("imported")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused:"), result.stdout
    assert "Velmora" in result.stdout and "subinterpreter" in result.stdout.lower()


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_only_the_init_function_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", Velmora.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_Velmora"]


SKETCH_DOCS = {
    "__call__": (
        "__call__(self: Velmora.FastSimilaritySketch, items: object, prehashed: bool = False) -> list",
        "Compute sketch for items.\n"
        "  prehashed=False: items are tokens (np.uint32/int32, list[str/bytes/int], tuple[int])\n"
        "  prehashed=True:  items are pre-hashed uint64 values (np.uint64/int64, list[int])",
    ),
    "batch": (
        "batch(self: Velmora.FastSimilaritySketch, batches: list, prehashed: bool = False, num_threads:",
        "Compute sketches for a batch.\n"
        "  prehashed=False: batches are list of token sets (arrays/lists of ints or bytes/str).\n"
        "  prehashed=True: batches are list of pre-hashed uint64 arrays.\n"
        "  num_threads: 0 uses all threads (if OpenMP enabled). 1 forces single-thread.",
    ),
    "batch_csr": (
        "batch_csr(self: Velmora.FastSimilaritySketch, data: object, indptr:",
        "CSR batch sketch.\n"
        "  prehashed=False: data is np.uint32, indptr is np.uint64 (length B+1).\n"
        "  prehashed=True:  data is np.uint64 (pre-hashed), indptr is np.uint64.\n"
        "Returns np.ndarray (B, t) of uint64.",
    ),
}


@pytest.mark.parametrize("name", sorted(SKETCH_DOCS))
def test_sketcher_method_docstrings(name):
    signature, text = SKETCH_DOCS[name]
    doc = getattr(Velmora.FastSimilaritySketch, name).__doc__
    assert doc.startswith(signature)
    assert doc.rstrip("\n").endswith("\n" + text)


def test_sketcher_methods_are_registered_in_order():
    names = [
        k
        for k in vars(Velmora.FastSimilaritySketch)
        if k in ("__init__", "__call__", "batch", "batch_csr")
    ]
    assert names == ["__init__", "__call__", "batch", "batch_csr"]

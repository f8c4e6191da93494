"""What a type checker sees of the public API agrees with what the calls return."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest

import Velmora
from velmora_dedup import deduplicate

pytest.importorskip("mypy")

CASES = {
    # expression: the value whose runtime type mypy must name
    "deduplicate(['a b c d e f'])": lambda: deduplicate(["a b c d e f"]),
    "deduplicate(iter(['a b c d e f'])).retune(0.9)": lambda: deduplicate(
        iter(["a b c d e f"])
    ).retune(0.9),
    "deduplicate(['a b c d e f']).duplicate_ratio": lambda: (
        deduplicate(["a b c d e f"]).duplicate_ratio
    ),
    "Velmora.FastSimilaritySketch()": lambda: Velmora.FastSimilaritySketch(),
}


def _revealed(tmp_path) -> list[str]:
    source = ["import Velmora", "from velmora_dedup import deduplicate"]
    source += [f"reveal_type({expr})" for expr in CASES]
    path = tmp_path / "use.py"
    path.write_text("\n".join(source) + "\n")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(path)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    return re.findall(r'Revealed type is "([^"]+)"', out.stdout)


def test_mypy_names_the_types_the_calls_return(tmp_path):
    revealed = _revealed(tmp_path)
    assert len(revealed) == len(CASES)
    for shown, make in zip(revealed, CASES.values(), strict=True):
        value = make()
        cls = type(value)
        name = (
            cls.__qualname__
            if cls.__module__ == "builtins"
            else f"{cls.__module__}.{cls.__qualname__}"
        )
        assert shown == name

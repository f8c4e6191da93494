"""The package's shape: imports point one way between its folders, and nothing grows
past what a reader can hold.

The folders stand in layers, lowest first; a module imports from its own folder or
from a lower layer, never from a higher one, so there is no circle between folders
and the command line is imported by nothing. Engines sit side by side and never
import each other (one is chosen by name at run time). Imports inside functions are
kept for optional packages, which a run that does not need them must not load.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "velmora_dedup"

# Lowest first. A top-level module is its own unit; a folder is one unit.
LAYERS = [
    {"errors", "_native"},
    {"config"},
    {"text"},
    {"io"},
    {"decide"},
    {"store"},
    {"results"},
    {"engines", "passes", "report"},
    {"api", "explore"},
    {"__init__"},
    {"cli", "__main__"},
]
RANK = {unit: rank for rank, units in enumerate(LAYERS) for unit in units}
# Units of one layer that may not import each other.
APART = {"engines", "passes", "report", "api", "explore"}
# What a function may import for itself: packages a run may go without.
OPTIONAL = {
    "dask",
    "distributed",
    "matplotlib",
    "fsspec",
    "s3fs",
    "gcsfs",
    "huggingface_hub",
    "pandas",
    "polars",
    "datasets",
    "duckdb",
    "starlette",
    "uvicorn",
    "jinja2",
}
MAX_MODULE_LINES = 600
MAX_FUNCTION_LINES = 100


def _modules() -> dict[str, Path]:
    found = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
        if parts[-1] == "__init__" and len(parts) > 1:
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


MODULES = _modules()


def _target(module: str, path: Path, node: ast.ImportFrom | ast.Import) -> list[str]:
    """The package modules ``node`` imports (dotted, under the package)."""
    if isinstance(node, ast.Import):
        names = [a.name for a in node.names]
        return [n.removeprefix("velmora_dedup.") for n in names if n.startswith("velmora_dedup.")]
    if node.level == 0:
        if node.module == "velmora_dedup":
            return [a.name for a in node.names]
        if node.module and node.module.startswith("velmora_dedup."):
            return [node.module.removeprefix("velmora_dedup.")]
        return []
    package = module.split(".") if path.name == "__init__.py" else module.split(".")[:-1]
    base = package[: len(package) - (node.level - 1)]
    return [".".join(base + ([node.module] if node.module else []))]


def _unit(module: str) -> str:
    return module.split(".")[0]


def _imports(path: Path):
    """(line, imported top-level package name or None, node, inside a function)."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    inside: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            for child in ast.walk(node):
                if isinstance(child, ast.Import | ast.ImportFrom):
                    inside.add(id(child))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import | ast.ImportFrom):
            yield node, id(node) in inside


def _violations() -> list[str]:
    found = []
    for module, path in MODULES.items():
        unit = _unit(module) if "." in module or path.name == "__init__.py" else module
        for node, in_function in _imports(path):
            targets = _target(module, path, node)
            if in_function:
                if isinstance(node, ast.Import):
                    tops = {a.name.split(".")[0] for a in node.names}
                else:
                    tops = {(node.module or "").split(".")[0]} if node.level == 0 else {"."}
                if not tops <= OPTIONAL:
                    found.append(f"{module}:{node.lineno} imports {sorted(tops)} inside a function")
                continue
            for target in targets:
                other = _unit(target) if target else "__init__"
                if other == unit:
                    continue
                if RANK.get(other, -1) > RANK[unit]:
                    found.append(f"{module}:{node.lineno} imports {target} from a higher layer")
                elif RANK.get(other) == RANK[unit] and {unit, other} <= APART:
                    found.append(f"{module}:{node.lineno} imports {target} beside it")
    return found


def test_every_unit_has_a_layer():
    assert {_unit(m) for m in MODULES} - set(RANK) == set()


def test_imports_point_one_way():
    assert _violations() == []


def test_engines_do_not_import_each_other():
    local = [m for m in MODULES if m.startswith("engines.local")]
    dask = [m for m in MODULES if m.startswith("engines.dask")]
    for mine, theirs in ((local, "engines.dask"), (dask, "engines.local")):
        for module in mine:
            for node, _ in _imports(MODULES[module]):
                for target in _target(module, MODULES[module], node):
                    assert not target.startswith(theirs), f"{module} imports {target}"


def _lengths(path: Path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            yield node.name, node.end_lineno - node.lineno + 1


@pytest.mark.parametrize("module", sorted(MODULES))
def test_sizes_stay_readable(module):
    path = MODULES[module]
    lines = len(path.read_text(encoding="utf-8").splitlines())
    assert lines <= MAX_MODULE_LINES, f"{module} has {lines} lines"
    long = {name: n for name, n in _lengths(path) if n > MAX_FUNCTION_LINES}
    assert long == {}, f"{module}: functions over {MAX_FUNCTION_LINES} lines"


def test_the_rule_sees_a_violation(tmp_path):
    # The walk itself must find an upward import, one inside a function and a
    # relative one; otherwise an empty list above would prove nothing.
    source = (
        "from velmora_dedup.cli import main\n"
        "from ..results import run\n"
        "def f():\n    import json\n    import dask\n"
    )
    path = tmp_path / "mod.py"
    path.write_text(source)
    nodes = list(_imports(path))
    assert [_target("decide.mod", path, n) for n, _ in nodes[:2]] == [["cli"], ["results"]]
    assert [inside for _, inside in nodes] == [False, False, True, True]

"""The type stub of velmora_dedup._native names the built module's functions and parameters."""

import ast
import re
from pathlib import Path

import velmora_dedup._native as native

STUB = Path(native.__file__).with_name("_native.pyi")


def test_stub_matches_the_module():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    stub = {
        n.name: [a.arg for a in n.args.args] for n in tree.body if isinstance(n, ast.FunctionDef)
    }
    runtime = {}
    for name in dir(native):
        fn = getattr(native, name)
        if callable(fn) and not isinstance(fn, type) and not name.startswith("_"):
            runtime[name] = _parameters(name, fn)
    assert stub == runtime
    assert isinstance(native.unicode_version, str)


def _parameters(name, fn):
    sig = re.match(rf"{name}\((.*?)\) ->", fn.__doc__).group(1)
    return [p.split(":")[0].strip() for p in re.split(r", (?=\w+:)", sig)]


def test_stub_matches_the_module_classes():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    stub = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            stub[node.name] = {
                n.name: [a.arg for a in n.args.args]
                for n in node.body
                if isinstance(n, ast.FunctionDef)
                and not any(getattr(d, "id", "") == "property" for d in n.decorator_list)
            }
    runtime = {}
    for name in dir(native):
        cls = getattr(native, name)
        if isinstance(cls, type) and not name.startswith("_"):
            runtime[name] = {
                m: _parameters(m, getattr(cls, m))
                for m, value in vars(cls).items()
                if callable(value) and (not m.startswith("_") or m in ("__init__", "__len__"))
            }
    assert stub == runtime

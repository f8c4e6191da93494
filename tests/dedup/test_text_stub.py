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
        if callable(fn) and not name.startswith("_"):
            sig = re.match(rf"{name}\((.*?)\) ->", fn.__doc__).group(1)
            runtime[name] = [p.split(":")[0].strip() for p in re.split(r", (?=\w+:)", sig)]
    assert stub == runtime
    assert isinstance(native.unicode_version, str)

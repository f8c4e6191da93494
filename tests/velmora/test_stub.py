"""The shipped type stub describes the built module: same members, same parameters,
same defaults."""

import ast
import inspect
import os
import re

import pytest

import Velmora

STUB = os.path.join(os.path.dirname(__file__), "..", "..", "src", "module", "Velmora.pyi")


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


NO_DEFAULT = "<no default>"


def params_of(fn: ast.FunctionDef):
    """(name, default) of every parameter but self; defaults as Python values."""
    args = fn.args.args
    defaults = [NO_DEFAULT] * (len(args) - len(fn.args.defaults))
    defaults += [ast.literal_eval(d) for d in fn.args.defaults]
    return [(a.arg, d) for a, d in zip(args, defaults, strict=True) if a.arg != "self"]


def runtime_overloads(obj):
    """(name, default) lists of every signature line in a pybind11 docstring."""
    name = obj.__name__
    sigs = re.findall(rf"^(?:\d+\. )?{re.escape(name)}\((.*?)\) ->", obj.__doc__, re.M)
    out = []
    for sig in sigs:
        params = []
        for p in re.split(r", (?=\w+:)", sig):
            if not p:
                continue
            declared, _, default = p.partition(" = ")
            param = declared.split(":")[0].strip()
            if param != "self":
                params.append((param, ast.literal_eval(default) if default else NO_DEFAULT))
        out.append(params)
    return out


def stub_members():
    members = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, []).append(params_of(node))
        elif isinstance(node, ast.ClassDef):
            members[node.name] = None
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.setdefault(f"{node.name}.{item.name}", []).append(params_of(item))
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = None
    return members


def test_stub_names_match_the_module():
    stub = stub_members()
    runtime = {"__version__"} | {k for k in vars(Velmora) if not k.startswith("_")}
    for cls in ("FastSimilaritySketch", "LSH"):
        runtime |= {
            f"{cls}.{k}"
            for k in vars(getattr(Velmora, cls))
            if not k.startswith("_") or k in ("__init__", "__call__")
        }
    assert set(stub) == runtime


def runtime_member(name):
    owner, attr = (name.split(".") + [None])[:2] if "." in name else (None, name)
    if owner is None:
        return getattr(Velmora, attr)
    return inspect.getattr_static(getattr(Velmora, owner), attr)


CALLABLES = sorted(
    k
    for k, v in stub_members().items()
    if v is not None and not isinstance(runtime_member(k), property)
)


@pytest.mark.parametrize("name", CALLABLES)
def test_stub_parameters_match_the_signatures(name):
    obj = runtime_member(name)
    stub = stub_members()[name]
    runtime = runtime_overloads(obj)
    if name == "LSH.query":  # one runtime signature, typed as overloads in the stub
        # An overload may narrow a parameter to a required literal ("csr").
        for overload in stub:
            assert [p for p, _ in overload] == [p for p, _ in runtime[0]]
            assert all(
                d in (NO_DEFAULT, rd) for (_, d), (_, rd) in zip(overload, runtime[0], strict=True)
            )
    else:
        assert stub == runtime


def test_properties_are_properties():
    for name in ("num_threads", "num_perm", "num_bands", "band_size"):
        assert isinstance(inspect.getattr_static(Velmora.LSH, name), property)

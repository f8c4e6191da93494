"""What the package exports: the options of a run and every refusal class, each
refusal also the builtin exception it stands for."""

from __future__ import annotations

import errno
import importlib
import subprocess
import sys

import pytest

import velmora_dedup
from velmora_dedup import config, errors
from velmora_dedup.config.dedup import CLUSTER_MODES, KEEP_RULES, MODES
from velmora_dedup.config.read import FORMAT_NAMES

# Each refusal class with the builtin it stands for: code written against the
# standard library's exceptions catches it as well.
ERRORS = [
    ("OptionError", ValueError),
    ("RunError", RuntimeError),
    ("BadInputError", ValueError),
    ("InputChangedError", OSError),
    ("DirectoryBusyError", OSError),
    ("RemoteStorageError", OSError),
    ("WorkSpaceError", OSError),
    ("SavedIndexError", OSError),
    ("RetuneError", ValueError),
    ("ReportError", ValueError),
]
OPTIONS = [
    "DedupOptions",
    "ReadOptions",
    "RunOptions",
    "OutputOptions",
    "LocalOptions",
    "DaskOptions",
]


def test_the_table_names_every_refusal_class():
    declared = {
        name
        for name, value in vars(errors).items()
        if isinstance(value, type) and issubclass(value, errors.DedupError)
    }
    assert declared - {"DedupError"} == {name for name, _ in ERRORS}
    assert set(errors.__all__) == declared


@pytest.mark.parametrize("name, builtin", ERRORS)
def test_each_refusal_is_a_dedup_error_and_its_builtin(name, builtin):
    cls = getattr(velmora_dedup, name)
    assert cls is getattr(errors, name)
    assert issubclass(cls, velmora_dedup.DedupError) and issubclass(cls, builtin)
    assert name in velmora_dedup.__all__
    # raised and caught as the builtin, the message intact (the work space's is
    # raised as OSError(errno, message), which it shows without the number)
    given = (errno.ENOSPC, "a reason") if issubclass(cls, errors.WorkSpaceError) else ("a reason",)
    with pytest.raises(builtin) as caught:
        raise cls(*given)
    assert str(caught.value) == "a reason"


@pytest.mark.parametrize("name", OPTIONS)
def test_the_options_are_exported_from_the_package(name):
    assert getattr(velmora_dedup, name) is getattr(config, name)
    assert name in velmora_dedup.__all__


def test_every_exported_name_resolves():
    for name in velmora_dedup.__all__:
        assert getattr(velmora_dedup, name) is not None, name


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: config.DedupOptions(threshold=0), "--threshold must lie strictly between"),
        (lambda: config.DedupOptions(keep="last"), "--keep must be one of first, longest, field"),
        (lambda: config.ReadOptions(batch_size=0), "--batch-size must be from 1"),
        (
            lambda: config.ReadOptions(keep_field="text"),
            "--keep-field must differ from --text-field",
        ),
        (lambda: config.OutputOptions(drop_bad=True), "--drop-bad needs --write-deduplicated"),
        (lambda: config.LocalOptions(index="ssd"), "--local-index must be one of"),
        (lambda: config.DaskOptions(workers=0), "--workers must be at least 1"),
        (lambda: config.LinesOptions(min_docs=0), "--min-docs must be at least 1"),
        (lambda: config.DecontaminateOptions(min_overlap=0), "--min-overlap must be above 0"),
        (
            lambda: config.RunOptions(["a"], config.DedupOptions(keep="field")),
            "--keep field needs --keep-field NAME",
        ),
        (
            lambda: config.RunOptions(["a"], dask=config.DaskOptions(), against="i"),
            "--against is not available with --engine dask",
        ),
    ],
)
def test_every_option_check_raises_an_option_error(build, message):
    with pytest.raises(errors.OptionError, match=message):
        build()


@pytest.mark.parametrize(
    "names, owner, attribute",
    [
        (MODES, "velmora_dedup.text.tokens", "MODES"),
        (KEEP_RULES, "velmora_dedup.decide.representatives", "KEEP_RULES"),
        (CLUSTER_MODES, "velmora_dedup.decide.pipeline", "CLUSTER_MODES"),
    ],
)
def test_the_names_an_option_takes_are_those_its_users_take(names, owner, attribute):
    assert getattr(importlib.import_module(owner), attribute) is names


def test_format_names_are_the_registered_formats():
    from velmora_dedup.io.formats import FORMATS

    assert FORMAT_NAMES == tuple(FORMATS)


def test_importing_the_package_loads_neither_pyarrow_nor_an_engine():
    # The command chooses Arrow's allocator before pyarrow loads, and the package is
    # imported first: it must not load pyarrow itself (nor what needs it).
    code = (
        "import sys, velmora_dedup; "
        "print(sorted(m for m in ('pyarrow', 'velmora_dedup.api', 'velmora_dedup.engines') "
        "if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
    # and the one-call API still comes on first use
    assert callable(velmora_dedup.deduplicate)

"""Engines as one protocol: a name, declared capabilities, one ``run`` signature;
what an engine does not support is refused from its declaration."""

from __future__ import annotations

import inspect
from dataclasses import fields

import numpy as np
import pytest

import corpus_fixtures as corpus
from velmora_dedup.config import CAPABILITIES, DaskOptions, DedupOptions, LocalOptions, RunOptions
from velmora_dedup.config.engines import ENGINE_NAMES
from velmora_dedup.engines import engine
from velmora_dedup.engines import local as local_engine
from velmora_dedup.errors import OptionError


@pytest.mark.parametrize("name", ENGINE_NAMES)
def test_each_engine_declares_its_name_and_capabilities(name):
    if name == "dask":
        pytest.importorskip("distributed")
    chosen = engine(name)
    assert chosen.name == name
    assert chosen.capabilities is CAPABILITIES[name]
    run = inspect.signature(chosen.run)
    assert list(run.parameters) == ["options", "arrays"]
    assert run.parameters["arrays"].kind is inspect.Parameter.KEYWORD_ONLY
    assert run.parameters["arrays"].default is True
    assert callable(chosen.check)


def test_an_unknown_engine_is_refused_naming_the_known_ones():
    with pytest.raises(ValueError, match="unknown engine 'spark'; choose from local, dask"):
        engine("spark")


def test_the_engines_differ_only_where_they_declare_it():
    local, dask = CAPABILITIES["local"], CAPABILITIES["dask"]
    # the local engine takes every option but skipping confirmation
    assert [f.name for f in fields(local) if not getattr(local, f.name)] == ["confirm_none"]
    assert dask.confirm_none and not dask.arrays and not dask.in_process


# Options one engine lacks, and the refusal that names its flag.
UNSUPPORTED = [
    ("save_index", {"save_index": "i"}, "--save-index is not available with --engine dask"),
    ("against", {"against": "i"}, "--against is not available with --engine dask"),
    ("work_dir", {"work_dir": "w"}, "--work-dir is not available with --engine dask"),
    ("work_dir", {"keep_work_dir": True}, "--keep-work-dir is not available with --engine dask"),
    ("local_index", {"index": "memory"}, "--local-index is not available with --engine dask"),
    (
        "confirm_exact",
        {"dedup": DedupOptions(confirm="exact")},
        "--confirm exact is not available with --engine dask",
    ),
]


@pytest.mark.parametrize("capability, given, message", UNSUPPORTED)
def test_an_option_the_engine_lacks_is_refused(capability, given, message):
    assert getattr(CAPABILITIES["local"], capability)
    assert not getattr(CAPABILITIES["dask"], capability)
    RunOptions(["a"], **given)  # the local engine takes it
    with pytest.raises(OptionError, match=message):
        RunOptions(["a"], dask=DaskOptions(), **given)


def test_skipping_confirmation_is_the_dask_engines_alone():
    skip = DedupOptions(confirm="none")
    assert RunOptions(["a"], skip, dask=DaskOptions()).dedup.confirm == "none"
    with pytest.raises(OptionError, match="--no-confirm belongs to --engine dask"):
        RunOptions(["a"], skip)


@pytest.mark.parametrize(
    "scheduler, output_dir, message",
    [
        ("tcp://", None, "is not a scheduler address"),
        ("nope://h:1", None, "unknown protocol"),
        ("tcp://h:1", "s3://b/out", "--output-dir at a URL is not available with --scheduler"),
    ],
)
def test_the_dask_engine_checks_what_only_dask_can_judge(scheduler, output_dir, message):
    pytest.importorskip("distributed")
    options = RunOptions(["a"], dask=DaskOptions(scheduler=scheduler), output_dir=output_dir)
    with pytest.raises(OptionError, match=message):
        engine("dask").check(options)


def test_a_local_address_and_output_pass_the_dask_check(tmp_path):
    pytest.importorskip("distributed")
    options = RunOptions(["a"], dask=DaskOptions(scheduler="tcp://h:1"), output_dir=str(tmp_path))
    engine("dask").check(options)
    assert options.capabilities is CAPABILITIES["dask"]


@pytest.mark.parametrize("arrays", [True, False])
def test_the_local_engine_runs_as_its_run_does(tmp_path, arrays):
    path = corpus.write_jsonl(tmp_path / "docs.jsonl", corpus.NAMES)
    options = RunOptions(
        [str(path)],
        DedupOptions(threshold=corpus.THRESHOLD, min_words=10),
        local=LocalOptions(),
        progress=False,
    )
    direct = local_engine.run(options)
    assert direct.summary["documents_removed"] > 0  # the corpus has near copies
    through = engine("local").run(options, arrays=arrays)
    for key in ("documents", "clusters", "documents_removed", "candidates", "confirmed_pairs"):
        assert through.summary[key] == direct.summary[key], key
    if arrays:
        np.testing.assert_array_equal(through.cluster, direct.cluster)
        np.testing.assert_array_equal(through.keep, direct.keep)
    else:
        assert through.cluster is None and through.keep is None
    assert [c.ids for c in through.largest] == [c.ids for c in direct.largest]

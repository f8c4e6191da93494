"""Engines arrange the stages of :mod:`velmora_dedup.decide.pipeline` over a corpus.

Each engine is an :class:`Engine`: a name, its declared
:class:`~velmora_dedup.config.engines.Capabilities`, a ``check`` of the options
only its own code can judge, and one ``run`` signature. :func:`engine` finds one
by name, importing it only then (the Dask engine needs the optional Dask
packages). What an engine supports is asked of it, never decided by its caller.
"""

from __future__ import annotations

from importlib import import_module
from typing import Protocol

from velmora_dedup.config.engines import ENGINE_NAMES, Capabilities
from velmora_dedup.config.run import RunOptions
from velmora_dedup.errors import OptionError
from velmora_dedup.results.run import RunResult

__all__ = ["ENGINES", "Engine", "engine"]

# name -> the module declaring it (its ENGINE)
ENGINES = {name: f".{name}.engine" for name in ENGINE_NAMES}


class Engine(Protocol):
    """One way of computing a run's answer; every engine gives the same one."""

    name: str
    capabilities: Capabilities

    def check(self, options: RunOptions) -> None:
        """Refuse (:class:`~velmora_dedup.errors.OptionError`) options this engine
        cannot run with, beyond what :class:`RunOptions` checks from the capabilities."""

    def run(self, options: RunOptions, *, arrays: bool = True) -> RunResult:
        """Deduplicate ``options.inputs``; ``arrays`` False leaves the per-document
        arrays out of the result (an engine without them leaves them out anyway)."""


def engine(name: str) -> Engine:
    """The engine called ``name``."""
    if name not in ENGINES:
        raise OptionError(f"unknown engine {name!r}; choose from {', '.join(ENGINES)}")
    return import_module(ENGINES[name], __name__).ENGINE

"""Engines arrange the stages of :mod:`velmora_dedup.decide.pipeline` over a corpus.

Each engine is a module with a ``run`` returning a
:class:`velmora_dedup.results.run.RunResult`; :func:`engine` finds one by name, importing it
only then (the Dask engine needs the optional Dask packages).
"""

from __future__ import annotations

from collections.abc import Callable
from importlib import import_module

__all__ = ["ENGINES", "engine"]

ENGINES = {"local": ".local", "dask": ".dask"}  # name -> module of its run


def engine(name: str) -> Callable:
    """The ``run`` of the engine called ``name``."""
    if name not in ENGINES:
        raise ValueError(f"unknown engine {name!r}; choose from {', '.join(ENGINES)}")
    return import_module(ENGINES[name], __name__).run

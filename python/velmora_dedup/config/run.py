"""Everything a run is given: :class:`RunOptions`, the option groups together."""

from __future__ import annotations

import os
from dataclasses import dataclass, replace

from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.engines import (
    CAPABILITIES,
    Capabilities,
    DaskOptions,
    LocalOptions,
    OutputOptions,
    refuse_unsupported,
)
from velmora_dedup.config.read import ReadOptions, check_stdin
from velmora_dedup.errors import OptionError

__all__ = ["RunOptions"]

# The flat keywords RunOptions took before its options were grouped, and the group
# each now belongs to; still accepted, so that callers written then keep working.
_FLAT = {
    **{
        name: "output"
        for name in (
            "output_dir",
            "jsonl",
            "write_deduplicated",
            "save_index",
            "against",
            "top",
            "progress",
        )
    },
    "work_dir": "local",
    "keep_work_dir": "local",
    "index": "local",
}


@dataclass(init=False)
class RunOptions:
    """Everything a run needs: what to read, what decides the answer, what to write, and
    the engine's resources (``dask`` set: the Dask engine; otherwise the local one).

    The checks that involve more than one group are made here, once, for both
    engines and the command; what an engine does not support is asked of its
    declared :class:`~velmora_dedup.config.engines.Capabilities`. (The checks that
    need the engine's own code, such as whether a scheduler address parses, are the
    engine's: :meth:`velmora_dedup.engines.Engine.check`.)
    """

    inputs: list[str]
    dedup: DedupOptions
    read: ReadOptions
    output: OutputOptions
    local: LocalOptions
    dask: DaskOptions | None
    strict: bool

    def __init__(
        self,
        inputs: list[str] | str | os.PathLike,
        dedup: DedupOptions | None = None,
        read: ReadOptions | None = None,
        output: OutputOptions | None = None,
        local: LocalOptions | None = None,
        dask: DaskOptions | None = None,
        strict: bool = False,
        **flat,
    ) -> None:
        groups = {"output": output or OutputOptions(), "local": local or LocalOptions()}
        for name, value in flat.items():
            if name not in _FLAT:
                raise TypeError(f"RunOptions got an unexpected keyword argument {name!r}")
            groups[_FLAT[name]] = replace(groups[_FLAT[name]], **{name: value})
        # One path is one input, not a sequence of one-character paths.
        if isinstance(inputs, (str, bytes, os.PathLike)):
            inputs = [inputs]
        self.inputs = [os.fsdecode(i) for i in inputs]
        self.dedup = dedup or DedupOptions()
        self.read = read or ReadOptions()
        self.output, self.local = groups["output"], groups["local"]
        self.dask = dask
        self.strict = strict
        self._check()

    @property
    def engine(self) -> str:
        return "local" if self.dask is None else "dask"

    @property
    def capabilities(self) -> Capabilities:
        """What the chosen engine supports."""
        return CAPABILITIES[self.engine]

    def _check(self) -> None:
        check_stdin(self.inputs, self.read)
        floor = self.output.candidates_above
        if floor is not None and floor > self.dedup.threshold:
            raise OptionError(
                f"--keep-candidates-above {floor:g} is above --threshold {self.dedup.threshold:g}: "
                "the candidates kept must include every pair the run removes for"
            )
        if self.dedup.keep == "field" and not self.read.keep_field:
            raise OptionError("--keep field needs --keep-field NAME")
        if self.read.keep_field and self.dedup.keep != "field":
            raise OptionError("--keep-field is used only with --keep field")
        if self.output.against and self.dedup.confirm == "exact":
            raise OptionError(
                "--confirm exact cannot be used with --against: "
                "a saved index keeps sketches, not texts"
            )
        refuse_unsupported(
            self.engine, self.capabilities, self.output, self.local, self.dedup.confirm
        )

"""The local engine as an :class:`~velmora_dedup.engines.Engine`: this process."""

from __future__ import annotations

from dataclasses import dataclass

from velmora_dedup.config.engines import CAPABILITIES, Capabilities
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines.local import run as local_run
from velmora_dedup.results.run import RunResult

__all__ = ["ENGINE", "LocalEngine"]


@dataclass(frozen=True)
class LocalEngine:
    name: str = "local"
    capabilities: Capabilities = CAPABILITIES["local"]

    def check(self, options: RunOptions) -> None:
        """Nothing beyond the capabilities: every local option is judged by its group."""

    def run(self, options: RunOptions, *, arrays: bool = True) -> RunResult:
        self.check(options)
        return local_run(options, arrays=arrays)


ENGINE = LocalEngine()

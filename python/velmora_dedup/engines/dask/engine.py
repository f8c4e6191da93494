"""The Dask engine as an :class:`~velmora_dedup.engines.Engine`: the stages as Dask
collections on a cluster."""

from __future__ import annotations

from dataclasses import dataclass

from velmora_dedup.config.engines import CAPABILITIES, Capabilities
from velmora_dedup.config.read import is_stdin
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines.dask import check_scheduler_address
from velmora_dedup.engines.dask import run as dask_run
from velmora_dedup.errors import OptionError
from velmora_dedup.io.remote import is_url, local_path
from velmora_dedup.results.run import RunResult

__all__ = ["ENGINE", "DaskEngine"]


@dataclass(frozen=True)
class DaskEngine:
    name: str = "dask"
    capabilities: Capabilities = CAPABILITIES["dask"]

    def check(self, options: RunOptions) -> None:
        """The scheduler's address, by Dask's own parser, and where its outputs can go."""
        given = [arg for arg in options.inputs if is_stdin(arg)]
        if given:
            # Workers read their partitions themselves, on other machines as well:
            # the client's standard input is not theirs.
            raise OptionError(
                f"--engine dask cannot read standard input ({given[0]}): its workers read "
                "the inputs themselves; give the input as a file (or use --engine local)"
            )
        scheduler = options.dask.scheduler if options.dask is not None else None
        if scheduler is None:
            return
        try:
            check_scheduler_address(scheduler)
        except ValueError as error:
            raise OptionError(
                f"--scheduler {scheduler!r} is not a scheduler address: {error}"
            ) from None
        remote = is_url(local_path(options.output.output_dir or ""))
        if remote and not self.capabilities.remote_output_with_scheduler:
            raise OptionError(
                "--output-dir at a URL is not available with --scheduler "
                "(use --workers for a local cluster, or a shared directory)"
            )

    def run(self, options: RunOptions, *, arrays: bool = True) -> RunResult:
        # The documents stay on the cluster: the result never holds their arrays,
        # which are in the output files.
        self.check(options)
        return dask_run(options)


ENGINE = DaskEngine()

"""A Dask run: its stages in turn, under the run's staging directory, and the cluster's
failures told as one :class:`~velmora_dedup.errors.RunError` each."""

from __future__ import annotations

from concurrent.futures import CancelledError
from dataclasses import replace

from velmora_dedup.config.engines import DaskOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines.dask.candidates import _buckets, _confirm
from velmora_dedup.engines.dask.cluster import _distributed_logs_held, client_for
from velmora_dedup.engines.dask.decide import _components, _connected_keep, _representative_keep
from velmora_dedup.engines.dask.outputs import _clear_other_shapes, _largest, _outputs, _summary
from velmora_dedup.engines.dask.plan import _plan
from velmora_dedup.engines.dask.read import _read_and_sketch
from velmora_dedup.errors import RunError
from velmora_dedup.io.fingerprints import RECORD as INPUT_RECORD
from velmora_dedup.io.fingerprints import InputRecorder
from velmora_dedup.io.progress import Progress
from velmora_dedup.io.writers import DEDUP, snapshot_sources, staging, write_summary
from velmora_dedup.results.run import RunResult
from velmora_dedup.results.stages import StageTimer

__all__ = ["run"]


def run(options: RunOptions, client=None) -> RunResult:
    """Deduplicate ``options.inputs`` on a Dask cluster (``client``, or one made for the run).

    Returns a :class:`~velmora_dedup.results.run.RunResult` without per-document
    arrays (they stay on the cluster and in the output files).
    """
    if options.dask is None:
        # the engine's checks of the other groups are made as the options are built
        options = replace(options, dask=DaskOptions())
    from distributed import KilledWorker
    from distributed.comm.core import CommClosedError

    with _distributed_logs_held():
        try:
            if client is None:
                with client_for(options.dask.scheduler, options.dask.local_workers) as own:
                    return _run(options, own)
            return _run(options, client)
        except KilledWorker as error:
            raise RunError(
                f"the Dask cluster lost the workers of a task too often ({error}); "
                "no output was written"
            ) from error
        except CancelledError as error:
            # what a client sees of a scheduler that went away: its futures are cancelled
            raise RunError(
                "the Dask scheduler went away or cancelled the run; no output was written"
            ) from error
        except (CommClosedError, TimeoutError) as error:
            # other OSErrors (the output directory's, say) speak for themselves
            where = (
                f" at {options.dask.scheduler}" if options.dask.scheduler and client is None else ""
            )
            raise RunError(
                f"lost the connection to the Dask scheduler{where} ({error}); no output was written"
            ) from error


def _shown(options: RunOptions, stage: str) -> Progress:
    # These stages run as Dask collections whose task counts are not known
    # before they are computed: their start and end are said.
    return Progress(options.output.progress, stage, unit="task")


def _run(options: RunOptions, client) -> RunResult:
    """The stages of the package's docstring (:mod:`velmora_dedup.engines.dask`), in turn, timed."""
    timer = StageTimer()
    with timer("read + sketch"):
        plan = _plan(options, client)
    with staging(options.output.output_dir) as stage:
        with timer("read + sketch"):
            # Before the first read: an input changed later is caught at its copy.
            snapshots = (
                snapshot_sources(plan.sources) if options.output.write_deduplicated else None
            )
            # what later re-reads of the inputs check them against
            recorder = InputRecorder(plan.sources) if stage is not None else None
            sketched = _read_and_sketch(plan)
            if recorder is not None:
                recorder.start()
        if options.dedup.cluster == "connected":
            with timer("buckets + confirm"), _shown(options, "buckets + confirm"):
                edges = _buckets(plan, sketched.keys)
                pairs = _confirm(plan, edges, sketched.docs)
                del edges
                order = client.persist(sketched.docs[["doc_id", "missing", "score"]])
                sketched.drop_sketches()
            with timer("components"), _shown(options, "components"):
                components = _components(plan, pairs.confirmed_edges)
            with timer("keep"), _shown(options, "keep"):
                clusters = _connected_keep(plan, components, order, pairs)
            del order
        else:
            with timer("buckets"), _shown(options, "buckets"):
                edges = _buckets(plan, sketched.keys)
            with timer("components"), _shown(options, "components"):
                components = _components(plan, edges)
                del edges
            with timer("keep"), _shown(options, "keep"):
                clusters, pairs = _representative_keep(plan, components, sketched)
            sketched.drop_sketches()
        with timer("write"), _shown(options, "write"):
            results = _outputs(plan, stage, sketched, clusters, pairs, snapshots)
        summary = _summary(plan, sketched, pairs, clusters, results, timer)
        largest = _largest(
            clusters.top, clusters.ranges, results, sketched.offsets, options.output.top
        )
        if stage is not None:
            summary[INPUT_RECORD] = recorder.entries()
            write_summary(stage, DEDUP, summary)
            _clear_other_shapes(stage)
            stage.commit()
    return RunResult(summary, largest)

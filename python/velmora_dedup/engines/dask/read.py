"""Stage 1 of a Dask run: every partition read, sketched and keyed by band, on the workers."""

from __future__ import annotations

import logging
from dataclasses import replace

from velmora_dedup.engines.dask.exact import _exact_copies
from velmora_dedup.engines.dask.kernels_read import doc_meta, keys_meta, sketch_partition
from velmora_dedup.engines.dask.plan import _Plan, _Sketched
from velmora_dedup.errors import BadInputError
from velmora_dedup.io.problems import flags_of
from velmora_dedup.io.progress import Progress, SourceBytes

log = logging.getLogger("velmora_dedup")


def _show_partitions(plan: _Plan, counts: list) -> None:
    """The read's progress as its partitions finish: partitions done of all, and
    the input bytes of those done of the whole inputs'."""
    from distributed import as_completed, futures_of

    sizes = [SourceBytes([s.path for s in part]) for part in plan.parts]
    known = all(size.total is not None for size in sizes)
    total = sum(size.total or 0 for size in sizes) if known else None
    futures = {futures_of(c)[0]: p for p, c in enumerate(counts) if futures_of(c)}
    with Progress(
        plan.options.output.progress,
        "read + sketch",
        total=plan.n_parts,
        unit="partition",
        total_bytes=total,
        files=len(plan.sources),
    ) as shown:
        done = plan.n_parts - len(futures)  # (none but an empty run's one)
        nbytes = 0
        shown.update(done)
        # a failed task is met here too; the compute after says what failed
        for future in as_completed(list(futures)):
            nbytes += sizes[futures[future]].total or 0
            shown.update(1, nbytes if known else None)


def _read_and_sketch(plan: _Plan) -> _Sketched:
    """Stage 1: read, sketch and band keys, one task per partition."""
    import dask
    import dask.dataframe as dd

    options = plan.options
    # Workers sketch with one thread each unless told otherwise: the cluster's
    # parallelism is its workers.
    dedup = replace(options.dedup, threads=options.dedup.threads or 1)
    copies = _exact_copies(plan, dedup) if dedup.exact else [None] * plan.n_parts
    tasks = [
        dask.delayed(sketch_partition, nout=4, pure=True)(
            p,
            srcs,
            options.read,
            dedup,
            plan.choice.bands,
            plan.width,
            options.strict,
            plan.choice.slots,
            copies[p],
        )
        for p, srcs in enumerate(plan.parts)
    ]
    # Persisted on the workers: documents, keys and too-short masks stay
    # there; the client fetches only the counts.
    flat = plan.client.persist([item for task in tasks for item in task])
    first = [flat[4 * p : 4 * p + 4] for p in range(plan.n_parts)]
    _show_partitions(plan, [f[2] for f in first])
    counts = dask.compute(*(f[2] for f in first))
    once: set[tuple[str, str]] = set()
    for c in counts:  # in input order
        if c["refused"] is not None:
            raise BadInputError(c["refused"])
        problems = dict(c["problems"])
        # a problem of the run (each partition's reader warns it once) counts once
        seen = [(kind, message) for kind, message in c["once"] if (kind, message) in once]
        once.update(map(tuple, c["once"]))
        for kind, _ in seen:
            problems[kind] -= 1
        for kind, source, message in c["warnings"]:
            if any(message.endswith(f": {said}") for _, said in seen):
                continue
            if kind is None:
                log.warning("%s", message)
            else:
                plan.problems.show(kind, source, message)
        for kind, k in problems.items():
            plan.problems.counts[kind] += k
        plan.problems.add_reading(c["reading"])
    plan.problems.finish()
    documents = sum(c["documents"] for c in counts)
    plan.problems.check_read(documents, len(plan.sources), flags_of(options.read))
    docs = dd.from_delayed(
        [f[0] for f in first],
        meta=doc_meta(plan.width),
        divisions=plan.divisions,
        verify_meta=False,
    )
    keys = dd.from_delayed(
        [f[1] for f in first],
        meta=keys_meta(plan.choice.bands),
        divisions=plan.divisions,
        verify_meta=False,
    )
    return _Sketched(counts, [f[3] for f in first], docs, keys, flat)

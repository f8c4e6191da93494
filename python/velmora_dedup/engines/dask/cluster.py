"""The Dask cluster a run uses: the scheduler's address checked, a client of it or of a
local cluster made for the run, and Dask's own log held back while it runs."""

from __future__ import annotations

import logging
from collections.abc import Iterator
from contextlib import contextmanager

from velmora_dedup.errors import RunError

__all__ = ["check_scheduler_address", "client_for"]

CONNECT_TIMEOUT = 10.0  # seconds: Dask's default of 30 s is long for a command that cannot start


def check_scheduler_address(address: str) -> None:
    """Raise ValueError unless ``address`` is a scheduler address (``[scheme://]host:port``)."""
    from distributed.comm import registry
    from distributed.comm.addressing import parse_address, parse_host_port

    scheme, location = parse_address(address)
    # inproc is kept: it reaches a scheduler in this process (a Python caller's
    # in-process cluster); from a shell it names nothing and times out.
    if scheme not in registry.backends:
        raise ValueError(f"unknown protocol {scheme!r}")
    if scheme == "inproc":
        return
    host, port = parse_host_port(location)
    if not host:
        raise ValueError("no host name")
    if not 0 < int(port) < 65536:
        raise ValueError(f"port {port} is out of range")


def _connect_timeout() -> float:
    """Seconds to wait for a scheduler: Dask's setting, but not more than ``CONNECT_TIMEOUT``."""
    import dask
    from dask.utils import parse_timedelta

    configured = parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), "s")
    return min(CONNECT_TIMEOUT, configured)


@contextmanager
def client_for(scheduler: str | None = None, workers: int = 2) -> Iterator[object]:
    """A client of the scheduler at ``scheduler``, or of a new local cluster of ``workers``.

    Failing to reach the scheduler or to start the cluster is a :class:`RunError`.
    """
    from distributed import Client, LocalCluster

    if scheduler is not None:
        try:
            check_scheduler_address(scheduler)
            client = Client(scheduler, timeout=_connect_timeout())
        except (OSError, TimeoutError, ValueError) as error:
            raise RunError(f"cannot use the Dask scheduler at {scheduler}: {error}") from error
        with client:
            yield client
        return
    if workers < 1:
        raise ValueError("workers must be at least 1")
    try:
        cluster = LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            silence_logs=logging.CRITICAL,  # in the workers: failures reach the client
        )
    except (OSError, TimeoutError, RuntimeError) as error:
        raise RunError(
            f"cannot start a local Dask cluster of {workers} workers: {error}"
        ) from error
    with cluster, Client(cluster) as client:
        yield client


@contextmanager
def _distributed_logs_held() -> Iterator[None]:
    """Dask's own log in this process shows only critical records during the body.

    Its errors about a lost scheduler or workers that fail to start come with
    tracebacks, and a cluster of many workers repeats them by the hundred;
    the run reports each such failure as one :class:`RunError` instead.
    """
    names = ["distributed", "tornado", "bokeh"]
    names += [
        n
        for n in logging.root.manager.loggerDict
        if n.startswith(("distributed.", "tornado.", "bokeh."))
    ]
    loggers = [logging.getLogger(n) for n in names]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels, strict=True):
            logger.setLevel(level)

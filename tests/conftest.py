import threading
import time

import pytest

import sketch_model


@pytest.fixture(scope="session")
def model_cache():
    """Round seeds are slow to draw in Python; share models across tests."""
    cache = {}

    def get(size=128, seed=42):
        key = (size, seed)
        if key not in cache:
            cache[key] = sketch_model.Sketcher(size, seed)
        return cache[key]

    return get


def _run_concurrently(*workers, timeout=300):
    """Run each callable in a thread of its own, all released at once.

    Every thread is joined within `timeout` seconds in total; a thread still
    running then fails the test (a hang reported instead of a stuck run), and
    the first exception raised in a worker is raised again here, with the
    others noted on it.
    """
    errors = []
    start = threading.Barrier(len(workers))

    def run(worker):
        try:
            start.wait()
            worker()
        except BaseException as exc:  # re-raised by the calling thread
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stuck = sum(t.is_alive() for t in threads)
    assert stuck == 0, f"{stuck} of {len(threads)} workers still running after {timeout} s"
    if errors:
        for other in errors[1:]:
            errors[0].add_note(f"another worker raised {other!r}")
        raise errors[0]


@pytest.fixture
def run_concurrently():
    """The helper above, for tests that drive one object from several threads."""
    return _run_concurrently

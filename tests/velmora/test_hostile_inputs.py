"""Every case of hostile_cases.py ends in its stated exception or returns,
never in a crash or a hang. The cases run in a child process, one after the
other; when one kills the child, it is recorded as crashed and a new child
takes the cases after it."""

import json
import os
import selectors
import subprocess
import sys

import pytest

import hostile_cases

CASES_FILE = os.path.join(os.path.dirname(__file__), "..", "hostile_cases.py")
# Generous: the sanitizer build runs these several times slower.
CASE_TIMEOUT = 60


def run_isolated(names):
    """Outcome of each case: its end record, or {"crashed": ...} / {"hung": ...}."""
    outcomes = {}
    pending = list(names)
    while pending:
        proc = subprocess.Popen(
            [sys.executable, CASES_FILE, *pending],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        current = None
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            while True:
                if not sel.select(timeout=CASE_TIMEOUT):
                    proc.kill()
                    outcomes[current or pending[0]] = {"hung": CASE_TIMEOUT}
                    break
                line = proc.stdout.readline()
                if not line:
                    break
                record = json.loads(line)
                if "start" in record:
                    current = record["start"]
                else:
                    outcomes[record.pop("end")] = record
                    current = None
        _, err = proc.communicate()
        if current is not None and current not in outcomes:
            outcomes[current] = {"crashed": proc.returncode, "stderr": err[-3000:]}
        elif proc.returncode != 0 and not any(n in outcomes for n in pending):
            raise RuntimeError(f"case runner failed: {err[-3000:]}")
        pending = [n for n in pending if n not in outcomes]
    return outcomes


@pytest.fixture(scope="module")
def outcomes():
    return run_isolated(list(hostile_cases.CASES))


@pytest.mark.parametrize("name", list(hostile_cases.CASES))
def test_hostile_input(name, outcomes):
    _, expect = hostile_cases.CASES[name]
    got = outcomes[name]
    assert "crashed" not in got and "hung" not in got, got
    want = None if expect is None else expect.__name__
    assert got["raised"] == want, got


def test_runner_reports_a_crash_and_goes_on(tmp_path, monkeypatch):
    # The runner itself: a case that kills its process is recorded as
    # crashed, and the cases after it still run.
    script = tmp_path / "cases.py"
    script.write_text(
        "import json, os, sys\n"
        "for n in sys.argv[1:]:\n"
        "    print(json.dumps({'start': n}), flush=True)\n"
        "    if n == 'boom': os.abort()\n"
        "    print(json.dumps({'end': n, 'raised': None}), flush=True)\n"
    )
    monkeypatch.setattr(sys.modules[__name__], "CASES_FILE", str(script))
    got = run_isolated(["a", "boom", "b"])
    assert got["a"] == got["b"] == {"raised": None}
    assert got["boom"]["crashed"] != 0

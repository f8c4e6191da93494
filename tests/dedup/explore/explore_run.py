"""A small finished run for the review application's tests, and the application itself
started on it as the command a reviewer types, on a free port of 127.0.0.1."""

from __future__ import annotations

import json
import random
import signal
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

from velmora_dedup import cli

WORDS = 150
# words replaced in each member of a family: 0 is an exact copy; the rest spread the
# removed members' similarities over the range above the threshold and below it
EDITS = [0, 0, 1, 2, 3, 5, 7, 9, 12, 16]
FAMILY_SIZES = [9, 7, 5, 4, 3, 3, 2, 2, 2, 1, 1]
HOSTILE_ID = '<b>x</b>&"y'
THRESHOLD = 0.7


def corpus() -> list[tuple[str, str]]:
    """``(id, text)`` of every document, in input order."""
    rng = random.Random(20270104)
    docs = []
    for f, size in enumerate(FAMILY_SIZES):
        base = [f"w{rng.randrange(10**6)}" for _ in range(WORDS)]
        if f == 1:
            base[5:8] = ["<script>alert(1)</script>", "&amp;", "Ünïcode"]
        for m in range(size):
            words = list(base)
            for pos in rng.sample(range(WORDS), EDITS[m]):
                words[pos] = f"edit{rng.randrange(10**6)}"
            doc_id = HOSTILE_ID if (f, m) == (1, 3) else f"f{f}m{m}"
            docs.append((doc_id, " ".join(words)))
    rng.shuffle(docs)
    return docs


def write_inputs(root: Path, docs: list[tuple[str, str]]) -> list[str]:
    """Half the documents in a JSON Lines file, half in a Parquet file."""
    half = len(docs) // 2
    jsonl = root / "part1.jsonl"
    with open(jsonl, "w", encoding="utf-8") as f:
        for doc_id, text in docs[:half]:
            f.write(json.dumps({"id": doc_id, "text": text}) + "\n")
    parquet = root / "part2.parquet"
    rest = docs[half:]
    pq.write_table(pa.table({"id": [d for d, _ in rest], "text": [t for _, t in rest]}), parquet)
    return [str(jsonl), str(parquet)]


def make_run(inputs: list[str], out: Path, *extra: str) -> Path:
    code = cli.main(
        [
            *inputs,
            "--id-field",
            "id",
            "--id-column",
            "id",
            "--threshold",
            str(THRESHOLD),
            "--seed",
            "0",
            "--output-dir",
            str(out),
            "--quiet",
            *extra,
        ]
    )
    assert code == 0
    return out


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "velmora_dedup", *args]


class App:
    """``velmora-dedup explore RUN --port 0`` as a real process: its address from the
    first line it prints; stopped with SIGTERM, which must end it with exit 0."""

    def __init__(self, run_dir: Path):
        self.proc = subprocess.Popen(
            command("explore", str(run_dir), "--port", "0"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            self.proc.kill()
            raise AssertionError(f"no address: {self.url!r} {self.proc.stderr.read()}")
        self.origin = self.url.rstrip("/")

    def stop(self) -> int:
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(30)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()

    def request(self, path: str, body: bytes | None = None, headers: dict | None = None):
        """``(status, headers, body bytes)`` of a request; errors are answers too."""
        req = urllib.request.Request(self.url + path.lstrip("/"), data=body, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def json(self, path: str, body: object = None, **headers):
        data = None if body is None else json.dumps(body).encode()
        if data is not None:
            headers.setdefault("Content-Type", "application/json")
        status, _, raw = self.request(path, data, headers)
        return status, json.loads(raw)

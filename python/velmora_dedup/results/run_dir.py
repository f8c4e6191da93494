"""A finished run's directory as the commands over it read it (``retune``, ``report``).

The directory may be local or at a URL (read through fsspec, as the run's
outputs were written). Its ``summary.json`` is checked field by field before
anything is taken from it: a hand-edited summary (a key missing, a count that
is text or negative, a threshold of 1.5 or NaN) is refused in one line naming
the field, never taken for the run's answer nor left to fail later with a
traceback. Fields a command does not know (a newer run's) are left alone.
A directory holding another pass's run (``lines``, ``decontaminate``: its
summary's ``pass``) is refused as that, before any field it lacks is named.
"""

from __future__ import annotations

import json
import math
import os
import re
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager

import pyarrow as pa
import pyarrow.parquet as pq

from velmora_dedup.config.dedup import CLUSTER_MODES, KEEP_RULES
from velmora_dedup.config.read import ReadOptions
from velmora_dedup.errors import DedupError
from velmora_dedup.io.fingerprints import HASH, RECORD
from velmora_dedup.io.remote import filesystem, is_url, local_path
from velmora_dedup.io.tables import OUTPUT_NAMES, REPORT, SUMMARY
from velmora_dedup.io.writers import DEDUP, PASS_KEY, RunPass, pass_of, same_kind

__all__ = ["RunDir", "check_summary", "clobbers", "overwrites_output"]


class RunDir:
    """The files of a run directory, local or at a URL; ``error`` is the refusal raised."""

    def __init__(self, path: str, error: type[DedupError] = DedupError):
        self.shown = path
        self.path = local_path(path)
        self.error = error
        self._fs = None
        if is_url(self.path):
            self._fs, root = filesystem(self.path)
            self._root = root.rstrip("/")
            self._fs.invalidate_cache()  # a listing cached by an earlier command may be stale

    @property
    def remote(self) -> bool:
        return self._fs is not None

    def join(self, name: str) -> str:
        """The path of ``name`` inside, as messages give it."""
        if self.remote:
            return self.path.rstrip("/") + "/" + name
        return os.path.join(self.path, name)

    def _inner(self, name: str) -> str:
        return f"{self._root}/{name}"

    def is_dir(self) -> bool:
        if not self.remote:
            return os.path.isdir(self.path)
        return self._fs.isdir(self._root)

    def is_file(self, name: str) -> bool:
        if not self.remote:
            return os.path.isfile(self.join(name))
        return self._fs.isfile(self._inner(name))

    def has_parts(self, name: str) -> bool:
        """Whether ``name`` is a directory (of parts) rather than one file."""
        if not self.remote:
            return os.path.isdir(self.join(name))
        return self._fs.isdir(self._inner(name))

    def read_text(self, name: str) -> str:
        if not self.remote:
            with open(self.join(name), encoding="utf-8") as f:
                return f.read()
        return self._fs.cat_file(self._inner(name)).decode("utf-8")

    def write_bytes(self, name: str, data: bytes) -> str:
        """Write ``data`` to ``name``, whole or not at all; returns its path."""
        if not self.remote:
            path = self.join(name)
            temporary = path + ".tmp"
            with open(temporary, "wb") as f:
                f.write(data)
            os.replace(temporary, path)
            return path
        # one object put: a store shows it whole or not at all
        self._fs.pipe_file(self._inner(name), data)
        return self.join(name)

    @contextmanager
    def parquet(self, name: str) -> Iterator[pq.ParquetFile]:
        """``name`` opened as one Parquet file (a missing one raises FileNotFoundError)."""
        if not self.remote:
            # ParquetFile reads one file without importing the dataset layer (half a second)
            with pq.ParquetFile(self.join(name)) as f:
                yield f
            return
        with self._fs.open(self._inner(name), "rb") as raw, pq.ParquetFile(raw) as f:
            yield f

    def read_table(self, name: str, columns: list[str] | None = None) -> pa.Table:
        """``name`` read whole (``columns`` only, when given); refused in one line when
        it is missing, a directory or no Parquet file."""
        path = self.join(name)
        if not self.is_file(name):
            what = "a directory of parts" if self.has_parts(name) else "missing"
            raise self.error(f"{path} is {what}")
        try:
            with self.parquet(name) as f:
                return f.read(columns=columns)
        except (OSError, pa.ArrowException) as error:
            raise self.error(f"{path} is damaged: {error}") from None

    def summary(self, required: Iterable[str] = (), of: RunPass = DEDUP) -> dict:
        """``summary.json``, checked by :func:`check_summary` (``required`` must be there);
        a run of a pass of another kind than ``of`` is refused, saying what it is."""
        path = self.join(SUMMARY)
        if not self.is_dir():
            raise self.error(f"{self.shown} is not a directory holding a finished run's {SUMMARY}")
        if not self.is_file(SUMMARY):
            raise self.error(
                f"{self.shown} holds no finished run: {SUMMARY} is missing "
                "(a run writes it last; was the run interrupted?)"
            )
        try:
            summary = json.loads(self.read_text(SUMMARY))
            if not isinstance(summary, dict):
                raise ValueError("not a JSON object")
        except (OSError, ValueError) as error:
            raise self.error(f"{path} is damaged: {error}") from None
        _check_field(summary, path, PASS_KEY, self.error)
        written_by = pass_of(summary)
        if not same_kind(written_by, of.name):
            what = "deduplication" if of.kind == DEDUP.kind else of.kind
            raise self.error(f"{self.shown} is a {written_by} run, not a {what} run")
        check_summary(summary, path, required, self.error)
        return summary


# ---- the summary's fields ------------------------------------------------------------

# Each check returns what a value should be when it is not that, else None.
Check = Callable[[object], str | None]


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _number(value: object) -> bool:
    return isinstance(value, int | float) and not isinstance(value, bool) and math.isfinite(value)


def _count(least: int = 0) -> Check:
    def check(value):
        if not _is_int(value) or value < least:
            return f"a whole number from {least} up"
        return None

    return check


def _integer(value):
    return None if _is_int(value) else "a whole number"


def _between(low: float, high: float, open_low: bool, open_high: bool) -> Check:
    lo, hi = "(" if open_low else "[", ")" if open_high else "]"

    def check(value):
        if not _number(value):
            return f"a number in {lo}{low:g}, {high:g}{hi}"
        v = float(value)
        if v < low or v > high or (open_low and v == low) or (open_high and v == high):
            return f"a number in {lo}{low:g}, {high:g}{hi}"
        return None

    return check


def _positive_number(value):
    return None if _number(value) and value >= 0 else "a number from 0 up"


def _string(value):
    return None if isinstance(value, str) else "a string"


def _optional_string(value):
    return None if value is None or isinstance(value, str) else "a string or null"


def _one_of(*values: str) -> Check:
    def check(value):
        return None if value in values else f"one of {', '.join(values)}"

    return check


def _strings(value):
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return None
    return "a list of strings"


def _object(value):
    return None if isinstance(value, dict) else "a JSON object"


def _counts_by_name(value):
    if isinstance(value, dict) and all(_count()(v) is None for v in value.values()):
        return None
    return "an object of whole numbers from 0 up"


def _banding(value):
    if not isinstance(value, dict):
        return "a JSON object"
    for key in ("bands", "rows", "slots"):
        if _count(1)(value.get(key)) is not None:
            return f"a JSON object whose {key} is a whole number from 1 up"
    return None


def _read_options(value):
    if not isinstance(value, dict):
        return "a JSON object"
    try:
        ReadOptions(**value)
    except (TypeError, ValueError) as error:
        return f"the read options of a run ({error})"
    return None


_HEX = re.compile(r"^[0-9a-f]+$")


def _run_id(value):
    return None if isinstance(value, str) and _HEX.match(value) else "a hex string"


def _input_record(value):
    if not isinstance(value, list):
        return "a list of the input files"
    for i, entry in enumerate(value):
        if not isinstance(entry, dict) or not isinstance(entry.get("path"), str):
            return f"a list of the input files (entry {i} has no path)"
        if "size" in entry and _count()(entry["size"]) is not None:
            return f"a list of the input files (entry {i}: size is no count)"
        if "mtime_ns" in entry and not _is_int(entry["mtime_ns"]):
            return f"a list of the input files (entry {i}: mtime_ns is no whole number)"
        digest = entry.get(HASH)
        if digest is not None and not (isinstance(digest, str) and _HEX.match(digest)):
            return f"a list of the input files (entry {i}: {HASH} is no hex digest)"
        if "version" in entry and not isinstance(entry["version"], str):
            return f"a list of the input files (entry {i}: version is no string)"
    return None


def _modes(name: str) -> Check:
    return _one_of(*(CLUSTER_MODES if name == "cluster" else KEEP_RULES))


SUMMARY_FIELDS: dict[str, Check] = {
    PASS_KEY: _string,  # absent from older runs: see pass_of
    "run_id": _run_id,
    "engine": _string,
    "inputs": _strings,
    "read": _read_options,
    "command": _strings,
    **{
        key: _count()
        for key in (
            "documents",
            "text_bytes",
            "too_short",
            "exact_duplicates",
            "bad_input",
            "candidates",
            "confirmed_pairs",
            "clusters",
            "documents_removed",
            "matched_saved",
            "saved_documents",
            "candidates_kept",
            "records_passed_through",
            "records_dropped_bad",
        )
    },
    "bad_input_by_kind": _counts_by_name,
    "bands": _count(1),
    "rows": _count(1),
    "banding": _banding,
    "threshold": _between(0.0, 1.0, True, True),
    "candidates_floor": _between(0.0, 1.0, False, False),
    "num_perm": _count(1),
    "seed": _integer,
    "shingle": _string,
    "ngram": _count(1),
    "min_words": _count(),
    "confirm": _string,
    "cluster_mode": _modes("cluster"),
    "keep_rule": _modes("keep"),
    "keep_field": _optional_string,
    "stages": _object,
    "peak_rss_mb": _positive_number,
    RECORD: _input_record,
}


def _shown_value(value: object) -> str:
    text = json.dumps(value, allow_nan=True, default=str)
    return text if len(text) <= 40 else text[:37] + "..."


def _check_field(summary: dict, path: str, key: str, error: type[DedupError]) -> None:
    if key not in summary:
        return
    wanted = SUMMARY_FIELDS[key](summary[key])
    if wanted is not None:
        raise error(f"{path} is damaged: {key} is {_shown_value(summary[key])}, not {wanted}")


def check_summary(
    summary: dict, path: str, required: Iterable[str] = (), error: type[DedupError] = DedupError
) -> None:
    """Refuse (``error``, one line naming the field) a summary lacking a ``required``
    field, or holding a known field of the wrong type or out of range."""
    missing = [key for key in required if key not in summary]
    if missing:
        raise error(f"{path} is damaged: it lacks {', '.join(missing)}")
    for key in SUMMARY_FIELDS:
        _check_field(summary, path, key, error)
    # what only holds between fields (the documents are counted against the tables)
    if "candidates_floor" in summary and "threshold" in summary:
        if summary["candidates_floor"] > summary["threshold"]:
            raise error(
                f"{path} is damaged: candidates_floor ({summary['candidates_floor']:g}) is "
                f"above threshold ({summary['threshold']:g})"
            )
    if all(k in summary for k in ("bands", "rows", "num_perm")):
        if summary["bands"] * summary["rows"] > summary["num_perm"]:
            raise error(
                f"{path} is damaged: bands x rows ({summary['bands']} x {summary['rows']}) "
                f"is more than num_perm ({summary['num_perm']})"
            )


# ---- where a command may write ---------------------------------------------------------


def _resolved(path: str) -> tuple[bool, str]:
    path = local_path(path)
    if is_url(path):
        # as its file system names it (memory://x and memory:///x are one place)
        try:
            fs, inner = filesystem(path)
        except DedupError:
            return True, path.rstrip("/")
        return True, fs.unstrip_protocol(inner.rstrip("/"))
    return False, os.path.realpath(path)


def _placed(target: str, run_dir: str) -> tuple[bool, str | None, str | None]:
    """Where ``target`` stands against ``run_dir``, both resolved: ``(same, first, back)``,
    ``first`` the name of ``target``'s top entry inside ``run_dir`` (None when it is not
    inside) and ``back`` that of ``run_dir``'s inside ``target``."""
    (t_url, t), (r_url, r) = _resolved(target), _resolved(run_dir)
    if t_url != r_url:
        return False, None, None
    sep = "/" if t_url else os.sep

    def first_inside(inner: str, outer: str) -> str | None:
        outer = outer.rstrip(sep) + sep
        return inner[len(outer) :].split(sep, 1)[0] if inner.startswith(outer) else None

    return t == r, first_inside(t, r), first_inside(r, t)


def clobbers(target: str, run_dir: str) -> bool:
    """Whether writing a command's outputs to directory ``target`` would overwrite the
    run in ``run_dir``: the same directory (after symbolic links, ``..`` and trailing
    slashes), or one inside an output the run's next write replaces (its
    ``deduplicated/``), or a directory whose own outputs would replace ``run_dir``."""
    same, first, back = _placed(target, run_dir)
    return same or first in OUTPUT_NAMES or back in OUTPUT_NAMES


def overwrites_output(target: str, run_dir: str) -> bool:
    """Whether writing the file ``target`` would overwrite the run in ``run_dir``: the
    directory itself, or one of its outputs other than its page (``report.html``)."""
    same, first, _ = _placed(target, run_dir)
    return same or (first in OUTPUT_NAMES and first != REPORT)

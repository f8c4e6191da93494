"""``velmora-dedup report RUN_DIR``: one self-contained HTML page about a finished run.

The page is drawn from what a run with ``--output-dir`` wrote (summary.json,
clusters.parquet, candidates.parquet or pairs.parquet) and from the inputs,
read again only for the few sample documents it shows. Plots are matplotlib
SVG embedded as ``data:`` URIs, so the file opens anywhere without a network
and without scripts. Every table on it is bounded (binned histograms, the top
rows, a few samples), so a run of a million documents gives a page of the same
size as one of a hundred.

Numbers the page shows carry ``data-`` attributes (``data-count``,
``data-source``, ``data-bin-lo`` ...) so that they can be read back and checked
against the tables they come from.
"""

from __future__ import annotations

import base64
import difflib
import html
import io
import json
import logging
import os
import re
import shlex
from collections.abc import Iterable
from dataclasses import dataclass, field
from datetime import UTC, datetime

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from velmora_dedup.decide.banding import candidate_probability
from velmora_dedup.errors import DedupError, ReportError
from velmora_dedup.io.base import shown
from velmora_dedup.io.fingerprints import check_record
from velmora_dedup.io.jsonl import open_lines
from velmora_dedup.io.remote import arrow_file, filesystem, is_url, local_path, open_binary
from velmora_dedup.results.run_dir import RunDir, overwrites_output

__all__ = [
    "REPORT_NAME",
    "ReportLimits",
    "RunTables",
    "load_tables",
    "removal_by_source",
    "representative_removed_curve",
    "write_report",
]

log = logging.getLogger("velmora_dedup")

REPORT_NAME = "report.html"
# The summary's counts the page shows, each marked data-count="KEY".
COUNT_KEYS = (
    "documents",
    "too_short",
    "bad_input",
    "candidates",
    "confirmed_pairs",
    "clusters",
    "documents_removed",
    "matched_saved",
)
# Histogram bins of candidate similarity: fixed edges, so pages of two runs compare.
SIMILARITY_BINS = np.linspace(0.0, 1.0, 51)


@dataclass(frozen=True)
class ReportLimits:
    """How much of a run the page shows: every table is bounded by one of these."""

    largest_clusters: int = 10
    members_shown: int = 5  # ids per largest cluster besides the kept one
    sources: int = 20  # rows of the removal-by-source table
    samples: int = 3  # pairs on each side of the threshold
    curve_points: int = 21  # thresholds at which the removed count is computed (each a decision)
    excerpt_chars: int = 2000  # of each document of a sample pair, markers aside
    token_chars: int = 200  # of one word: a longer one is cut, with a marker
    record_bytes: int = 256 * 1024  # read of each sample document's record at most
    context_words: int = 30  # shown before the first difference
    diff_words: int = 20000  # compared at most, so one huge document cannot stall the page


@dataclass
class RunTables:
    """What a run directory holds, as the page needs it."""

    run_dir: str
    summary: dict
    clusters: pa.Table  # clusters.parquet, in input order (row = document number)
    # candidate pairs: a < b document numbers and their similarity
    cand_a: np.ndarray
    cand_b: np.ndarray
    cand_sim: np.ndarray
    from_candidates: bool  # False: the pairs come from pairs.parquet (confirmed only)
    floor: float  # lowest similarity the pairs cover
    notes: list[str] = field(default_factory=list)


# ---- reading the run ---------------------------------------------------------------


def _rows_of(ids: pa.ChunkedArray, wanted: pa.Array) -> np.ndarray:
    """Document number of each of ``wanted`` ids (the first with that id), -1 when absent."""
    # A hash lookup of the few ids asked for, not a dict of a million.
    where = pc.index_in(wanted, value_set=ids.combine_chunks())
    return where.fill_null(-1).to_numpy(zero_copy_only=False).astype(np.int64)


def load_tables(run_dir: str) -> RunTables:
    """The run's summary and tables; a directory without them is refused (the
    directory may be at a URL)."""
    files = RunDir(run_dir, ReportError)
    # every field the page takes from it of its type and range
    summary = files.summary(required=("threshold", "bands", "rows"))
    if not files.is_file("clusters.parquet"):
        raise ReportError(f"{run_dir} holds no clusters.parquet")
    clusters_path = files.join("clusters.parquet")
    clusters = files.read_table("clusters.parquet")
    from velmora_dedup.passes.retune import checked_column

    try:
        for name, kind in (("keep", "bool"), ("too_short", "bool"), ("cluster", "integer")):
            checked_column(clusters, name, clusters_path, kind)
        if not pa.types.is_floating(clusters.schema.field("similarity").type):
            raise DedupError(f"{clusters_path} is damaged: column similarity is not float")
    except KeyError:
        raise ReportError(f"{clusters_path} is damaged: column similarity is missing") from None
    except DedupError as error:
        raise ReportError(str(error)) from None
    notes: list[str] = []
    threshold = float(summary["threshold"])
    if files.is_file("candidates.parquet"):
        from velmora_dedup.passes.retune import candidates_format, check_candidates

        cand_path = files.join("candidates.parquet")
        try:
            with files.parquet("candidates.parquet") as f:
                schema = f.schema_arrow
        except (OSError, pa.ArrowException) as error:
            raise ReportError(f"cannot read {cand_path}: {error}") from None
        wanted = [c for c in ("a", "b", "similarity", "exact") if c in schema.names]
        cand = files.read_table("candidates.parquet", wanted)
        try:
            form = candidates_format(schema, cand_path)
            a, b, sim, _ = check_candidates(
                cand, clusters.num_rows, cand_path, need_exact=form >= 2
            )
        except DedupError as error:
            raise ReportError(str(error)) from None
        del cand
        floor = float(summary.get("candidates_floor", max(threshold - 0.15, 0.0)))
        from_candidates = True
    else:
        if not files.is_file("pairs.parquet"):
            raise ReportError(f"{run_dir} holds neither candidates.parquet nor pairs.parquet")
        pairs = files.read_table("pairs.parquet", ["id_a", "id_b", "similarity"])
        ids = clusters["id"]
        a = _rows_of(ids, pairs["id_a"].combine_chunks())
        b = _rows_of(ids, pairs["id_b"].combine_chunks())
        sim = pairs["similarity"].to_numpy().astype(np.float64)
        known = (a >= 0) & (b >= 0)
        a, b, sim = np.minimum(a, b)[known], np.maximum(a, b)[known], sim[known]
        floor = threshold
        from_candidates = False
        notes.append(
            "This run directory has no candidates.parquet: the similarity histogram and "
            "the removed-documents curve are drawn from pairs.parquet, the confirmed pairs "
            "only, so they start at the run's threshold."
        )
    # Similarity of a pair not compared is NaN (connected mode); it has no place on an axis.
    known = np.isfinite(sim)
    return RunTables(
        run_dir=run_dir,
        summary=summary,
        clusters=clusters,
        cand_a=a[known],
        cand_b=b[known],
        cand_sim=sim[known],
        from_candidates=from_candidates,
        floor=floor,
        notes=notes,
    )


# ---- what the page computes ----------------------------------------------------------


def removal_by_source(clusters: pa.Table) -> list[tuple[str, int, int]]:
    """``(source, documents, removed)`` of every input file, most removed first
    (then most documents, then by name)."""
    encoded = pc.dictionary_encode(clusters["source"]).combine_chunks()
    codes = encoded.indices.to_numpy(zero_copy_only=False)
    names = encoded.dictionary.to_pylist()
    removed_mask = ~clusters["keep"].to_numpy(zero_copy_only=False).astype(bool)
    docs = np.bincount(codes, minlength=len(names))
    removed = np.bincount(codes, weights=removed_mask, minlength=len(names)).astype(np.int64)
    rows = [(str(names[i]), int(docs[i]), int(removed[i])) for i in range(len(names))]
    rows.sort(key=lambda r: (-r[2], -r[1], r[0]))
    return rows


def cluster_sizes(clusters: pa.Table) -> tuple[np.ndarray, np.ndarray]:
    """``(cluster numbers, sizes)`` of every cluster, too-short documents left out
    (each is its own cluster of one, never compared)."""
    short = clusters["too_short"].to_numpy(zero_copy_only=False).astype(bool)
    number = clusters["cluster"].to_numpy(zero_copy_only=False).astype(np.int64)[~short]
    return np.unique(number, return_counts=True)


_UNKNOWN, _KEPT, _REMOVED = 0, 1, 2
# Below this many open pairs a round of the array form costs more than visiting them.
_SEQUENTIAL_PAIRS = 20000


def _removed_at(n: int, a: np.ndarray, b: np.ndarray) -> int:
    """Documents removed when ``(a, b)`` (a < b) are the pairs at or above a threshold."""
    state = np.full(n, _UNKNOWN, dtype=np.int8)
    # earlier partners of each document not yet known to be removed
    pending = np.bincount(b, minlength=n)
    state[pending == 0] = _KEPT
    # Round by round: a document is removed as soon as one earlier partner is kept,
    # and kept once all of them are removed. A round decides a whole depth of the
    # pair graph at once; pairs that cannot change anything more are dropped, so
    # the rounds shrink.
    while len(b) > _SEQUENTIAL_PAIRS:
        sa = state[a]
        state[b[sa == _KEPT]] = _REMOVED
        gone = sa == _REMOVED
        np.subtract.at(pending, b[gone], 1)
        touched = b[gone]
        state[touched[(pending[touched] == 0) & (state[touched] == _UNKNOWN)]] = _KEPT
        open_pairs = (state[b] == _UNKNOWN) & ~gone
        if open_pairs.sum() == len(b):
            break  # no progress: only the visit in order decides the rest
        a, b = a[open_pairs], b[open_pairs]
    # The rest in input order. When the pairs of document y are visited, every
    # earlier open document is decided (its own open pairs came before).
    order = np.argsort(b, kind="stable")
    marks = state.tolist()
    previous = -1
    for x, y in zip(a[order].tolist(), b[order].tolist(), strict=True):
        if y != previous:
            if previous >= 0 and marks[previous] == _UNKNOWN:
                marks[previous] = _KEPT
            previous = y
        if marks[y] == _UNKNOWN and marks[x] == _KEPT:
            marks[y] = _REMOVED
    return marks.count(_REMOVED)


def representative_removed_curve(
    n_documents: int, a: np.ndarray, b: np.ndarray, sim: np.ndarray, thresholds: np.ndarray
) -> np.ndarray:
    """Documents removed at each threshold by the representative rule in input order:
    documents are visited in order, and one is removed when a kept earlier document
    has a pair with it of similarity at least the threshold."""
    return np.array(
        [_removed_at(n_documents, a[sim >= t], b[sim >= t]) for t in thresholds],
        dtype=np.int64,
    )


def removed_curve_of(tables: RunTables, thresholds: np.ndarray) -> tuple[np.ndarray, str]:
    """Documents removed at each of ``thresholds``, and how they were computed."""
    if tables.from_candidates:
        from velmora_dedup.passes.retune import load_run, removed_curve

        try:
            run = load_run(tables.run_dir)
            # the run's own cluster and keep rules, as velmora-dedup retune decides
            return np.asarray(removed_curve(run, thresholds), dtype=np.int64), "the run's rules"
        except DedupError as error:
            tables.notes.append(f"The saved candidates could not be decided again ({error}).")
    n = tables.clusters.num_rows
    curve = representative_removed_curve(
        n, tables.cand_a, tables.cand_b, tables.cand_sim, thresholds
    )
    return curve, "by representative, in input order"


# ---- reading documents back -----------------------------------------------------


@dataclass(frozen=True)
class TextOptions:
    """Where a run found each document's text: the options of its command."""

    text_field: str = "text"
    column: str = "text"


def text_options(summary: dict) -> TextOptions:
    """The text field and column the run read: its read options as the summary
    records them, else from the command that reproduces it, else the defaults."""
    read = summary.get("read")
    if isinstance(read, dict):
        field_, column = read.get("text_field"), read.get("column")
        if isinstance(field_, str) and isinstance(column, str):
            return TextOptions(text_field=field_, column=column)
    command = summary.get("command")
    if not isinstance(command, list) or not all(isinstance(c, str) for c in command):
        return TextOptions()
    args = list(command)
    if args and os.path.basename(args[0]).startswith("velmora-dedup"):
        args = args[1:]
    from velmora_dedup.cli import build_parser

    try:
        known, _ = build_parser().parse_known_args(args)
    except SystemExit:
        return TextOptions()
    return TextOptions(text_field=known.text_field, column=known.column)


READ_BLOCK = 1 << 20  # bytes read at once while looking for a record


def _record_prefixes(f, lines: set[int], limit: int) -> dict[int, tuple[bytes, bool]]:
    """``{line: (first bytes, whole)}`` of the wanted ``lines`` (numbered from 1) of a
    binary file: at most ``limit`` bytes of each, and ``whole`` when that is all of it.

    The file is read a block at a time and every line before the wanted ones is
    only counted, so a line of any length costs one block of memory.
    """
    out: dict[int, tuple[bytes, bool]] = {}
    last = max(lines)
    number = 1
    held = bytearray() if number in lines else None
    cut = False
    while number <= last:
        block = f.read(READ_BLOCK)
        if not block:
            break
        at = 0
        while number <= last:
            end = block.find(b"\n", at)
            stop = len(block) if end < 0 else end
            if held is not None:
                room = limit - len(held)
                cut = cut or stop - at > room
                held += block[at : min(stop, at + room)]
            if end < 0:
                break
            if held is not None:
                out[number] = (bytes(held), not cut)
            number += 1
            held, cut = (bytearray() if number in lines else None), False
            at = end + 1
    if held is not None and number <= last and (held or cut):
        out[number] = (bytes(held), not cut)  # the last line, without a newline
    return out


_FIELD = re.compile(rb'"((?:[^"\\]|\\.)*)"\s*:\s*"')


def _cut_text(raw: bytes, text_field: str) -> str | None:
    """The start of the string ``text_field`` of a JSON record cut short: what of the
    value is there, escapes decoded, bytes that do not decode replaced."""
    for m in _FIELD.finditer(raw):
        try:
            name = json.loads(b'"' + m.group(1) + b'"')
        except ValueError:
            continue
        if name != text_field:
            continue
        body = raw[m.end() :].decode("utf-8", "replace")
        end = re.search(r'(?<!\\)(?:\\\\)*"', body)
        if end is not None:
            body = body[: end.end() - 1]
        # an escape cut in the middle is dropped
        body = re.sub(r"\\(u[0-9a-fA-F]{0,3})?$", "", body)
        try:
            text = json.JSONDecoder(strict=False).decode('"' + body + '"')
        except ValueError:
            return body
        # a surrogate pair cut in two leaves half of it
        return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    return None


def _record_text(raw: bytes, whole: bool, text_field: str) -> str | None:
    if whole:
        record = json.loads(raw.decode("utf-8"))
        value = record.get(text_field) if isinstance(record, dict) else None
        return value if isinstance(value, str) else None
    return _cut_text(raw, text_field)


def _jsonl_texts(
    path: str, lines: set[int], text_field: str, limit: int = 256 * 1024
) -> dict[int, str]:
    out: dict[int, str] = {}
    with open_lines(path) as f:
        found = _record_prefixes(f, lines, limit)
    for number, (raw, whole) in found.items():
        value = _record_text(raw, whole, text_field)
        if value is not None:
            out[number] = value
    return out


def _parquet_texts(
    path: str, rows: set[int], column: str, limit: int = 256 * 1024
) -> dict[int, str]:
    out: dict[int, str] = {}
    if is_url(path):
        fs, inner = arrow_file(path)
        f = pq.ParquetFile(fs.open_input_file(inner))
    else:
        f = pq.ParquetFile(path)
    start = 0
    for group in range(f.metadata.num_row_groups):
        n = f.metadata.row_group(group).num_rows
        inside = [r for r in rows if start <= r < start + n]
        if inside:
            values = f.read_row_group(group, columns=[column])[column]
            for r in inside:
                value = values[r - start].as_py()
                if isinstance(value, bytes):
                    value = value[:limit].decode("utf-8", "replace")
                if isinstance(value, str):
                    out[r] = value[:limit]
            del values
        start += n
    return out


def _text_file(path: str, limit: int = 256 * 1024) -> str:
    with open_binary(path) if is_url(path) else open(path, "rb") as f:
        return f.read(limit).decode("utf-8", "replace")


def read_documents(
    tables: RunTables, docs: Iterable[int], opts: TextOptions, limit: int = 256 * 1024
) -> dict[int, str]:
    """The first ``limit`` bytes' text of documents ``docs`` (numbers) read again from
    their inputs, by file; a document whose file cannot be read (moved, changed,
    another directory) is left out."""
    docs = sorted(set(docs))
    if not docs:
        return {}
    rows = tables.clusters.select(["source", "line", "row"]).take(pa.array(docs)).to_pylist()
    by_file: dict[tuple[str, str], dict[int, int]] = {}
    for doc, r in zip(docs, rows, strict=True):
        if r["line"] is not None:
            by_file.setdefault((r["source"], "jsonl"), {})[r["line"]] = doc
        elif r["row"] is not None:
            by_file.setdefault((r["source"], "parquet"), {})[r["row"]] = doc
        else:
            by_file.setdefault((r["source"], "text"), {})[0] = doc
    out: dict[int, str] = {}
    for (path, kind), wanted in by_file.items():
        try:
            if kind == "jsonl":
                texts = _jsonl_texts(path, set(wanted), opts.text_field, limit)
            elif kind == "parquet":
                texts = _parquet_texts(path, set(wanted), opts.column, limit)
            else:
                texts = {0: _text_file(path, limit)}
        except (OSError, ValueError, EOFError, pa.ArrowException) as error:
            log.info("report: %s not read again: %s", path, error)
            continue
        for position, doc in wanted.items():
            if position in texts:
                out[doc] = texts[position]
    return out


def unchanged_inputs(tables: RunTables, docs: list[int]) -> list[int]:
    """The documents of ``docs`` whose input files are what the run read (by its record
    of sizes and hashes), so that no other text is shown as the run's; each changed
    file is named in a note on the page."""
    if not docs:
        return docs
    sources = tables.clusters["source"].take(pa.array(docs, pa.int64())).to_pylist()
    changes = check_record(tables.summary, set(sources))
    if changes is None:
        tables.notes.append(
            "This run's summary records no sizes or hashes of its inputs (a run of an earlier "
            "version): the sample texts are read from the inputs as they are now, which "
            "cannot be checked against what the run read."
        )
        return docs
    changed = set()
    for change in changes:
        changed.add(shown(change.path))
        tables.notes.append(
            f"{change}: its sample texts are not shown (they would not be the run's)."
        )
    return [d for d, source in zip(docs, sources, strict=True) if source not in changed]


# ---- word differences -----------------------------------------------------------

_TOKENS = re.compile(r"\S+|\s+")


def _tokens(text: str, limit: int, token_chars: int = 200) -> list[str]:
    """Words and the whitespace between them, at most ``limit`` words, each cut to
    ``token_chars`` characters (with a marker)."""
    out: list[str] = []
    words = 0
    for m in _TOKENS.finditer(text):
        token = m.group()
        if not token.isspace():
            words += 1
            if words > limit:
                out.append(" …")
                break
        if len(token) > token_chars:
            token = token[:token_chars] + ("…" if not token.isspace() else "")
        out.append(token)
    return out


def _render(tokens: list[str], marks: list[bool], tag: str, start: int, budget: int) -> str:
    """Tokens from ``start`` on, escaped, marked ones in ``tag``, at most ``budget``
    characters of them; a token that does not fit is cut, and a marker says so."""
    parts = ["… " if start > 0 else ""]
    used = 0
    i = start
    cut = False
    while i < len(tokens) and not cut:
        j = i
        run = []
        # a run of tokens of the same mark is one element
        while j < len(tokens) and marks[j] == marks[i]:
            room = budget - used
            if len(tokens[j]) > room:
                run.append(tokens[j][:room])
                used = budget
                cut = True
                break
            run.append(tokens[j])
            used += len(tokens[j])
            j += 1
        text = html.escape("".join(run))
        parts.append(f"<{tag}>{text}</{tag}>" if marks[i] and text.strip() else text)
        i = j
    if cut or i < len(tokens):
        parts.append(" …")
    return "".join(parts)


def word_diff(kept: str, removed: str, limits: ReportLimits) -> tuple[str, str, int]:
    """HTML of both documents from a little before their first difference, words only
    in the kept one in ``<del>``, words only in the removed one in ``<ins>``; and the
    number of differing words."""
    left = _tokens(kept, limits.diff_words, limits.token_chars)
    right = _tokens(removed, limits.diff_words, limits.token_chars)
    # Compare words only: whitespace differences are no difference of the text.
    lw = [i for i, t in enumerate(left) if not t.isspace()]
    rw = [i for i, t in enumerate(right) if not t.isspace()]
    matcher = difflib.SequenceMatcher(
        None, [left[i] for i in lw], [right[i] for i in rw], autojunk=False
    )
    lmark = [False] * len(left)
    rmark = [False] * len(right)
    first_l = first_r = None
    changed = 0
    for op, i1, i2, j1, j2 in matcher.get_opcodes():
        if op == "equal":
            continue
        changed += (i2 - i1) + (j2 - j1)
        for i in range(i1, i2):
            lmark[lw[i]] = True
        for j in range(j1, j2):
            rmark[rw[j]] = True
        if first_l is None:
            first_l, first_r = i1, j1
    # A space between two changed words belongs to the change: one mark, not two.
    for tokens, marks in ((left, lmark), (right, rmark)):
        for i in range(1, len(tokens) - 1):
            if tokens[i].isspace() and marks[i - 1] and marks[i + 1]:
                marks[i] = True
    if first_l is None:
        start_l = start_r = 0
    else:
        back = limits.context_words
        start_l = lw[max(first_l - back, 0)] if lw and first_l - back > 0 else 0
        start_r = rw[max(first_r - back, 0)] if rw and first_r - back > 0 else 0
    budget = limits.excerpt_chars
    return (
        _render(left, lmark, "del", start_l, budget),
        _render(right, rmark, "ins", start_r, budget),
        changed,
    )


# ---- plots ---------------------------------------------------------------------


def _figure():
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ReportError("the report needs matplotlib: pip install 'Velmora[report]'") from None
    # A Figure without pyplot: no global backend is chosen or changed, and the SVG
    # writer needs no display.
    return Figure(figsize=(7.0, 3.2), layout="constrained")


def _svg_img(fig, alt: str, name: str) -> str:
    from matplotlib import rcParams

    buffer = io.BytesIO()
    # Text as text: a tenth of the size of glyphs as paths, and searchable.
    with_params = {"svg.fonttype": "none", "svg.hashsalt": name}
    saved = {k: rcParams[k] for k in with_params}
    rcParams.update(with_params)
    try:
        fig.savefig(buffer, format="svg", metadata={"Date": None})
    finally:
        rcParams.update(saved)
    data = base64.b64encode(buffer.getvalue()).decode("ascii")
    width, height = (int(round(v * 96)) for v in fig.get_size_inches())
    return (
        f'<img class="plot" data-plot="{name}" alt="{html.escape(alt)}" width="{width}" '
        f'height="{height}" src="data:image/svg+xml;base64,{data}">'
    )


def _count_axis(ax, counts: np.ndarray) -> None:
    """Counts on a log axis when they span orders of magnitude, else whole numbers."""
    if counts.max(initial=0) > 100:
        ax.set_yscale("symlog", linthresh=1)
    else:
        from matplotlib.ticker import MaxNLocator

        ax.yaxis.set_major_locator(MaxNLocator(integer=True))


def _mark_threshold(ax, t: float) -> None:
    ax.axvline(t, color="black", ls="--", lw=1)
    ax.text(
        t,
        0.98,
        f" threshold {t:g}",
        transform=ax.get_xaxis_transform(),
        va="top",
        fontsize="small",
        bbox={"facecolor": "white", "edgecolor": "none", "alpha": 0.8, "pad": 1},
    )


def plot_banding(
    tables: RunTables, counts: np.ndarray, edges: np.ndarray, bands: int, rows: int
) -> str:
    fig = _figure()
    ax = fig.add_subplot()
    ax.bar(
        edges[:-1], counts, width=np.diff(edges), align="edge", color="#9db4d3", edgecolor="#6f8db6"
    )
    ax.set_xlabel("Jaccard similarity (sketch estimate)")
    ax.set_ylabel("candidate pairs" if tables.from_candidates else "confirmed pairs")
    _count_axis(ax, counts)
    ax.set_xlim(0, 1)
    curve = ax.twinx()
    s = np.linspace(0.0, 1.0, 201)
    curve.plot(s, candidate_probability(s, bands, rows), color="#c0392b", lw=2)
    curve.set_ylim(0, 1.02)
    curve.set_ylabel(f"P(candidate), {bands} bands x {rows} rows", color="#c0392b")
    t = float(tables.summary["threshold"])
    _mark_threshold(ax, t)
    if tables.floor < t:
        ax.axvline(tables.floor, color="grey", ls=":", lw=1)
    return _svg_img(fig, "candidate probability over the similarity histogram", "banding")


def plot_removed(thresholds: np.ndarray, removed: np.ndarray, threshold: float) -> str:
    fig = _figure()
    ax = fig.add_subplot()
    ax.plot(thresholds, removed, marker=".", color="#2c6e49")
    _mark_threshold(ax, threshold)
    ax.set_xlabel("threshold")
    ax.set_ylabel("documents removed")
    return _svg_img(fig, "documents removed against the threshold", "removed")


def size_histogram(sizes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Clusters per size class, the classes powers of two: [1,2), [2,4), [4,8) ..."""
    top = int(sizes.max(initial=1))
    edges = 2 ** np.arange(0, max(int(np.ceil(np.log2(top + 1))), 1) + 1)
    counts, _ = np.histogram(sizes, bins=edges)
    return counts, edges


def plot_sizes(counts: np.ndarray, edges: np.ndarray) -> str:
    fig = _figure()
    ax = fig.add_subplot()
    ax.bar(
        edges[:-1], counts, width=np.diff(edges), align="edge", color="#d8a25e", edgecolor="#a8742e"
    )
    ax.set_xscale("log", base=2)
    _count_axis(ax, counts)
    ax.set_xlabel("cluster size (documents)")
    ax.set_ylabel("clusters")
    return _svg_img(fig, "histogram of cluster sizes", "sizes")


# ---- the page --------------------------------------------------------------------

STYLE = """
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;margin:2em auto;max-width:1200px;
 color:#222;padding:0 1em}
h1{font-size:1.6em}h2{font-size:1.25em;margin-top:2em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:.5em 0}td,th{padding:.2em .6em;border-bottom:1px solid #eee;
 text-align:left;vertical-align:top}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
code,.id{font-family:ui-monospace,monospace;font-size:.9em;word-break:break-all}
.note{background:#fff6dd;border-left:4px solid #e0b000;padding:.4em .8em}
.pair{display:grid;grid-template-columns:1fr 1fr;gap:1em;margin:.6em 0 1.6em}
.doc{white-space:pre-wrap;font-family:ui-monospace,monospace;font-size:.8em;background:#f7f7f7;
 padding:.6em;max-height:24em;overflow:auto;border:1px solid #ddd}
del{background:#f8c9c9;text-decoration:line-through}ins{background:#c9f0cf;text-decoration:none}
.bar{background:#c0392b;height:.7em;display:inline-block}
img.plot{max-width:100%;height:auto}
.cols{display:flex;flex-wrap:wrap;gap:0 2em}.cols h3{margin-bottom:.2em}
pre{white-space:pre-wrap;word-break:break-all;background:#f7f7f7;padding:.5em}
"""


def _e(value: object) -> str:
    return html.escape(str(value), quote=True)


def _count_rows(summary: dict) -> str:
    labels = {
        "documents": "documents",
        "too_short": "too short (kept, never compared)",
        "bad_input": "bad inputs skipped",
        "candidates": "candidate pairs",
        "confirmed_pairs": "confirmed pairs",
        "clusters": "clusters",
        "documents_removed": "documents removed",
        "matched_saved": "matching a saved index",
    }
    out = []
    for key in COUNT_KEYS:
        if key in summary:
            out.append(
                f'<tr><th>{labels[key]}</th><td class="n" data-count="{key}">'
                f"{_e(summary[key])}</td></tr>"
            )
    return "".join(out)


def _options_rows(summary: dict, tables: RunTables) -> str:
    keys = (
        "engine",
        "threshold",
        "num_perm",
        "bands",
        "rows",
        "seed",
        "shingle",
        "ngram",
        "min_words",
        "confirm",
        "cluster_mode",
        "keep_rule",
        "keep_field",
    )
    rows = [
        f'<tr><th>{k}</th><td data-option="{k}">{_e(summary[k])}</td></tr>'
        for k in keys
        if k in summary and summary[k] is not None
    ]
    banding = summary.get("banding") or {}
    if "slots" in banding:
        rows.append(f"<tr><th>sketch slots banded</th><td>{_e(banding['slots'])}</td></tr>")
    rows.append(
        f'<tr><th>candidates floor</th><td data-option="candidates_floor">{tables.floor:g}</td></tr>'
    )
    return "".join(rows)


def _stage_rows(summary: dict) -> str:
    rows = []
    for name, row in (summary.get("stages") or {}).items():
        if not isinstance(row, dict):
            continue
        docs = row.get("documents_per_s")
        rows.append(
            f'<tr><td>{_e(name)}</td><td class="n" data-stage="{_e(name)}">'
            f"{float(row.get('seconds', 0)):.3f}</td>"
            f'<td class="n">{"" if docs is None else f"{docs:,.0f}"}</td></tr>'
        )
    return "".join(rows)


def _inputs_html(summary: dict, tables: RunTables, limits: ReportLimits) -> str:
    inputs = summary.get("inputs")
    if isinstance(inputs, list) and inputs:
        items, what = [str(i) for i in inputs], "as given"
    else:
        # A summary that does not name the inputs: the files read instead.
        items, what = pc.unique(tables.clusters["source"]).to_pylist(), "files read"
    shown = "".join(f'<li class="id">{_e(i)}</li>' for i in items[: limits.sources])
    more = (
        f"<li>… and {len(items) - limits.sources} more</li>" if len(items) > limits.sources else ""
    )
    return f'<h3>Inputs ({what})</h3><ul id="inputs">{shown}{more}</ul>'


@dataclass
class Sample:
    kept: int  # document numbers
    removed: int
    similarity: float


def pick_samples(tables: RunTables, limits: ReportLimits) -> tuple[list[Sample], list[Sample]]:
    """Pairs just at or above the threshold (removed documents beside the kept one
    they duplicate) and candidate pairs just below it."""
    t = float(tables.summary["threshold"])
    c = tables.clusters
    sim = c["similarity"].to_numpy(zero_copy_only=False).astype(np.float64)
    keep = c["keep"].to_numpy(zero_copy_only=False).astype(bool)
    with np.errstate(invalid="ignore"):
        above = np.flatnonzero(~keep & np.isfinite(sim) & (sim >= t))
    above = above[np.lexsort((above, sim[above]))][: limits.samples]
    kept_rows = np.array([], dtype=np.int64)
    if len(above):
        of = c["duplicate_of"].take(pa.array(above)).combine_chunks()
        kept_rows = _rows_of(c["id"], of)
    over = [
        Sample(int(k), int(r), float(sim[r]))
        for r, k in zip(above, kept_rows, strict=True)
        if k >= 0
    ]
    below_idx = np.flatnonzero(tables.cand_sim < t)
    below_idx = below_idx[np.lexsort((below_idx, -tables.cand_sim[below_idx]))][: limits.samples]
    under = [
        Sample(int(tables.cand_a[i]), int(tables.cand_b[i]), float(tables.cand_sim[i]))
        for i in below_idx
    ]
    return over, under


def _sample_html(
    samples: list[Sample],
    texts: dict[int, str],
    ids: dict[int, str],
    labels: tuple[str, str],
    limits: ReportLimits,
    kind: str,
) -> str:
    if not samples:
        return "<p>None in this run.</p>"
    out = []
    for s in samples:
        head = (
            f'<p data-sample="{kind}" data-similarity="{s.similarity:.6f}">similarity '
            f'<b>{s.similarity:.3f}</b>: <span class="id">{_e(ids[s.removed])}</span> '
            f'{labels[0]} <span class="id">{_e(ids[s.kept])}</span></p>'
        )
        if s.kept in texts and s.removed in texts:
            left, right, changed = word_diff(texts[s.kept], texts[s.removed], limits)
            body = (
                f'<div class="pair"><div><b>{labels[1]}</b> <span class="id">{_e(ids[s.kept])}'
                f'</span><div class="doc">{left}</div></div><div><b>{labels[2]}</b> '
                f'<span class="id">{_e(ids[s.removed])}</span> ({changed} words differ)'
                f'<div class="doc">{right}</div></div></div>'
            )
        else:
            body = '<p class="note">The text could not be read again from the inputs.</p>'
        out.append(head + body)
    return "".join(out)


def _largest_html(
    tables: RunTables, numbers: np.ndarray, sizes: np.ndarray, limits: ReportLimits
) -> str:
    c = tables.clusters
    order = np.lexsort((numbers, -sizes))[: limits.largest_clusters]
    order = [i for i in order if sizes[i] > 1]
    if not order:
        return "<p>No cluster has more than one document.</p>"
    wanted = numbers[order]
    short = c["too_short"].to_numpy(zero_copy_only=False).astype(bool)
    number = c["cluster"].to_numpy(zero_copy_only=False).astype(np.int64)
    ids = c["id"]
    rows = []
    for rank, (cluster, size) in enumerate(zip(wanted, sizes[order], strict=True), 1):
        members = np.flatnonzero((number == cluster) & ~short)
        kept = members[c["keep"].take(pa.array(members)).to_numpy(zero_copy_only=False)]
        kept_id = ids[int(kept[0])].as_py() if len(kept) else ids[int(cluster)].as_py()
        others = [m for m in members if not len(kept) or m != kept[0]][: limits.members_shown]
        shown = ", ".join(f'<span class="id">{_e(ids[int(m)].as_py())}</span>' for m in others)
        more = int(size) - 1 - len(others)
        if more > 0:
            shown += f" … and {more} more"
        rows.append(
            f'<tr data-cluster="{int(cluster)}" data-size="{int(size)}"><td class="n">{rank}</td>'
            f'<td class="n">{int(size)}</td>'
            f'<td class="id" data-kept>{_e(kept_id)}</td><td>{shown}</td></tr>'
        )
    return (
        '<table id="largest"><tr><th class="n">#</th><th class="n">documents</th>'
        "<th>kept</th><th>removed (a few)</th></tr>" + "".join(rows) + "</table>"
    )


def _sources_html(rows: list[tuple[str, int, int]], limits: ReportLimits) -> str:
    shown = rows[: limits.sources]
    out = []
    for source, docs, removed in shown:
        rate = removed / docs if docs else 0.0
        out.append(
            f'<tr data-source="{_e(source)}" data-documents="{docs}" data-removed="{removed}">'
            f'<td class="id">{_e(source)}</td><td class="n">{docs}</td><td class="n">{removed}</td>'
            f'<td class="n">{rate:.1%}</td><td><span class="bar" style="width:{rate * 8:.2f}em">'
            "</span></td></tr>"
        )
    more = (
        f"<p>… and {len(rows) - len(shown)} more input files.</p>" if len(rows) > len(shown) else ""
    )
    return (
        f'<table id="sources" data-total-sources="{len(rows)}"><tr><th>input file</th>'
        '<th class="n">documents</th><th class="n">removed</th><th class="n">rate</th><th></th></tr>'
        + "".join(out)
        + "</table>"
        + more
    )


def curve_thresholds(floor: float, threshold: float, points: int) -> np.ndarray:
    """``points`` thresholds from ``floor`` to 1, the run's own among them."""
    grid = np.linspace(min(floor, threshold), 1.0, points)
    return np.unique(np.append(grid, threshold))


def render(tables: RunTables, limits: ReportLimits | None = None) -> str:
    """The page of a run, as one HTML string."""
    limits = limits or ReportLimits()
    s = tables.summary
    t = float(s["threshold"])
    bands, rows_per_band = int(s["bands"]), int(s["rows"])

    counts, edges = np.histogram(tables.cand_sim, bins=SIMILARITY_BINS)
    # The bins the pairs can fall in: from the one holding the floor to 1.
    first = max(int(np.searchsorted(edges, tables.floor, side="right")) - 1, 0)
    hist_rows = "".join(
        f'<tr><td data-bin-lo="{edges[i]:.2f}" data-bin-hi="{edges[i + 1]:.2f}">'
        f'{edges[i]:.2f} – {edges[i + 1]:.2f}</td><td class="n" data-bin-count="{counts[i]}">'
        f"{counts[i]}</td></tr>"
        for i in range(first, len(counts))
    )
    thresholds = curve_thresholds(tables.floor, t, limits.curve_points)
    removed, how = removed_curve_of(tables, thresholds)
    at = int(removed[int(np.flatnonzero(thresholds == t)[0])])
    curve_rows = "".join(
        f'<tr><td class="n" data-threshold="{x:.4f}">{x:.3f}</td>'
        f'<td class="n" data-removed="{int(y)}">{int(y)}</td></tr>'
        for x, y in zip(thresholds, removed, strict=True)
    )
    numbers, sizes = cluster_sizes(tables.clusters)
    size_counts, size_edges = size_histogram(sizes)
    size_rows = "".join(
        f'<tr><td data-size-lo="{size_edges[i]}" data-size-hi="{size_edges[i + 1] - 1}">'
        f"{size_edges[i]}"
        + (f" – {size_edges[i + 1] - 1}" if size_edges[i + 1] - 1 > size_edges[i] else "")
        + f'</td><td class="n" data-clusters="{size_counts[i]}">{size_counts[i]}</td></tr>'
        for i in range(len(size_counts))
    )

    over, under = pick_samples(tables, limits)
    wanted = [x for smp in over + under for x in (smp.kept, smp.removed)]
    texts = read_documents(
        tables, unchanged_inputs(tables, wanted), text_options(s), limits.record_bytes
    )
    # document number -> id, for the few sampled documents
    sampled = sorted(set(wanted))
    taken = tables.clusters["id"].take(pa.array(sampled, pa.int64())).to_pylist()
    ids = dict(zip(sampled, map(str, taken), strict=True))
    command = s.get("command")
    command_html = (
        f'<pre id="command"><code>{_e(shlex.join(command))}</code></pre>'
        if isinstance(command, list) and command
        else "<p>This run's summary does not record its command.</p>"
    )
    notes = "".join(f'<p class="note">{_e(n)}</p>' for n in tables.notes)
    stages = _stage_rows(s)
    peak = s.get("peak_rss_mb")
    made = datetime.now(UTC).strftime("%Y-%m-%d %H:%M UTC")
    pairs_word = "candidate pairs" if tables.from_candidates else "confirmed pairs"
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>velmora-dedup report: {_e(os.path.basename(os.path.abspath(tables.run_dir)))}</title>
<style>{STYLE}</style></head>
<body>
<h1>velmora-dedup report</h1>
<p>Run directory <code>{_e(tables.run_dir)}</code>, page made {made}.</p>
{notes}
<h2 id="run">The run</h2>
<div class="cols">
<div><h3>Counts</h3><table id="counts">{_count_rows(s)}</table></div>
<div><h3>Options</h3><table id="options">{_options_rows(s, tables)}</table></div>
<div><h3>Stage times</h3>
<table id="stages"><tr><th>stage</th><th class="n">seconds</th><th class="n">documents/s</th></tr>
{stages}</table>
{"" if peak is None else f"<p>Peak resident memory {float(peak):.0f} MB.</p>"}</div>
</div>
<h3>Command</h3>{command_html}
{_inputs_html(s, tables, limits)}
<h2 id="banding">Banding and candidate similarities</h2>
<p>The red curve is the chance that a pair of a given similarity shares a band
(1 − (1 − s<sup>{rows_per_band}</sup>)<sup>{bands}</sup>), over the histogram of the
{pairs_word}' similarities (pairs from {tables.floor:g} up).</p>
{plot_banding(tables, counts, edges, bands, rows_per_band)}
<details><summary>Histogram counts</summary>
<table id="similarity-histogram" data-pairs="{len(tables.cand_sim)}">
<tr><th>similarity</th><th class="n">{pairs_word}</th></tr>{hist_rows}</table></details>
<h2 id="removed">Documents removed against the threshold</h2>
<p>At the run's threshold {t:g}: <b data-removed-at-threshold="{at}">{at}</b> documents
removed (computed from the {pairs_word}; {_e(how)}).</p>
{plot_removed(thresholds, removed, t)}
<details><summary>Values</summary><table id="removed-curve">
<tr><th class="n">threshold</th><th class="n">removed</th></tr>{curve_rows}</table></details>
<h2 id="clusters">Cluster sizes</h2>
<p><span data-multi-clusters="{int((sizes > 1).sum())}">{int((sizes > 1).sum())}</span> clusters
of two or more documents, the largest of {int(sizes.max(initial=0))}; {int((sizes == 1).sum())}
compared documents have no near-duplicate.</p>
{plot_sizes(size_counts, size_edges)}
<details><summary>Histogram counts</summary><table id="size-histogram">
<tr><th>size</th><th class="n">clusters</th></tr>{size_rows}</table></details>
<h3>Largest clusters</h3>
{_largest_html(tables, numbers, sizes, limits)}
<h2 id="sources-removal">Removal by input file</h2>
{_sources_html(removal_by_source(tables.clusters), limits)}
<h2 id="samples">Pairs near the threshold</h2>
<p>Words only in the kept (or earlier) document are <del>struck out</del>, words only in the
removed (or later) one <ins>highlighted</ins>; long documents are shown from a little before
their first difference.</p>
<h3>Just at or above {t:g}: removed</h3>
<div id="samples-above">{
        _sample_html(over, texts, ids, ("duplicates", "kept", "removed"), limits, "above")
    }</div>
<h3>Just below {t:g}: kept</h3>
<div id="samples-below">{
        _sample_html(under, texts, ids, ("is close to", "earlier", "later"), limits, "below")
    }</div>
</body></html>
"""


def write_report(run_dir: str, out_path: str | None = None) -> str:
    """Write the page of the run in ``run_dir`` (to ``run_dir/report.html`` unless
    ``out_path`` is given) and return its path. Either may be at a URL."""
    if out_path is not None and overwrites_output(out_path, run_dir):
        raise ReportError(f"--output {out_path} would overwrite the run in {run_dir}")
    tables = load_tables(run_dir)
    page = render(tables)
    if out_path is None:
        return RunDir(run_dir, ReportError).write_bytes(REPORT_NAME, page.encode("utf-8"))
    if is_url(local_path(out_path)):
        fs, inner = filesystem(out_path)
        fs.pipe_file(inner, page.encode("utf-8"))  # one put: whole or not at all
        return out_path
    temporary = out_path + ".tmp"
    # Written whole, then renamed: a browser open on the old page never sees half a new one.
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(temporary, out_path)
    return out_path

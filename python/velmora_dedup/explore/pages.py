"""The pages, rendered on the server from the run's tables: Jinja2 with autoescape, so any
id, path or text from the inputs reaches the browser escaped."""

from __future__ import annotations

import math
import threading

import numpy as np

from velmora_dedup.config.report import ReportLimits
from velmora_dedup.errors import DedupError
from velmora_dedup.explore.templates import TEMPLATES
from velmora_dedup.report.load import load_tables
from velmora_dedup.report.measures import (
    cluster_sizes,
    curve_thresholds,
    removed_curve_of,
    similarity_bins,
    size_histogram,
    stratified_pick,
)
from velmora_dedup.report.plots import plot_banding, plot_removed, plot_sizes

__all__ = ["Renderer", "fmt", "overview_figures", "sample_bins"]

SIMILARITY_BINS = 50  # bars of the similarity histogram, as on the report
SAMPLE_BINS = 10
SAMPLE_PER_BIN = 5


def fmt(value: object) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "–"
    if isinstance(value, float):
        return f"{value:.3f}"
    return str(value)


class Renderer:
    """The Jinja2 environment of the pages, made once."""

    def __init__(self) -> None:
        import jinja2

        self._env = jinja2.Environment(
            loader=jinja2.DictLoader(TEMPLATES),
            autoescape=True,
            undefined=jinja2.StrictUndefined,
        )
        self._env.globals["fmt"] = fmt

    def render(self, name: str, **context) -> str:
        context.setdefault("notes", [])
        return self._env.get_template(name).render(**context)


_figures_lock = threading.Lock()


def overview_figures(run_dir: str) -> tuple[list[str], list[str]]:
    """The report's three figures of the run (SVG ``<img>`` elements) and notes: drawn
    once, on the first visit of the overview, from the run's tables as the report reads
    them; the tables are let go once drawn."""
    with _figures_lock:
        try:
            tables = load_tables(run_dir)
            s = tables.summary
            t = float(s["threshold"])
            counts, edges = np.histogram(tables.cand_sim, bins=np.linspace(0, 1, 51))
            thresholds = curve_thresholds(tables.floor, t, ReportLimits().curve_points)
            removed, _ = removed_curve_of(tables, thresholds)
            _, sizes = cluster_sizes(tables.clusters)
            size_counts, size_edges = size_histogram(sizes)
            figures = [
                plot_banding(tables, counts, edges, int(s["bands"]), int(s["rows"])),
                plot_removed(thresholds, removed, t),
                plot_sizes(size_counts, size_edges),
            ]
            return figures, list(tables.notes)
        except DedupError as error:
            return [], [f"The figures are not drawn: {error}"]


def sample_bins(
    docs: np.ndarray, sim: np.ndarray, threshold: float, per_bin: int = SAMPLE_PER_BIN
) -> list[dict]:
    """The strata of the removed documents from the threshold to 1: each bin's edges, how
    many removed documents it holds and the document numbers picked from it."""
    edges = similarity_bins(min(max(threshold, 0.0), 1.0), SAMPLE_BINS)
    picks = stratified_pick(sim, edges, per_bin)
    which = np.searchsorted(edges, sim, side="right") - 1
    which[sim == edges[-1]] = len(edges) - 2
    counts = np.bincount(which[(which >= 0) & (which < len(edges) - 1)], minlength=SAMPLE_BINS)
    return [
        {
            "low": float(edges[i]),
            "high": float(edges[i + 1]),
            "count": int(counts[i]),
            "docs": [int(d) for d in docs[picks[i]]],
        }
        for i in range(SAMPLE_BINS)
    ]

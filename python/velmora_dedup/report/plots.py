"""The page's three plots, drawn with matplotlib as SVG and embedded as ``data:``
URIs. matplotlib is an optional package: it is imported when a plot is drawn."""

from __future__ import annotations

import base64
import html
import io

import numpy as np

from velmora_dedup.decide.banding import candidate_probability
from velmora_dedup.errors import ReportError
from velmora_dedup.report.load import RunTables

__all__ = ["plot_banding", "plot_removed", "plot_sizes"]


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
    from matplotlib.ticker import MaxNLocator

    # a count of documents: no tick between two whole numbers
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    return _svg_img(fig, "documents removed against the threshold", "removed")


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

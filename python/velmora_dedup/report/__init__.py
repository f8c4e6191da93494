"""``velmora-dedup report RUN_DIR``: one self-contained HTML page about a finished run.

The page is drawn from what a run with ``--output-dir`` wrote (summary.json,
clusters.parquet, candidates.parquet or pairs.parquet) and from the inputs,
read again only for the few sample documents it shows. Plots are matplotlib
SVG embedded as ``data:`` URIs, so the file opens anywhere without a network
and without scripts. Every table on it is bounded (binned histograms, the top
rows, a few samples), so a run of a million documents gives a page of the same
size as one of a hundred.

The modules, in the order a page is made: :mod:`.load` reads the run's tables,
:mod:`.measures` computes what the page shows from them, :mod:`.texts` reads the
sample documents back, :mod:`.diff` marks their word differences, :mod:`.plots`
draws, and :mod:`.html` puts the page together and writes it.
"""

from __future__ import annotations

from velmora_dedup.config.report import ReportLimits, TextOptions
from velmora_dedup.report.diff import word_diff
from velmora_dedup.report.html import COUNT_KEYS, REPORT_NAME, TABLE_LINKS, render, write_report
from velmora_dedup.report.load import RunTables, load_tables
from velmora_dedup.report.measures import removal_by_source, representative_removed_curve
from velmora_dedup.report.texts import READ_BLOCK, read_documents, text_options

# The bounded record reads, for the tests that drive them with files of any shape.
from velmora_dedup.report.texts import _record_prefixes as _record_prefixes
from velmora_dedup.report.texts import _record_text as _record_text

__all__ = [
    "COUNT_KEYS",
    "READ_BLOCK",
    "REPORT_NAME",
    "ReportLimits",
    "RunTables",
    "TABLE_LINKS",
    "TextOptions",
    "load_tables",
    "read_documents",
    "removal_by_source",
    "render",
    "representative_removed_curve",
    "text_options",
    "word_diff",
    "write_report",
]

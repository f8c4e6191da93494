"""``velmora-dedup explore RUN_DIR``: a local web application for reviewing a finished run.

A reviewer looks before deleting: the overview (the report's figures, exact copies counted
apart), every cluster (paged, sorted and filtered), each document with its text read back
from the inputs (only from inputs that are still what the run read), any pair side by side
with its differing words marked, search by id and by phrase, and a stratified sample of the
removed pairs across the similarity range. Decisions ("keep" or "remove") are appended to
``RUN_DIR/decisions.jsonl``, which ``velmora-dedup retune --decisions`` applies.

The modules: :mod:`.queries` asks the run's tables (DuckDB over the Parquet files),
:mod:`.texts` reads the inputs, :mod:`.pages` and :mod:`.templates` render, :mod:`.app`
holds the handlers and :mod:`.server` serves them (Starlette under uvicorn). Starlette,
uvicorn, DuckDB and Jinja2 are the ``explore`` extra; each is imported when first needed.
"""

from __future__ import annotations

from velmora_dedup.explore.server import EXTRA, build_app, missing_packages, serve

__all__ = ["EXTRA", "build_app", "missing_packages", "serve"]

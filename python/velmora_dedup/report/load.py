"""Reading a finished run's tables back: its summary, clusters and candidate pairs,
each checked for what the page takes from it."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmora_dedup.errors import DedupError, ReportError
from velmora_dedup.results.run_dir import RunDir
from velmora_dedup.results.saved_run import candidates_format, check_candidates, checked_column

__all__ = ["RunTables", "load_tables", "rows_of"]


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
    # the pairs of exact copies (equal normalised text) among the candidates, when the
    # run's candidates mark them; None when it has no such record
    exact_a: np.ndarray | None = None
    exact_b: np.ndarray | None = None


def rows_of(ids: pa.ChunkedArray, wanted: pa.Array) -> np.ndarray:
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
    cand_columns = None
    if files.is_file("candidates.parquet"):
        cand_path = files.join("candidates.parquet")
        try:
            with files.parquet("candidates.parquet") as f:
                schema = f.schema_arrow
        except (OSError, pa.ArrowException) as error:
            raise ReportError(f"cannot read {cand_path}: {error}") from None
        wanted = [c for c in ("a", "b", "similarity", "exact") if c in schema.names]
        cand_columns = wanted
        cand = files.read_table("candidates.parquet", wanted)
        try:
            form = candidates_format(schema, cand_path)
            a, b, sim, exact = check_candidates(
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
        a = rows_of(ids, pairs["id_a"].combine_chunks())
        b = rows_of(ids, pairs["id_b"].combine_chunks())
        sim = pairs["similarity"].to_numpy().astype(np.float64)
        known = (a >= 0) & (b >= 0)
        a, b, sim = np.minimum(a, b)[known], np.maximum(a, b)[known], sim[known]
        floor = threshold
        from_candidates = False
        exact = None
        notes.append(
            "This run directory has no candidates.parquet: the similarity histogram and "
            "the removed-documents curve are drawn from pairs.parquet, the confirmed pairs "
            "only, so they start at the run's threshold."
        )
    # Similarity of a pair not compared is NaN (connected mode); it has no place on an axis.
    known = np.isfinite(sim)
    marked = exact is not None and "exact" in (cand_columns or ())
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
        exact_a=a[exact] if marked else None,
        exact_b=b[exact] if marked else None,
    )

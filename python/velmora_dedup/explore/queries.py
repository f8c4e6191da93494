"""What the review pages ask of a run's tables, answered by DuckDB over the Parquet files.

Nothing here holds a table in Python objects: each question is one SQL query that reads
the columns it needs and returns a page of rows (LIMIT/OFFSET) or a NumPy column. The
per-cluster figures (size, kept document, similarity range) are grouped once, when the
run is opened, into one small DuckDB table that every page of clusters is cut from.

A document's number is its row in ``clusters.parquet`` (input order), which is also what
``cluster`` names: the number of the cluster's kept document, and the numbers
``candidates.parquet`` pairs.
"""

from __future__ import annotations

import os
import threading
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from velmora_dedup.errors import DedupError, ReportError
from velmora_dedup.io.tables import CANDIDATES, CLUSTERS, PAIRS
from velmora_dedup.results.run_dir import RunDir

__all__ = ["ORDERS", "ClusterQuery", "RunQueries", "cluster_files", "open_run"]

# How each order of the clusters list sorts; the cluster number breaks ties, so the
# pages of one order never overlap or skip.
ORDERS = {
    "size": "size DESC, cluster",
    "similarity": "sim_low ASC NULLS LAST, cluster",
    "source": "source NULLS LAST, cluster",
}
MAX_PAGE = 500  # clusters on one page, or documents of one cluster
MEMBERS_SHOWN = 100  # members listed with each cluster of a list (the cluster's page has all)
DOC_COLUMNS = "doc, id, source, line, row, cluster, keep, too_short, duplicate_of, similarity"


@dataclass(frozen=True)
class ClusterQuery:
    """Which clusters a list shows: the order, a page, and the filters."""

    offset: int = 0
    limit: int = 50
    order: str = "size"
    low: float | None = None  # the cluster's lowest removed similarity at least this
    high: float | None = None  # ... and at most this
    source: str | None = None  # the kept document's input file contains this

    def checked(self) -> ClusterQuery:
        if self.order not in ORDERS:
            raise BadQuery(f"order is one of {', '.join(ORDERS)}, not {self.order!r}")
        if self.offset < 0 or not 1 <= self.limit <= MAX_PAGE:
            raise BadQuery(f"offset is at least 0 and limit between 1 and {MAX_PAGE}")
        for bound in (self.low, self.high):
            if bound is not None and not 0.0 <= bound <= 1.0:
                raise BadQuery("a similarity bound is between 0 and 1")
        return self


class BadQuery(DedupError, ValueError):
    """A request the run cannot answer as asked (the page says why)."""


def _duckdb():
    try:
        import duckdb
    except ImportError:
        raise ReportError("explore needs duckdb: pip install 'Velmora[explore]'") from None
    return duckdb


def _sql_path(path: str) -> str:
    return "'" + path.replace("'", "''") + "'"


class RunQueries:
    """The run's tables, open for queries. One DuckDB connection, used by one thread at a
    time (the server's requests may come from several)."""

    def __init__(self, run_dir: str, summary: dict):
        files = RunDir(run_dir, ReportError)
        self.run_dir = run_dir
        self.summary = summary
        self.threshold = float(summary["threshold"])
        self._lock = threading.Lock()
        self._db = _duckdb().connect(":memory:")
        self._db.execute("SET threads TO 2")
        self.has_candidates = files.is_file(CANDIDATES)
        self.has_pairs = files.is_file(PAIRS)
        self._docs_view(cluster_files(files))
        if self.has_candidates:
            cand = _sql_path(files.join(CANDIDATES))
            names = {r[0] for r in self._db.execute(f"DESCRIBE SELECT * FROM {cand}").fetchall()}
            exact = "exact" if "exact" in names else "NULL::BOOLEAN AS exact"
            self._db.execute(
                f"CREATE VIEW cands AS SELECT a, b, similarity, {exact} FROM read_parquet({cand})"
            )
            self.exact_known = "exact" in names
        else:
            self.exact_known = False
        if self.has_pairs:
            pairs = _sql_path(files.join(PAIRS))
            self._db.execute(f"CREATE VIEW pairs AS SELECT * FROM read_parquet({pairs})")
        # the clusters of more than one document, each once: what every list is cut from
        self._db.execute(
            "CREATE TABLE groups AS SELECT cluster, count(*) AS size, "
            "min(similarity) FILTER (WHERE NOT keep) AS sim_low, "
            "max(similarity) FILTER (WHERE NOT keep) AS sim_high, "
            "any_value(id) FILTER (WHERE doc = cluster) AS kept, "
            "any_value(source) FILTER (WHERE doc = cluster) AS source "
            "FROM docs WHERE NOT too_short GROUP BY cluster HAVING count(*) > 1"
        )

    def _docs_view(self, paths: list[str]) -> None:
        """``docs``: the rows of clusters.parquet with their document number. A Dask run
        writes the table as parts in input order: a part's numbers start where the rows
        of the parts before it end."""
        starts, total = [], 0
        for path in paths:
            starts.append(total)
            total += pq.ParquetFile(path).metadata.num_rows
        listed = ", ".join(_sql_path(p) for p in paths)
        parts = ", ".join(f"({_sql_path(p)}, {n})" for p, n in zip(paths, starts, strict=True))
        self._db.execute(f"CREATE TABLE parts AS SELECT * FROM (VALUES {parts}) v(filename, start)")
        self._db.execute(
            "CREATE VIEW docs AS SELECT p.start + f.file_row_number AS doc, "
            "f.* EXCLUDE (filename, file_row_number) "
            f"FROM read_parquet([{listed}], filename = true, file_row_number = true) f "
            "JOIN parts p USING (filename)"
        )

    def _rows(self, sql: str, params: list | None = None) -> list[dict]:
        with self._lock:
            cursor = self._db.execute(sql, params or [])
            names = [d[0] for d in cursor.description]
            return [dict(zip(names, row, strict=True)) for row in cursor.fetchall()]

    def _columns(self, sql: str, params: list | None = None) -> dict[str, np.ndarray]:
        with self._lock:
            return self._db.execute(sql, params or []).fetchnumpy()

    # ---- counts ----------------------------------------------------------------------

    def counts(self) -> dict:
        """Documents, removed, clusters of more than one, and exact copies among the removed
        (None when the run's tables do not say which removals are exact copies)."""
        row = self._rows(
            "SELECT count(*) AS documents, count(*) FILTER (WHERE NOT keep) AS removed FROM docs"
        )[0]
        row["clusters"] = self._rows("SELECT count(*) AS n FROM groups")[0]["n"]
        row["exact_removed"] = self._exact_removed() if self.exact_known else None
        return row

    def _exact_removed(self) -> int:
        # a removed document is an exact copy when its pair with the document it duplicates
        # is marked exact (equal normalised text)
        return self._rows(
            "SELECT count(DISTINCT d.doc) AS n FROM docs d JOIN docs k ON k.id = d.duplicate_of "
            "JOIN cands c ON c.a = least(d.doc, k.doc) AND c.b = greatest(d.doc, k.doc) "
            "WHERE NOT d.keep AND c.exact"
        )[0]["n"]

    def sources(self, limit: int = 200) -> list[str]:
        return [
            r["source"]
            for r in self._rows("SELECT DISTINCT source FROM docs ORDER BY source LIMIT ?", [limit])
        ]

    # ---- clusters --------------------------------------------------------------------

    def _where(self, q: ClusterQuery) -> tuple[str, list]:
        terms, params = [], []
        if q.low is not None:
            terms.append("sim_low >= ?")
            params.append(q.low)
        if q.high is not None:
            terms.append("sim_low <= ?")
            params.append(q.high)
        if q.source:
            terms.append("contains(source, ?)")
            params.append(q.source)
        return ("WHERE " + " AND ".join(terms)) if terms else "", params

    def cluster_page(self, q: ClusterQuery) -> tuple[list[dict], int]:
        """One page of clusters (with up to :data:`MEMBERS_SHOWN` members each) and how
        many clusters the filters leave."""
        q = q.checked()
        where, params = self._where(q)
        total = self._rows(f"SELECT count(*) AS n FROM groups {where}", params)[0]["n"]
        page = self._rows(
            f"SELECT cluster, size, kept, source, sim_low, sim_high FROM groups {where} "
            f"ORDER BY {ORDERS[q.order]} LIMIT ? OFFSET ?",
            [*params, q.limit, q.offset],
        )
        members = self._members([g["cluster"] for g in page], MEMBERS_SHOWN)
        for g in page:
            g["members"] = members.get(g["cluster"], [])
        return page, total

    def _members(self, numbers: list[int], per_cluster: int) -> dict[int, list[dict]]:
        if not numbers:
            return {}
        rows = self._rows(
            "SELECT cluster, doc, id, source, keep, similarity FROM ("
            "SELECT *, row_number() OVER (PARTITION BY cluster "
            "ORDER BY keep DESC, similarity DESC NULLS LAST, doc) AS place "
            "FROM docs WHERE cluster IN (SELECT unnest(?))) WHERE place <= ? "
            "ORDER BY cluster, place",
            [numbers, per_cluster],
        )
        out: dict[int, list[dict]] = {}
        for r in rows:
            out.setdefault(r.pop("cluster"), []).append(r)
        return out

    def cluster(self, number: int, offset: int = 0, limit: int = MAX_PAGE) -> dict | None:
        """A cluster: its size and kept document, and a page of its members, the kept one
        first and then by similarity to it."""
        found = self._rows(
            "SELECT cluster, size, kept, source, sim_low, sim_high FROM groups WHERE cluster = ?",
            [number],
        )
        if not found:
            return None
        group = found[0]
        group["members"] = self._rows(
            f"SELECT {DOC_COLUMNS} FROM docs WHERE cluster = ? "
            "ORDER BY keep DESC, similarity DESC NULLS LAST, doc LIMIT ? OFFSET ?",
            [number, limit, offset],
        )
        return group

    # ---- documents -------------------------------------------------------------------

    def document(self, id: str) -> dict | None:
        """The document's row of ``clusters.parquet`` (and its number, ``doc``)."""
        found = self._rows(f"SELECT {DOC_COLUMNS} FROM docs WHERE id = ? LIMIT 1", [id])
        return found[0] if found else None

    def documents_at(self, numbers: list[int]) -> dict[int, dict]:
        if not numbers:
            return {}
        rows = self._rows(
            f"SELECT {DOC_COLUMNS} FROM docs WHERE doc IN (SELECT unnest(?))", [numbers]
        )
        return {r["doc"]: r for r in rows}

    def pairs_of(self, doc: dict, limit: int = 100) -> list[dict]:
        """The pairs the document took part in, most similar first: its candidate pairs
        (all it was compared in), else its confirmed pairs."""
        if self.has_candidates:
            return self._rows(
                "SELECT d.id AS other, d.doc AS other_doc, c.similarity, c.exact FROM cands c "
                "JOIN docs d ON d.doc = CASE WHEN c.a = ? THEN c.b ELSE c.a END "
                "WHERE c.a = ? OR c.b = ? ORDER BY c.similarity DESC, d.doc LIMIT ?",
                [doc["doc"], doc["doc"], doc["doc"], limit],
            )
        if self.has_pairs:
            return self._rows(
                "SELECT CASE WHEN id_a = ? THEN id_b ELSE id_a END AS other, "
                "NULL AS other_doc, similarity, NULL AS exact FROM pairs "
                "WHERE id_a = ? OR id_b = ? ORDER BY similarity DESC LIMIT ?",
                [doc["id"], doc["id"], doc["id"], limit],
            )
        return []

    def pair_similarity(self, a: dict, b: dict) -> float | None:
        """The similarity the run recorded for two documents, if it recorded one."""
        if self.has_candidates:
            lo, hi = sorted((a["doc"], b["doc"]))
            found = self._rows("SELECT similarity FROM cands WHERE a = ? AND b = ?", [lo, hi])
            if found:
                return found[0]["similarity"]
        if b.get("duplicate_of") == a["id"]:
            return b["similarity"]
        if a.get("duplicate_of") == b["id"]:
            return a["similarity"]
        return None

    def search_ids(self, q: str, limit: int = 50) -> list[dict]:
        """Documents whose id is ``q`` or starts with it, the exact match first."""
        return self._rows(
            f"SELECT {DOC_COLUMNS} FROM docs WHERE starts_with(id, ?) "
            "ORDER BY id <> ?, doc LIMIT ?",
            [q, q, limit],
        )

    def rows_at(self, places: dict[str, list[tuple[str, int]]]) -> list[dict]:
        """The documents at ``(source, line or row)`` places, by kind (jsonl or parquet)."""
        out = []
        for kind, where in places.items():
            if not where:
                continue
            column = "line" if kind == "jsonl" else "row"
            sources = [s for s, _ in where]
            at = [n for _, n in where]
            out += self._rows(
                f"SELECT {DOC_COLUMNS} FROM docs JOIN (SELECT unnest(?) AS s, unnest(?) AS n) w "
                f"ON docs.source = w.s AND docs.{column} = w.n ORDER BY doc",
                [sources, at],
            )
        return out

    def rows_of_sources(self, sources: list[str]) -> list[dict]:
        """The documents of whole-file inputs (a text file is one document)."""
        if not sources:
            return []
        return self._rows(
            f"SELECT {DOC_COLUMNS} FROM docs WHERE source IN (SELECT unnest(?)) "
            "AND line IS NULL AND row IS NULL ORDER BY doc",
            [sources],
        )

    def input_files(self) -> list[tuple[str, str]]:
        """Each input file with the kind of its documents (jsonl, parquet or text)."""
        return [
            (r["source"], r["kind"])
            for r in self._rows(
                "SELECT source, CASE WHEN any_value(line) IS NOT NULL THEN 'jsonl' "
                "WHEN any_value(row) IS NOT NULL THEN 'parquet' ELSE 'text' END AS kind "
                "FROM docs GROUP BY source ORDER BY min(doc)"
            )
        ]

    # ---- the stratified sample -------------------------------------------------------

    def removed_similarity(self) -> tuple[np.ndarray, np.ndarray]:
        """Document numbers and similarities of every removed document compared with the
        one it duplicates, as NumPy columns."""
        table = self._columns(
            "SELECT doc, similarity FROM docs WHERE NOT keep AND similarity IS NOT NULL "
            "AND duplicate_of IS NOT NULL ORDER BY doc"
        )
        docs = np.asarray(table["doc"], dtype=np.int64)
        sim = np.asarray(table["similarity"], dtype=np.float64)
        return docs, sim

    def close(self) -> None:
        with self._lock:
            self._db.close()


def cluster_files(files: RunDir) -> list[str]:
    """The file of clusters.parquet, or its parts in order (a Dask run's)."""
    if files.is_file(CLUSTERS):
        return [files.join(CLUSTERS)]
    if files.has_parts(CLUSTERS):
        folder = files.join(CLUSTERS)
        parts = sorted(n for n in os.listdir(folder) if n.endswith(".parquet"))
        if parts:
            return [os.path.join(folder, n) for n in parts]
    raise ReportError(f"{files.shown} holds no {CLUSTERS}")


def open_run(run_dir: str) -> RunQueries:
    """A finished deduplication run's tables, open for queries; anything else is refused
    in one line, as the report refuses it."""
    files = RunDir(run_dir, ReportError)
    if files.remote:
        raise ReportError(f"{run_dir}: explore reviews a run directory on this machine")
    summary = files.summary(required=("threshold", "bands", "rows"))
    paths = cluster_files(files)
    try:
        names = set(pq.read_schema(paths[0]).names)
    except (OSError, pa.ArrowException) as error:
        raise ReportError(f"{paths[0]} is damaged: {error}") from None
    wanted = {"id", "source", "line", "row", "cluster", "keep", "too_short", "similarity"}
    if not wanted <= names:
        missing = ", ".join(sorted(wanted - names))
        raise ReportError(f"{files.join(CLUSTERS)} is damaged: column {missing} is missing")
    try:
        return RunQueries(run_dir, summary)
    except Exception as error:  # duckdb's errors share no base class with ours
        if isinstance(error, DedupError):
            raise
        raise ReportError(f"{run_dir}: its tables cannot be queried ({error})") from None

"""The review application: its routes, pages and JSON API over one open run.

Handlers are plain functions of the run's :class:`State` and a :class:`Req` (what the
request says) returning a :class:`Reply`; :func:`build_app` puts them under Starlette with
the guards a local application that writes needs: the Host header must name this machine
(against DNS rebinding), a request that changes state must come from the app's own origin
(or from no browser at all), a form that writes carries the process's CSRF token, and the
API's POST takes only ``application/json``.
"""

from __future__ import annotations

import json
import os
import secrets
import threading
from dataclasses import dataclass, field
from urllib.parse import urlencode

from velmora_dedup.errors import DedupError
from velmora_dedup.explore.pages import Renderer, overview_figures, sample_bins
from velmora_dedup.explore.queries import ORDERS, BadQuery, ClusterQuery, RunQueries
from velmora_dedup.explore.texts import UNRECORDED, Inputs, SearchLimits
from velmora_dedup.io.decisions import DECISIONS_NAME, append_decision, read_decisions
from velmora_dedup.report.diff import word_diff
from velmora_dedup.report.measures import ReportLimits

__all__ = ["ROUTES", "Reply", "Req", "State"]

# the pair page compares whole documents, from their first word
PAIR_LIMITS = ReportLimits(excerpt_chars=1 << 20, context_words=1 << 30, diff_words=100_000)
MAX_BODY = 64 * 1024  # bytes of a decision's request


@dataclass
class Req:
    method: str = "GET"
    path: dict = field(default_factory=dict)
    query: dict = field(default_factory=dict)
    form: dict = field(default_factory=dict)
    body: bytes = b""
    content_type: str = ""
    url: str = "/"


@dataclass
class Reply:
    status: int
    body: str | dict
    kind: str = "html"  # html, json or redirect (body: the address)


class State:
    """The open run and everything the handlers share."""

    def __init__(self, run: RunQueries):
        self.run = run
        self.inputs = Inputs(run.run_dir, run.summary)
        self.pages = Renderer()
        self.token = secrets.token_urlsafe(32)
        self.decisions_path = os.path.join(run.run_dir, DECISIONS_NAME)
        self.search_limits = SearchLimits()
        self._overview: tuple[list[str], list[str]] | None = None
        self._lock = threading.Lock()

    def decisions(self) -> dict:
        if not os.path.exists(self.decisions_path):
            return {}
        return read_decisions(self.decisions_path)

    def overview(self) -> tuple[list[str], list[str]]:
        with self._lock:
            if self._overview is None:
                self._overview = overview_figures(self.run.run_dir)
            return self._overview

    def page(self, name: str, status: int = 200, **context) -> Reply:
        return Reply(status, self.pages.render(name, token=self.token, **context))


def _number(query: dict, name: str, kind=int, default=None):
    raw = query.get(name, "")
    if raw == "":
        return default
    try:
        value = kind(raw)
    except ValueError:
        raise BadQuery(f"{name} is a number, not {raw!r}") from None
    if kind is float and value != value:
        raise BadQuery(f"{name} is a number, not {raw!r}")
    return value


def _cluster_query(query: dict) -> ClusterQuery:
    return ClusterQuery(
        offset=_number(query, "offset", int, 0),
        limit=_number(query, "limit", int, 50),
        order=query.get("order") or "size",
        low=_number(query, "low", float),
        high=_number(query, "high", float),
        source=query.get("source") or None,
    ).checked()


def _json_safe(row: dict) -> dict:
    return {k: (None if isinstance(v, float) and v != v else v) for k, v in row.items()}


# ---- pages -----------------------------------------------------------------------


def overview(state: State, req: Req) -> Reply:
    figures, notes = state.overview()
    counts = state.run.counts()
    if counts["exact_removed"] is None:
        notes = [
            *notes,
            "This run's tables do not say which removals are exact copies (only runs that "
            "keep candidates.parquet with its exact column do); the summary counts "
            f"{state.run.summary.get('exact_duplicates', 'no')} exact duplicates in all.",
        ]
    return state.page(
        "overview",
        title="Overview",
        counts=counts,
        threshold=state.run.threshold,
        decided=len(state.decisions()),
        figures=figures,
        notes=notes,
    )


def _link(base: str, query: dict, **changes) -> str:
    merged = {k: v for k, v in {**query, **changes}.items() if v not in (None, "")}
    return base + "?" + urlencode(merged)


def clusters_page(state: State, req: Req) -> Reply:
    q = _cluster_query(req.query)
    rows, total = state.run.cluster_page(q)
    prev = _link("/clusters", req.query, offset=max(q.offset - q.limit, 0)) if q.offset else None
    more = q.offset + q.limit < total
    nxt = _link("/clusters", req.query, offset=q.offset + q.limit) if more else None
    return state.page(
        "clusters", title="Clusters", q=q, rows=rows, total=total, prev=prev, next=nxt,
        orders=list(ORDERS),
    )  # fmt: skip


def cluster_page(state: State, req: Req) -> Reply:
    number = _number(req.path, "number", int)
    group = state.run.cluster(number)
    if group is None:
        return state.page("error", 404, title="No such cluster", message=f"no cluster {number}")
    return state.page(
        "cluster",
        title=f"Cluster {number}",
        g=group,
        more=len(group["members"]) < group["size"],
        decisions=state.decisions(),
        back=req.url,
    )


def _missing(state: State, id: str) -> Reply:
    return state.page("error", 404, title="No such document", message=f"no document {id!r}")


def document_page(state: State, req: Req) -> Reply:
    doc = state.run.document(req.path["id"])
    if doc is None:
        return _missing(state, req.path["id"])
    return state.page(
        "document",
        title=f"Document {doc['id']}",
        d=doc,
        text=state.inputs.text(doc),
        pairs=state.run.pairs_of(doc),
        decision=state.decisions().get(doc["id"]),
        back=req.url,
        notes=[] if state.inputs.recorded else [UNRECORDED],
    )


def pair_page(state: State, req: Req) -> Reply:
    a, b = req.query.get("a", ""), req.query.get("b", "")
    docs = [state.run.document(a), state.run.document(b)]
    for id, doc in zip((a, b), docs, strict=True):
        if doc is None:
            return _missing(state, id)
    texts = [state.inputs.text(d) for d in docs]
    marked, changed = [None, None], "–"
    if all(t.text is not None for t in texts):
        left, right, n = word_diff(texts[0].text, texts[1].text, PAIR_LIMITS)
        marked, changed = [left, right], n
    return state.page(
        "pair",
        title=f"{a} and {b}",
        sides=list(zip(docs, texts, marked, strict=True)),
        similarity=state.run.pair_similarity(docs[0], docs[1]),
        changed=changed,
        decisions=state.decisions(),
        back=req.url,
        notes=[] if state.inputs.recorded else [UNRECORDED],
    )


def _search(state: State, q: str, by: str) -> tuple[list[dict], str | None, list[str]]:
    if not q:
        return [], None, []
    if by == "id":
        return state.run.search_ids(q), None, []
    found = state.inputs.search(q, state.run.input_files(), state.search_limits)
    rows = state.run.rows_at(found.places) + state.run.rows_of_sources(found.whole_files)
    scan = f"{found.read_bytes} bytes of input read; " + (
        f"stopped at {found.stopped}: more documents may hold the phrase."
        if found.stopped
        else "every input was read."
    )
    notes = [f"{s} changed since the run read it: not searched." for s in found.skipped]
    return rows, scan, notes


def search_page(state: State, req: Req) -> Reply:
    q, by = req.query.get("q", ""), req.query.get("by", "id")
    rows, scan, notes = _search(state, q, by)
    return state.page(
        "search", title="Search", q=q, by=by, rows=rows, scan=scan, notes=notes,
        limits=state.search_limits, decisions=state.decisions(),
    )  # fmt: skip


def sample_page(state: State, req: Req) -> Reply:
    docs, sim = state.run.removed_similarity()
    bins = sample_bins(docs, sim, state.run.threshold)
    rows = state.run.documents_at([d for b in bins for d in b["docs"]])
    for b in bins:
        b["pairs"] = [
            {
                "id": rows[d]["id"],
                "kept": rows[d]["duplicate_of"],
                "similarity": rows[d]["similarity"],
            }
            for d in b["docs"]
        ]
    return state.page(
        "sample", title="Stratified sample", bins=bins, per_bin=5, decisions=state.decisions()
    )


def decide_form(state: State, req: Req) -> Reply:
    if not secrets.compare_digest(req.form.get("csrf", ""), state.token):
        return state.page(
            "error", 403, title="Refused", message="the form's token is not this app's"
        )
    id = req.form.get("id", "")
    if state.run.document(id) is None:
        return _missing(state, id)
    append_decision(
        state.decisions_path, id, req.form.get("decision"), req.form.get("note") or None
    )
    back = req.form.get("back", "/")
    if not back.startswith("/") or back.startswith("//"):
        back = "/"
    return Reply(303, back, "redirect")


# ---- the JSON API ----------------------------------------------------------------


def api_document(state: State, req: Req) -> Reply:
    doc = state.run.document(req.path["id"])
    if doc is None:
        return Reply(404, {"error": f"no document {req.path['id']!r}"}, "json")
    text = state.inputs.text(doc)
    out = _json_safe({k: v for k, v in doc.items() if k != "doc"})
    out["text"] = text.text
    if text.problem:
        out["text_problem"] = text.problem
    decision = state.decisions().get(doc["id"])
    out["decision"] = decision.to_json() if decision else None
    return Reply(200, out, "json")


def api_clusters(state: State, req: Req) -> Reply:
    rows, total = state.run.cluster_page(_cluster_query(req.query))
    for g in rows:
        g["members"] = [
            _json_safe({k: v for k, v in m.items() if k != "doc"}) for m in g["members"]
        ]
    return Reply(200, {"total": total, "clusters": [_json_safe(g) for g in rows]}, "json")


def api_search(state: State, req: Req) -> Reply:
    rows, scan, notes = _search(state, req.query.get("q", ""), req.query.get("by", "id"))
    docs = [_json_safe({k: v for k, v in r.items() if k != "doc"}) for r in rows]
    return Reply(200, {"results": docs, "scan": scan, "notes": notes}, "json")


def api_decide(state: State, req: Req) -> Reply:
    if req.content_type.split(";")[0].strip().lower() != "application/json":
        return Reply(415, {"error": "the body is application/json"}, "json")
    try:
        body = json.loads(req.body)
    except ValueError as error:
        return Reply(400, {"error": f"the body is no JSON: {error}"}, "json")
    if not isinstance(body, dict) or set(body) - {"id", "decision", "note"}:
        return Reply(400, {"error": 'the body is {"id", "decision", "note"?}'}, "json")
    id = body.get("id")
    if not isinstance(id, str) or body.get("decision") not in ("keep", "remove"):
        return Reply(
            400, {"error": 'a decision is {"id": str, "decision": "keep" | "remove"}'}, "json"
        )
    if state.run.document(id) is None:
        return Reply(404, {"error": f"no document {id!r} in this run"}, "json")
    try:
        made = append_decision(state.decisions_path, id, body["decision"], body.get("note"))
    except DedupError as error:
        return Reply(400, {"error": str(error)}, "json")
    return Reply(201, made.to_json(), "json")


# (path, methods, handler, takes a form or a body)
ROUTES = [
    ("/", ["GET"], overview),
    ("/clusters", ["GET"], clusters_page),
    ("/clusters/{number:int}", ["GET"], cluster_page),
    ("/documents/{id:path}", ["GET"], document_page),
    ("/pair", ["GET"], pair_page),
    ("/search", ["GET"], search_page),
    ("/sample", ["GET"], sample_page),
    ("/decide", ["POST"], decide_form),
    ("/api/documents/{id:path}", ["GET"], api_document),
    ("/api/clusters", ["GET"], api_clusters),
    ("/api/search", ["GET"], api_search),
    ("/api/decisions", ["POST"], api_decide),
]

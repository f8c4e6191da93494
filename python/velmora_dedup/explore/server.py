"""Serving the review application: Starlette under uvicorn, on a socket bound before the
address is printed, so that ``--port 0`` prints the port the system chose.

uvicorn stops on SIGINT and SIGTERM (it finishes the requests under way, then returns),
and the command exits 0 either way.
"""

from __future__ import annotations

import asyncio
import importlib.util
import signal
import socket
import sys
from urllib.parse import parse_qsl

from velmora_dedup.errors import ReportError
from velmora_dedup.explore.app import MAX_BODY, ROUTES, Reply, Req, State
from velmora_dedup.explore.queries import BadQuery, open_run

__all__ = ["EXTRA", "build_app", "missing_packages", "serve"]

EXTRA = "pip install 'Velmora[explore]'"
NEEDED = ("starlette", "uvicorn", "duckdb", "jinja2")
UNSAFE = {"POST", "PUT", "PATCH", "DELETE"}


def missing_packages() -> list[str]:
    return [name for name in NEEDED if importlib.util.find_spec(name) is None]


def _response(reply: Reply):
    from starlette.responses import HTMLResponse, JSONResponse, RedirectResponse

    if reply.kind == "json":
        return JSONResponse(reply.body, status_code=reply.status)
    if reply.kind == "redirect":
        return RedirectResponse(str(reply.body), status_code=reply.status)
    return HTMLResponse(str(reply.body), status_code=reply.status)


def _endpoint(state: State, handler):
    async def endpoint(request):
        req = Req(
            method=request.method,
            path=dict(request.path_params),
            query=dict(request.query_params),
            content_type=request.headers.get("content-type", ""),
            url=request.url.path + (f"?{request.url.query}" if request.url.query else ""),
        )
        if request.method == "POST":
            req.body = await request.body()
            if len(req.body) > MAX_BODY:
                return _response(Reply(413, {"error": "the body is too large"}, "json"))
            if req.content_type.startswith("application/x-www-form-urlencoded"):
                # the pages' forms are small and urlencoded: read here, with no multipart
                # parser to install
                fields = parse_qsl(req.body.decode("utf-8", "replace"), keep_blank_values=True)
                req.form = dict(fields)
        try:
            # the queries and reads block: off the event loop, one thread each
            reply = await asyncio.to_thread(handler, state, req)
        except BadQuery as error:
            if request.url.path.startswith("/api/"):
                reply = Reply(400, {"error": str(error)}, "json")
            else:
                reply = state.page("error", 400, title="Bad request", message=str(error))
        return _response(reply)

    return endpoint


class _SameOrigin:
    """Refuses a request that changes state when it names another origin than the app's
    (a page elsewhere posting to it); a request without Origin comes from no browser page."""

    def __init__(self, app, origins: set[str]):
        self.app, self.origins = app, origins

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and scope["method"] in UNSAFE:
            headers = dict(scope["headers"])
            origin = headers.get(b"origin")
            if origin is not None and origin.decode("latin-1") not in self.origins:
                from starlette.responses import JSONResponse

                reply = JSONResponse({"error": "refused: another origin"}, status_code=403)
                await reply(scope, receive, send)
                return
        await self.app(scope, receive, send)


def build_app(state: State, host: str, port: int):
    from starlette.applications import Starlette
    from starlette.middleware import Middleware
    from starlette.middleware.trustedhost import TrustedHostMiddleware
    from starlette.routing import Route

    names = {host, "127.0.0.1", "localhost", "[::1]"}
    origins = {f"http://{name}:{port}" for name in names}
    routes = [Route(p, _endpoint(state, h), methods=m) for p, m, h in ROUTES]
    return Starlette(
        routes=routes,
        middleware=[
            Middleware(TrustedHostMiddleware, allowed_hosts=sorted(names)),
            Middleware(_SameOrigin, origins=origins),
        ],
    )


def serve(run_dir: str, host: str = "127.0.0.1", port: int = 8765) -> None:
    """Open the run, print the address, serve until SIGINT or SIGTERM."""
    missing = missing_packages()
    if missing:
        raise ReportError(f"explore needs {', '.join(missing)}: {EXTRA}")
    import uvicorn

    run = open_run(run_dir)
    state = State(run)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
    except OSError as error:
        sock.close()
        raise ReportError(f"cannot listen on {host}:{port} ({error.strerror})") from None
    sock.listen(128)
    bound = sock.getsockname()[1]
    shown_host = f"[{host}]" if family == socket.AF_INET6 else host
    app = build_app(state, shown_host, bound)
    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="off")
    server = uvicorn.Server(config)
    # uvicorn stops on these and then raises the signal again for the handler it found:
    # one that does nothing, so the command ends as a finished one (exit 0)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, _stopped)
    print(f"http://{shown_host}:{bound}/", flush=True)
    try:
        server.run(sockets=[sock])
    finally:
        sock.close()
        run.close()
    sys.stdout.flush()


def _stopped(signum, frame) -> None:
    pass

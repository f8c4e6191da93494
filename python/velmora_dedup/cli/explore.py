"""``velmora-dedup explore``: the command line of the review application."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from velmora_dedup.cli.common import add_version
from velmora_dedup.explore import serve
from velmora_dedup.passes.common import run_command


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velmora-dedup explore",
        description="Serve a local web application for reviewing a finished run: its "
        "clusters, documents, pairs side by side, search and a stratified sample of the "
        "removed pairs; decisions are appended to RUN_DIR/decisions.jsonl. The first line "
        "printed is the address; Ctrl-C or SIGTERM stops it.",
    )
    p.add_argument("run_dir", metavar="RUN_DIR", help="the --output-dir of a finished run")
    p.add_argument(
        "--host", default="127.0.0.1", help="the address to listen on (default 127.0.0.1)"
    )
    p.add_argument(
        "--port", type=int, default=8765, help="the port (default 8765; 0: any free port)"
    )
    add_version(p)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(sys.argv[1:] if argv is None else list(argv))
    if not 0 <= args.port <= 65535:
        print("velmora-dedup: error: --port is between 0 and 65535", file=sys.stderr)
        return 2
    return run_command(lambda: serve(args.run_dir, args.host, args.port))

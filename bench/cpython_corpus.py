"""A corpus of real text with real near-duplicates: the CPython standard library.

    python bench/cpython_corpus.py OUT_DIR [--lib DIR]

Writes ``OUT_DIR/corpus.jsonl``: one document per ``.py`` file of the standard
library of the interpreter that runs this script (by default its ``lib/python3.x``;
``--lib`` picks another), ``id`` the path relative to that directory and
``text`` the file's content. ``site-packages`` and ``__pycache__`` are skipped,
and so are files that are not valid UTF-8 (a handful of test files are encoded
otherwise on purpose). The sources hold near-duplicates a generator would not
think of: test files copied between modules, vendored copies, lib2to3 fixers
written from one template. Also writes ``OUT_DIR/corpus.json`` (counts).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import sysconfig
from pathlib import Path

SKIP_DIRS = {"site-packages", "__pycache__"}


def default_lib() -> Path:
    """The standard library directory of the running interpreter."""
    return Path(sysconfig.get_paths()["stdlib"])


def write_corpus(lib: Path, out_dir: Path) -> dict:
    """Write the corpus and return its counts."""
    out_dir.mkdir(parents=True, exist_ok=True)
    written = skipped = nbytes = 0
    with open(out_dir / "corpus.jsonl", "w", encoding="utf-8") as out:
        for dirpath, dirnames, filenames in os.walk(lib):
            # Sorted so that the corpus, and so every run on it, has one order.
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
            for name in sorted(filenames):
                if not name.endswith(".py"):
                    continue
                path = Path(dirpath) / name
                try:
                    text = path.read_bytes().decode("utf-8")
                except (OSError, UnicodeDecodeError):
                    skipped += 1
                    continue
                rel = path.relative_to(lib).as_posix()
                out.write(json.dumps({"id": rel, "text": text}, ensure_ascii=False) + "\n")
                written += 1
                nbytes += len(text.encode("utf-8"))
    meta = {"source": str(lib), "documents": written, "skipped": skipped, "text_bytes": nbytes}
    (out_dir / "corpus.json").write_text(json.dumps(meta, indent=2) + "\n")
    return meta


def main() -> int:
    p = argparse.ArgumentParser(description="the CPython standard library as a JSON Lines corpus")
    p.add_argument("out_dir", type=Path, help="directory to write corpus.jsonl into")
    p.add_argument(
        "--lib",
        type=Path,
        default=default_lib(),
        help="the standard library directory to read (default: this interpreter's)",
    )
    a = p.parse_args()
    if not a.lib.is_dir():
        print(f"cpython_corpus.py: error: no such directory: {a.lib}", file=sys.stderr)
        return 2
    meta = write_corpus(a.lib, a.out_dir)
    print(
        f"{meta['documents']:,} files ({meta['text_bytes'] / 1e6:.1f} MB) from {meta['source']}, "
        f"{meta['skipped']} not UTF-8 skipped -> {a.out_dir / 'corpus.jsonl'}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Find near-duplicate documents with Velmora.

    python examples/dedup_demo.py [DIRECTORY] [--threshold 0.8] [--size 128]
                                  [--ngram 5] [--top 10]

Without DIRECTORY the corpus is every file under /usr/share/common-licenses
plus /usr/share/doc/*/copyright: a few hundred to a few thousand license texts
on any Debian machine, full of copied and lightly edited boilerplate. With
DIRECTORY, every file below it (recursively) is read instead.

The pipeline, one small function per stage:

1. read each file as UTF-8 text (binary and unreadable files are skipped with a
   warning), lowercase it and collapse punctuation and whitespace;
2. cut it into word n-grams ("shingles");
3. sketch every shingle set with FastSimilaritySketch(size).batch;
4. choose how many bands the LSH index cuts a sketch into, so that pairs above
   the Jaccard threshold collide and pairs below it rarely do;
5. index the sketches with LSH and ask it for candidate pairs;
6. keep the candidates whose estimated Jaccard similarity reaches the
   threshold, and join them into clusters with a union-find.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import time
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import Velmora
from velmora_dedup.banding import BandChoice, choose_bands
from velmora_dedup.cluster import cluster_pairs
from velmora_dedup.text import shingles

try:
    from tqdm import tqdm
except ImportError:  # the demo works without progress bars
    tqdm = None

log = logging.getLogger("dedup_demo")

DEFAULT_ROOT = Path("/usr/share")
DEFAULT_LICENSE_DIR = DEFAULT_ROOT / "common-licenses"
DEFAULT_DOC_DIR = DEFAULT_ROOT / "doc"

# ---- progress -----------------------------------------------------------------


def progress(iterable: Iterable, desc: str, total: int | None = None, unit: str = "it") -> Iterable:
    """Wrap a long loop in a tqdm bar on stderr, or pass it through unchanged."""
    if tqdm is None:
        return iterable
    return tqdm(
        iterable, desc=desc, total=total, unit=unit, file=sys.stderr, leave=False, disable=None
    )  # None: no bar when stderr is not a terminal


@contextmanager
def stage(name: str, timings: dict[str, float]) -> Iterator[None]:
    start = time.perf_counter()
    try:
        yield
    finally:
        timings[name] = time.perf_counter() - start


# ---- corpus ---------------------------------------------------------------------


def default_corpus() -> list[Path]:
    """The license texts every Debian system carries."""
    files = collect_files(DEFAULT_LICENSE_DIR) if DEFAULT_LICENSE_DIR.is_dir() else []
    if DEFAULT_DOC_DIR.is_dir():
        # lexists, not exists: a dangling copyright link should be reported, not ignored
        files += sorted(p for p in DEFAULT_DOC_DIR.glob("*/copyright") if os.path.lexists(p))
    return files


def collect_files(root: Path) -> list[Path]:
    """Every non-directory entry below root, in a stable order.

    Symbolic links are listed but not followed into directories; a link to a
    file is read like the file, a dangling one is reported when it is read.
    """
    found = []
    for dirpath, dirnames, filenames in os.walk(root, onerror=_report_walk_error):
        dirnames.sort()
        found.extend(Path(dirpath) / name for name in sorted(filenames))
    return found


def _report_walk_error(error: OSError) -> None:
    log.warning("skipping %s: %s", shown(error.filename), error.strerror or error)


def shown(path: Path | str) -> str:
    """A path as printable text, even when its name is not valid UTF-8."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def read_text(path: Path) -> str | None:
    """The file's text, or None (with a warning) when it is not readable UTF-8 text."""
    if path.exists() and not path.is_file():
        # A FIFO would block the read forever; devices and sockets are no documents.
        log.warning("skipping %s: not a regular file", shown(path))
        return None
    try:
        data = path.read_bytes()
    except OSError as error:
        log.warning("skipping %s: %s", shown(path), error.strerror or error)
        return None
    if b"\0" in data:
        log.warning("skipping %s: binary file (contains NUL bytes)", shown(path))
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        log.warning(
            "skipping %s: not UTF-8 text (%s at byte %d)", shown(path), error.reason, error.start
        )
        return None


# ---- shingling ------------------------------------------------------------------


@dataclass
class Document:
    path: Path
    shingles: list[str]


def load_documents(paths: Sequence[Path], ngram: int) -> list[Document]:
    documents = []
    for path in progress(paths, "read", total=len(paths), unit="file"):
        text = read_text(path)
        if text is None:
            continue
        items = shingles(text, ngram)
        if not items:
            # All empty sets share one sketch; they would all look like duplicates.
            log.warning("skipping %s: no words", shown(path))
            continue
        documents.append(Document(path, items))
    return documents


# ---- sketching ------------------------------------------------------------------


def sketch_documents(
    shingle_sets: Sequence[Sequence[str]], size: int, seed: int = 42, chunk: int = 256
) -> np.ndarray:
    """One sketch row per shingle set, as a (len(shingle_sets), size) uint64 array.

    A single batch call would do; chunks only exist so the bar can move.
    """
    sketcher = Velmora.FastSimilaritySketch(size, seed)
    out = np.empty((len(shingle_sets), size), dtype=np.uint64)
    starts = range(0, len(shingle_sets), chunk)
    for start in progress(starts, "sketch", total=len(starts), unit="chunk"):
        part = list(shingle_sets[start : start + chunk])
        out[start : start + len(part)] = sketcher.batch(part)
    return out


# ---- candidates and confirmation ------------------------------------------------


def candidate_pairs(index: Velmora.LSH, sketches: np.ndarray) -> np.ndarray:
    """(k, 2) array of item ids i < j that share a band, from one batch query."""
    flat, indptr = index.query(sketches, format="csr")
    counts = np.diff(indptr).astype(np.int64)
    left = np.repeat(np.arange(len(sketches), dtype=np.uint64), counts)
    # Each pair is reported from both ends, and every row finds itself: keep i < j.
    keep = flat > left
    return np.stack([left[keep], flat[keep]], axis=1).astype(np.int64)


def confirm_pairs(
    sketches: np.ndarray, pairs: np.ndarray, threshold: float
) -> list[tuple[int, int, float]]:
    """The candidate pairs whose estimated Jaccard similarity reaches the threshold."""
    confirmed = []
    for i, j in progress(pairs.tolist(), "confirm", total=len(pairs), unit="pair"):
        similarity = Velmora.estimate_jaccard(sketches[i], sketches[j])
        if similarity >= threshold:
            confirmed.append((i, j, similarity))
    return confirmed


# ---- the whole pipeline ---------------------------------------------------------


@dataclass
class Result:
    documents: list[Document]
    choice: BandChoice
    num_candidates: int
    confirmed: list[tuple[int, int, float]]
    clusters: list[list[int]]
    timings: dict[str, float] = field(default_factory=dict)


def find_near_duplicates(
    paths: Sequence[Path], threshold: float = 0.8, size: int = 128, ngram: int = 5
) -> Result:
    timings: dict[str, float] = {}
    with stage("read + shingle", timings):
        documents = load_documents(paths, ngram)
    with stage("choose bands", timings):
        choice = choose_bands(threshold, size)
    if not documents:
        return Result(documents, choice, 0, [], [], timings)
    with stage("sketch", timings):
        sketches = sketch_documents([d.shingles for d in documents], size)
    with stage("index", timings):
        index = Velmora.LSH(size, choice.bands)
        index.insert(sketches)  # item ids are the row numbers 0..n-1
    with stage("candidates", timings):
        pairs = candidate_pairs(index, sketches)
    with stage("confirm", timings):
        confirmed = confirm_pairs(sketches, pairs, threshold)
    with stage("cluster", timings):
        clusters = cluster_pairs(len(documents), ((i, j) for i, j, _ in confirmed))
    return Result(documents, choice, len(pairs), confirmed, clusters, timings)


def display_name(path: Path, root: Path) -> str:
    try:
        return shown(path.relative_to(root))
    except ValueError:
        return shown(path)


def print_report(
    result: Result,
    root: Path,
    top: int,
    threshold: float,
    size: int,
    ngram: int,
    num_files: int,
    out=None,
    names_per_cluster: int = 8,
) -> None:
    docs, choice = result.documents, result.choice
    out = sys.stdout if out is None else out

    def p(*parts):
        print(*parts, file=out)

    p(
        f"{len(docs)} documents of {num_files} files ({num_files - len(docs)} skipped), "
        f"{ngram}-word shingles, sketch size {size}"
    )
    p(
        f"LSH: {choice.bands} bands x {choice.rows} rows for threshold {threshold:g} "
        f"(false-positive area {choice.false_positive:.4f}, "
        f"false-negative area {choice.false_negative:.4f})"
    )
    in_clusters = sum(len(c) for c in result.clusters)
    p(
        f"{result.num_candidates} candidate pairs, {len(result.confirmed)} confirmed; "
        f"{len(result.clusters)} clusters holding {in_clusters} documents"
    )

    members = {}
    for i, j, s in result.confirmed:
        members.setdefault(i, []).append(s)
        members.setdefault(j, []).append(s)
    for rank, cluster in enumerate(result.clusters[:top], 1):
        sims = [s for i in cluster for s in members.get(i, [])]
        p(
            f"\n#{rank}: {len(cluster)} documents (estimated Jaccard of linked pairs "
            f"{min(sims):.2f}..{max(sims):.2f})"
        )
        for i in cluster[:names_per_cluster]:
            p(f"    {display_name(docs[i].path, root)}")
        if len(cluster) > names_per_cluster:
            p(f"    ... and {len(cluster) - names_per_cluster} more")

    p("\nstage             seconds")
    for name, seconds in result.timings.items():
        p(f"  {name:<15} {seconds:8.3f}")
    p(f"  {'total':<15} {sum(result.timings.values()):8.3f}")


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Find near-duplicate text files with FastSimilaritySketch and LSH."
    )
    parser.add_argument(
        "directory",
        nargs="?",
        type=Path,
        help="read every file below this directory instead of the Debian license texts",
    )
    parser.add_argument(
        "--threshold",
        type=float,
        default=0.8,
        help="Jaccard similarity that makes two documents duplicates (default 0.8)",
    )
    parser.add_argument(
        "--size",
        type=int,
        default=128,
        help="sketch size t, a power of two up to 4096 (default 128)",
    )
    parser.add_argument("--ngram", type=int, default=5, help="words per shingle (default 5)")
    parser.add_argument(
        "--top", type=int, default=10, help="how many of the largest clusters to print (default 10)"
    )
    args = parser.parse_args(argv)
    if not 0.0 < args.threshold < 1.0:
        parser.error("--threshold must lie strictly between 0 and 1")
    if args.ngram < 1:
        parser.error("--ngram must be at least 1")
    if not (1 <= args.size <= 4096 and args.size & (args.size - 1) == 0):
        parser.error("--size must be a power of two from 1 to 4096")
    if args.directory is not None and not args.directory.is_dir():
        parser.error(f"{args.directory} is not a directory")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    if not log.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("warning: %(message)s"))
        log.addHandler(handler)

    timings: dict[str, float] = {}
    with stage("list files", timings):
        if args.directory is None:
            root, paths = DEFAULT_ROOT, default_corpus()
        else:
            root, paths = args.directory, collect_files(args.directory)
    if not paths:
        print(f"no files found under {args.directory or DEFAULT_ROOT}", file=sys.stderr)
        return 1

    result = find_near_duplicates(paths, args.threshold, args.size, args.ngram)
    result.timings = {**timings, **result.timings}
    print_report(result, root, args.top, args.threshold, args.size, args.ngram, len(paths))
    return 0


if __name__ == "__main__":
    sys.exit(main())

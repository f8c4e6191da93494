"""``velmora-dedup decontaminate``: find corpus documents that contain reference items.

A corpus document is contaminated by a reference item (a benchmark question,
an evaluation passage) when at least ``--min-overlap`` of the item's distinct
word n-grams occur in the document: containment of the item in the document,
so a short item inside a long page counts as fully there. N-grams are those
of the word shingles (word-mode normalised text: lowercase letters and digits,
n words joined by one space, hashed to 64 bits). An item of fewer than
``--ngram`` words (but one at least) is one n-gram of all its words, found
wherever the document has those words in a row; an item without a word can
never match and is counted in the summary.

The reference is read once into a native hash map (n-gram hash -> the items
holding it): while it is read, 16 bytes per (n-gram, item); once built, 4 bytes
per (n-gram, item) and a flat-table slot of 16 bytes, 18 to 37 bytes with its
load, per distinct n-gram. The corpus is streamed: each batch's documents are
normalised and looked up natively, on every core, with no Python object per
n-gram; per document, the distinct n-grams found are counted per item.

Outputs (``--output-dir``): ``contamination.parquet`` (``id``: the corpus
document as the main command names it; ``reference_id``: the item's
``--reference-id-field`` (for JSON Lines ``id`` unless told), else its
file:line or file:row; ``overlap``:
matched / the item's distinct n-grams; ``matched``), one row per
contaminated (document, item) pair in corpus order; with ``--write-clean``
the corpus without its contaminated documents in the input format under
``clean/`` (the records that were no documents passed through, as in the
deduplicated copy); ``summary.json``, written last.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np
import pyarrow as pa

from velmora_dedup import _native
from velmora_dedup.config.passes import DecontaminateOptions
from velmora_dedup.config.read import check_stdin, is_stdin
from velmora_dedup.errors import BadInputError, OptionError, RunError
from velmora_dedup.io import (
    Problems,
    ReadOptions,
    read_batches,
    staging,
    write_deduplicated,
    write_table,
)
from velmora_dedup.io.problems import flags_of
from velmora_dedup.io.progress import ReadProgress
from velmora_dedup.io.stdin import StdinSpool
from velmora_dedup.io.tables import SUMMARY
from velmora_dedup.io.writers import RunPass, snapshot_sources, write_summary
from velmora_dedup.passes.common import (
    utf8_batch,
)
from velmora_dedup.results.resources import peak_rss_mb
from velmora_dedup.results.run import open_inputs
from velmora_dedup.results.stages import StageTimer

__all__ = [
    "CONTAMINATION_SCHEMA",
    "DECONTAMINATE_PASS",
    "OUTPUT_NAMES",
    "Reference",
    "check_reference",
    "load_reference",
    "run",
]

CONTAMINATION = "contamination.parquet"
CLEAN = "clean"
OUTPUT_NAMES = (CONTAMINATION, CLEAN, SUMMARY)
# clean/ has the layout of the deduplicated copy, under its own name.
DECONTAMINATE_PASS = RunPass("decontaminate", OUTPUT_NAMES, copy_dir=CLEAN)
CONTAMINATION_SCHEMA = pa.schema(
    [
        ("id", pa.string()),
        ("reference_id", pa.string()),
        ("overlap", pa.float64()),
        ("matched", pa.int64()),
    ]
)


@dataclass
class Reference:
    """The reference items, indexed."""

    index: _native.ReferenceIndex
    ids: pa.Array  # string, one per item
    totals: np.ndarray  # int64 distinct n-grams per item
    text_bytes: int


def load_reference(
    sources, read: ReadOptions, ngram: int, problems: Problems, progress: str | bool = False
) -> Reference:
    """Every reference item of ``sources`` in the native n-gram index."""
    index = _native.ReferenceIndex(ngram)
    ids, totals, text_bytes, count = [], [], 0, 0
    with ReadProgress(progress, "reference", sources, unit="item") as bar:
        for batch in read_batches(sources, read, problems):
            data, offsets = utf8_batch(batch.texts)
            totals.append(index.add(data, offsets, count))
            ids.append(batch.ids)
            count += len(batch)
            text_bytes += batch.text_bytes
            bar.batch(batch)
    return Reference(
        index,
        pa.concat_arrays(ids) if ids else pa.array([], pa.string()),
        np.concatenate(totals) if totals else np.zeros(0, np.int64),
        text_bytes,
    )


@dataclass
class _Scan:
    keep: np.ndarray  # per corpus document: not contaminated
    positions: np.ndarray
    pairs: int
    text_bytes: int


def _scan(
    sources,
    read: ReadOptions,
    reference: Reference,
    options: DecontaminateOptions,
    problems: Problems,
    found: list[_Scan],
    progress: str | bool,
) -> Iterator[pa.RecordBatch]:
    """The contaminated pairs of the corpus, a record batch per corpus batch."""
    keep, positions, count = [], [], 0
    scan = _Scan(np.zeros(0, bool), np.zeros(0, np.int64), 0, 0)
    with ReadProgress(progress, "scan", sources) as bar:
        for batch in read_batches(sources, read, problems):
            data, offsets = utf8_batch(batch.texts)
            doc, item, matched = reference.index.match(
                data, offsets, options.min_overlap, options.threads, count
            )
            here = np.ones(len(batch), dtype=bool)
            here[doc] = False
            keep.append(here)
            positions.append(batch.position)
            count += len(batch)
            scan.text_bytes += batch.text_bytes
            scan.pairs += len(doc)
            bar.batch(batch)
            if len(doc):
                yield pa.record_batch(
                    [
                        batch.ids.take(pa.array(doc)),
                        reference.ids.take(pa.array(item)),
                        pa.array(matched / reference.totals[item], pa.float64()),
                        pa.array(matched, pa.int64()),
                    ],
                    schema=CONTAMINATION_SCHEMA,
                )
    scan.keep = np.concatenate(keep) if keep else np.zeros(0, bool)
    scan.positions = np.concatenate(positions) if positions else np.zeros(0, np.int64)
    found.append(scan)


def run(
    corpus: list[str],
    references: list[str],
    output_dir: str,
    options: DecontaminateOptions,
    read: ReadOptions | None = None,
    reference_read: ReadOptions | None = None,
    strict: bool = False,
    progress: str | bool = False,
) -> dict:
    """Scan ``corpus`` for the items of ``references``; writes the outputs, returns the summary."""
    read = read or ReadOptions()
    reference_read = reference_read or ReadOptions()
    check_stdin(corpus, read)
    check_reference(references)
    with StdinSpool(corpus, read) as spool:
        return _run(
            spool.inputs, references, output_dir, options, read, reference_read, strict, progress
        )


def check_reference(references: list[str]) -> None:
    """Standard input is for the corpus only: a reference is a file (or files) the
    run reads once, but the corpus may be the stream already."""
    given = [arg for arg in references if is_stdin(arg)]
    if given:
        raise OptionError(
            f"--reference cannot be standard input ({given[0]}): give the reference as a file"
        )


def _reference_flags(read: ReadOptions) -> dict[str, tuple[str, str | None]]:
    """The reference's fields and columns, by the command's flags for them."""
    text, name = "--reference-text-field", "--reference-id-field"
    return flags_of(read, text_field=text, column=text, id_field=name, id_column=name)


def _run(
    corpus: list[str],
    references: list[str],
    output_dir: str,
    options: DecontaminateOptions,
    read: ReadOptions,
    reference_read: ReadOptions,
    strict: bool,
    progress: bool,
) -> dict:
    """As :func:`run`, the corpus's standard input (if any) already a file."""
    problems = Problems(strict=strict)
    timer = StageTimer()
    try:
        reference_sources = open_inputs(references, reference_read, problems)
    except RunError as error:
        raise RunError(f"--reference: {error}") from None
    sources = open_inputs(corpus, read, problems)
    with staging(output_dir, DECONTAMINATE_PASS) as stage:
        snapshots = snapshot_sources(sources) if options.write_clean else None
        with timer("reference"):
            reference = load_reference(
                reference_sources, reference_read, options.ngram, problems, progress
            )
            reference_ngrams = reference.index.ngrams
        try:
            problems.check_read(
                len(reference.totals), len(reference_sources), _reference_flags(reference_read)
            )
        except BadInputError as error:
            said = str(error)  # (a missing field is named by its --reference flag already)
            raise BadInputError(said if said.startswith("--") else f"--reference: {said}") from None
        problems.restart_reading()  # what follows is the corpus's
        found: list[_Scan] = []
        with timer("scan"):
            write_table(
                stage.path(CONTAMINATION),
                CONTAMINATION_SCHEMA,
                _scan(sources, read, reference, options, problems, found, progress),
            )
        problems.finish()  # the reference and the corpus are read
        scan = found[0]
        problems.check_read(len(scan.keep), len(sources), flags_of(read))
        copied = None
        if options.write_clean:
            with timer("write clean"):
                copied = write_deduplicated(
                    stage.dir,
                    sources,
                    scan.keep,
                    read,
                    positions=scan.positions,
                    snapshots=snapshots,
                    subdir=DECONTAMINATE_PASS.copy_dir,
                    drop_bad=options.drop_bad,
                )
        scan_seconds = timer.stages["scan"]
        summary = {
            "documents": int(len(scan.keep)),
            "contaminated_documents": int((~scan.keep).sum()),
            "pairs": scan.pairs,
            "reference_items": int(len(reference.totals)),
            "reference_items_without_words": int((reference.totals == 0).sum()),
            "reference_ngrams": int(reference_ngrams),
            "ngram": options.ngram,
            "min_overlap": options.min_overlap,
            "bad_input": problems.total,
            "bad_input_kinds": dict(problems.counts),
            **(copied.summary() if copied is not None else {}),
            "bytes_in": scan.text_bytes,
            "reference_bytes": reference.text_bytes,
            "stages": {name: {"seconds": round(s, 4)} for name, s in timer.stages.items()},
            "mb_per_s": round(scan.text_bytes / 1e6 / scan_seconds, 2) if scan_seconds else None,
            "peak_rss_mb": peak_rss_mb(),
        }
        write_summary(stage, DECONTAMINATE_PASS, summary)
        stage.commit()
    return summary

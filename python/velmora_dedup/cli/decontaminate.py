"""``velmora-dedup decontaminate``: the command line of the decontamination pass."""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from velmora_dedup.cli.common import (
    add_progress_arguments,
    add_read_arguments,
    add_version,
    print_outputs,
    progress_of,
    read_options,
)
from velmora_dedup.config.fields import add_flag, add_flags, from_args
from velmora_dedup.config.passes import DecontaminateOptions
from velmora_dedup.config.read import ReadOptions, check_stdin
from velmora_dedup.passes.common import run_command
from velmora_dedup.passes.decontaminate import check_reference, run

EPILOG = """\
outputs (--output-dir): contamination.parquet (id, reference_id, overlap, matched:
each contaminated corpus document with each item it contains), with --write-clean
the corpus without its contaminated documents in its input format under clean/
(every other record byte for byte; records that are no documents copied as they
are unless --drop-bad), and summary.json, written last. A run replaces these from an earlier
decontaminate run in the directory and nothing else; a directory holding another
pass's run is refused.

exit codes: 0 success, 1 failed run (or bad input with --strict), 2 usage error.
"""


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velmora-dedup decontaminate",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Find the corpus documents that hold most of some reference item's "
        "word n-grams (benchmark contamination), and write the corpus without them.",
    )
    p.add_argument("inputs", nargs="+", metavar="CORPUS", help="files, directories or globs")
    p.add_argument(
        "--reference",
        nargs="+",
        required=True,
        metavar="REF",
        help="the reference items: files, directories or globs (one item per JSON Lines "
        "line, Parquet row or text file)",
    )
    add_flags(p, DecontaminateOptions, ("ngram", "min_overlap"))
    p.add_argument("-o", "--output-dir", required=True, metavar="DIR", help="where the outputs go")
    add_flags(p, DecontaminateOptions, ("write_clean", "drop_bad"))
    p.add_argument(
        "--reference-text-field",
        default="text",
        metavar="NAME",
        help="the reference's JSON Lines field or Parquet column of text (default text)",
    )
    p.add_argument(
        "--reference-id-field",
        default=None,
        metavar="NAME",
        help="the reference's JSON Lines field or Parquet column naming an item "
        "(default: a JSON Lines item's id field, else its file:line; a Parquet item's "
        "file:row; '' for file:line or file:row always)",
    )
    add_flag(p, DecontaminateOptions, "threads")
    add_read_arguments(p)
    add_progress_arguments(p, "no progress and no report")
    add_version(p)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        options = from_args(DecontaminateOptions, args)
        read = read_options(args)
        reference_read = ReadOptions(
            text_field=args.reference_text_field,
            column=args.reference_text_field,
            # not given: JSON Lines items by their id field, as the inputs are read
            id_field=ReadOptions.id_field
            if args.reference_id_field is None
            else args.reference_id_field,
            id_column=args.reference_id_field or None,
            batch_size=args.batch_size,
            max_document_bytes=args.max_document_bytes,
        )
        check_stdin(args.inputs, read)
        check_reference(args.reference)
    except ValueError as error:
        parser.error(str(error))
    result: dict = {}

    def go() -> None:
        result.update(
            run(
                args.inputs,
                args.reference,
                args.output_dir,
                options,
                read,
                reference_read,
                strict=args.strict,
                progress=progress_of(args),
            )
        )

    code = run_command(go)
    if code == 0 and not args.quiet:
        s = result
        print(
            f"{s['documents']} documents, {s['contaminated_documents']} contaminated "
            f"({s['pairs']} document-item pairs) by {s['reference_items']} reference items "
            f"of {s['ngram']}-word n-grams at overlap {s['min_overlap']:g}; "
            f"{s['bad_input']} bad inputs skipped; {s['mb_per_s']} MB/s"
        )
        print_outputs(args.output_dir)
    return code

"""How inputs are read: :class:`ReadOptions`."""

from __future__ import annotations

from dataclasses import dataclass

from velmora_dedup.config.fields import MAX_BATCH, MAX_COUNT, check_range, flag_of, flagged
from velmora_dedup.errors import OptionError

__all__ = [
    "DEFAULT_MAX_DOCUMENT_BYTES",
    "FORMAT_NAMES",
    "STDIN",
    "ReadOptions",
    "check_stdin",
    "is_stdin",
]

DEFAULT_MAX_DOCUMENT_BYTES = 64 << 20
# The input formats by name, in the order --format lists them (each one a module of
# velmora_dedup.io, registered there under the same name).
FORMAT_NAMES = ("text", "jsonl", "parquet")
# Standard input as an input, and the name its documents and warnings go by.
STDIN = "-"
_STDIN_NAMES = (STDIN, "/dev/stdin")


def is_stdin(arg: str) -> bool:
    """Whether an input argument names standard input (``-`` or ``/dev/stdin``)."""
    return arg in _STDIN_NAMES


def check_stdin(inputs: list[str], read: ReadOptions, what: str = "") -> None:
    """Refuses standard input where it cannot be read: given twice (it can be read
    only once), or with no ``--format`` (a stream has no name to tell its format)."""
    given = [arg for arg in inputs if is_stdin(arg)]
    if len(given) > 1:
        raise OptionError(f"{what}standard input ({' and '.join(given)}) can be read only once")
    if given and read.format == "auto":
        raise OptionError(
            f"{what}standard input ({given[0]}) has no file name to tell its format by: "
            f"say {flag_of(read, 'format')} jsonl, text or parquet"
        )


@dataclass
class ReadOptions:
    """How inputs are read; each field checks itself and names the command's flag."""

    # auto: by file name; or one format for every file
    format: str = flagged(
        "auto",
        "--format",
        "read every file as this format (default: by file name)",
        choices=("auto", *FORMAT_NAMES),
    )
    text_field: str = flagged(
        "text", "--text-field", "JSON Lines text field (default %(default)s)"
    )  # JSON Lines
    # A record's id is the value of this field (a string as it is, an integer in
    # decimal), else its file:line; None (or '' on the command line) reads no field.
    id_field: str | None = flagged(
        "id",
        "--id-field",
        "JSON Lines id field: a record's id is its value there when it has one, else "
        "its file:line (default %(default)s; '' for file:line always)",
        metavar="NAME",
    )
    column: str = flagged(
        "text", "--column", "Parquet text column (default %(default)s)"
    )  # Parquet
    id_column: str | None = flagged(None, "--id-column", "Parquet id column (default: file:row)")
    # documents per batch (each command says what it does with a batch)
    batch_size: int = flagged(
        4096, "--batch-size", "documents read at a time (default %(default)s)"
    )
    batch_bytes: int = 8 << 20  # input bytes per batch, so a batch of huge files stays bounded
    # JSON parsing threads: 1 parses on the calling thread, else Arrow's pool (the
    # dedup command sets them with the run's --threads)
    threads: int = flagged(0, "--threads")
    # The largest document, in bytes: a JSON Lines line (without its break), a text
    # file or a Parquet value. Bounds what one document can make the reader hold.
    max_document_bytes: int = flagged(
        DEFAULT_MAX_DOCUMENT_BYTES,
        "--max-document-bytes",
        "largest document in bytes: a JSON Lines line (without its line break), a "
        "text file or a Parquet text value; a longer one is warned about and skipped as "
        "bad input (such a line or file is never read whole) (default %(default)s, 64 MiB)",
        metavar="N",
    )
    # The field (JSON Lines) or column (Parquet) of each document's keep value, a
    # number; None reads none, and batches carry no keep values.
    keep_field: str | None = flagged(
        None,
        "--keep-field",
        "with --keep field: the JSON Lines field or Parquet column holding each "
        "document's number (higher is kept first; a missing or non-numeric value counts "
        "as missing, with a warning)",
        metavar="NAME",
    )

    def __post_init__(self) -> None:
        if self.id_field == "":
            # the command line's way to ask for positions: one spelling of "no field"
            self.id_field = None
        # Beyond these a value only reaches native code as an overflow; no run needs them.
        check_range(self, "batch_size", 1, MAX_BATCH)
        check_range(self, "max_document_bytes", 1, MAX_COUNT)
        if self.keep_field is not None:
            # The text is a string, so a keep value read from it would always be
            # missing. Only the formats the run can read are checked: with JSON Lines
            # forced, a keep field named like the (unused) Parquet column is fine.
            clashes = []
            if self.format in ("auto", "jsonl"):
                clashes.append(("text_field", self.text_field))
            if self.format in ("auto", "parquet"):
                clashes.append(("column", self.column))
            for name, value in clashes:
                if self.keep_field == value:
                    raise OptionError(
                        f"{flag_of(self, 'keep_field')} must differ from "
                        f"{flag_of(self, name)} ({value!r}): the text is no number"
                    )

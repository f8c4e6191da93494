"""Fields that know their command-line flag, and the checks that name it.

Each options field set from the command line carries its flag, help text,
metavar, choices and type in its metadata: the command builds its arguments
from them (:func:`add_flag`) and its options back from the parsed flags
(:func:`from_args`), so a default or a choice is written once, in the
dataclass; and a refusal names the flag a command user gives while a Python
caller finds the field of the same name.
"""

from __future__ import annotations

import argparse
from collections.abc import Iterable
from dataclasses import MISSING, Field, field, fields

from velmora_dedup.errors import OptionError

__all__ = [
    "MAX_BATCH",
    "MAX_COUNT",
    "add_flag",
    "add_flags",
    "check_range",
    "dest_of",
    "flag_of",
    "flagged",
    "from_args",
]

MAX_COUNT = (1 << 63) - 1
MAX_BATCH = 1 << 24  # documents per batch


def flagged(
    default,
    flag: str,
    help: str | None = None,
    *,
    metavar: str | None = None,
    choices: tuple | None = None,
    type=None,
    required: bool = False,
    short: str | None = None,
    **kwargs,
) -> Field:
    """A dataclass field set by the command's ``flag``.

    ``help`` may say ``%(default)s`` for the default; ``choices`` are those the
    flag offers (by default none: the field's own check refuses a bad value);
    ``type`` converts the flag's text (by default that of the default: int and
    float; text otherwise). A true-or-false field is a switch: its flag sets a field
    that defaults to false, and clears one that defaults to true (``--no-exact``).
    ``default`` ``MISSING`` makes the field, and the flag, required. ``short`` is
    the one-letter form of the flag (``-o``) for the flags typed most often.
    """
    metadata = {
        "flag": flag,
        "help": help,
        "metavar": metavar,
        "choices": choices,
        "type": type,
        "required": required or default is MISSING,
        "short": short,
    }
    if default is MISSING:
        return field(metadata=metadata, **kwargs)
    return field(default=default, metadata=metadata, **kwargs)


def flag_of(options, name: str) -> str:
    """The command's flag of field ``name`` of an options object (the name without one)."""
    for f in fields(options):
        if f.name == name:
            return f.metadata.get("flag", name)
    raise AttributeError(name)


def check_range(options, name: str, low: int, high: int) -> None:
    # Beyond such bounds a value only reaches native code as an overflow or as a
    # million threads started; no run needs them.
    if not low <= getattr(options, name) <= high:
        raise OptionError(f"{flag_of(options, name)} must be from {low} to {high}")


def _field(cls, name: str) -> Field:
    for f in fields(cls):
        if f.name == name:
            return f
    raise AttributeError(name)


def dest_of(f: Field) -> str:
    """The attribute argparse gives the value of ``f``'s flag (``--output-dir``: output_dir)."""
    return f.metadata["flag"].removeprefix("--").replace("-", "_")


def add_flag(parser, cls, name: str, **given):
    """Adds to ``parser`` (or one of its argument groups) the flag of field ``name`` of
    ``cls``, as its metadata says; ``given`` replaces what one command says otherwise."""
    f = _field(cls, name)
    meta = f.metadata
    kwargs: dict = {"help": meta["help"]}
    if isinstance(f.default, bool):
        # A switch: it sets a field that defaults to false and clears one that
        # defaults to true, so the flag itself always defaults to false.
        kwargs["action"] = "store_true"
    else:
        if f.default is not MISSING:
            kwargs["default"] = f.default
        kind = meta["type"]
        if kind is None and type(f.default) in (int, float):
            kind = type(f.default)
        if kind is not None:
            kwargs["type"] = kind
        for key in ("choices", "metavar"):
            if meta[key] is not None:
                kwargs[key] = meta[key]
    if meta["required"]:
        kwargs["required"] = True
    kwargs.update(given)
    # argparse names the value after the long flag, wherever the short one stands
    short = meta.get("short")
    return parser.add_argument(*([short] if short else []), meta["flag"], **kwargs)


def add_flags(parser, cls, names: Iterable[str]) -> None:
    """The flags of fields ``names`` of ``cls``, in that order."""
    for name in names:
        add_flag(parser, cls, name)


def from_args(cls, args: argparse.Namespace, names: Iterable[str] | None = None, **given):
    """``cls`` from the parsed flags of its fields ``names`` (default: every flagged
    field); ``given`` values are taken as they are."""
    chosen = None if names is None else set(names)
    for f in fields(cls):
        if "flag" not in f.metadata or f.name in given:
            continue
        if chosen is not None and f.name not in chosen:
            continue
        value = getattr(args, dest_of(f))
        given[f.name] = (not value) if f.default is True else value
    return cls(**given)

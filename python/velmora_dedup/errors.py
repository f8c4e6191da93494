"""The one base of every refusal a run can make.

A caller (and the command) catches :class:`DedupError` to tell a run that
cannot go on (bad input under ``--strict``, a refused saved index, an output
directory in use, ...) from a fault of the program; the message of each says
what to change, in one line.
"""

from __future__ import annotations

__all__ = ["DedupError", "RunError"]


class DedupError(Exception):
    """A run that cannot go on, for a reason its message gives in one line."""


class RunError(DedupError):
    """A run that cannot go on (no readable input, a lost cluster, ...)."""

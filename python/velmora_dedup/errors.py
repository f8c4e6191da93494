"""Every refusal a run can make, in one place.

A caller (and the command) catches :class:`DedupError` to tell a run that cannot
go on (bad input under ``--strict``, a refused saved index, an output directory in
use, ...) from a fault of the program; the message of each says what to change, in
one line. Each also derives from the builtin it stands for, so that code written
against the standard library's exceptions (``except ValueError`` around options,
``except OSError`` around storage) catches it as well.
"""

from __future__ import annotations

__all__ = [
    "BadInputError",
    "DedupError",
    "DirectoryBusyError",
    "InputChangedError",
    "OptionError",
    "RemoteStorageError",
    "ReportError",
    "RetuneError",
    "RunError",
    "SavedIndexError",
    "WorkSpaceError",
]


class DedupError(Exception):
    """A run that cannot go on, for a reason its message gives in one line."""


class OptionError(DedupError, ValueError):
    """An option, or a combination of options, a run cannot be made with."""


class RunError(DedupError, RuntimeError):
    """A run that cannot go on (no readable input, a lost cluster, ...)."""


class BadInputError(DedupError, ValueError):
    """Raised at the first bad input when the run is strict."""


class InputChangedError(DedupError, OSError):
    """An input file changed between the read and its deduplicated copy."""


class DirectoryBusyError(DedupError, OSError):
    """Another run holds the lock of a directory this run must write."""


class RemoteStorageError(DedupError, OSError):
    """A URL that cannot be used: no file system installed for it, or an unusable remote output."""


class WorkSpaceError(DedupError, OSError):
    """The work directory cannot take the sketches (full, gone, read-only)."""

    def __str__(self) -> str:
        # Raised as OSError(errno, message): the message alone, without "[Errno n]".
        return str(self.strerror)


class SavedIndexError(DedupError, OSError):
    """A saved index that cannot be used: missing, damaged, or made with other parameters."""


class RetuneError(DedupError, ValueError):
    """A run directory that cannot be decided again, or a threshold it cannot give."""


class ReportError(DedupError, ValueError):
    """A run directory the report cannot be drawn from."""

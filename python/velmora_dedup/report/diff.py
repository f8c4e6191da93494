"""Word differences of two documents, as HTML: each side from a little before the
first difference, bounded in words compared and in characters shown."""

from __future__ import annotations

import difflib
import html
import re

from velmora_dedup.config.report import ReportLimits

__all__ = ["word_diff"]


_TOKENS = re.compile(r"\S+|\s+")


def _tokens(text: str, limit: int, token_chars: int = 200) -> list[str]:
    """Words and the whitespace between them, at most ``limit`` words, each cut to
    ``token_chars`` characters (with a marker)."""
    out: list[str] = []
    words = 0
    for m in _TOKENS.finditer(text):
        token = m.group()
        if not token.isspace():
            words += 1
            if words > limit:
                out.append(" …")
                break
        if len(token) > token_chars:
            token = token[:token_chars] + ("…" if not token.isspace() else "")
        out.append(token)
    return out


def _render(tokens: list[str], marks: list[bool], tag: str, start: int, budget: int) -> str:
    """Tokens from ``start`` on, escaped, marked ones in ``tag``, at most ``budget``
    characters of them; a token that does not fit is cut, and a marker says so."""
    parts = ["… " if start > 0 else ""]
    used = 0
    i = start
    cut = False
    while i < len(tokens) and not cut:
        j = i
        run = []
        # a run of tokens of the same mark is one element
        while j < len(tokens) and marks[j] == marks[i]:
            room = budget - used
            if len(tokens[j]) > room:
                run.append(tokens[j][:room])
                used = budget
                cut = True
                break
            run.append(tokens[j])
            used += len(tokens[j])
            j += 1
        text = html.escape("".join(run))
        parts.append(f"<{tag}>{text}</{tag}>" if marks[i] and text.strip() else text)
        i = j
    if cut or i < len(tokens):
        parts.append(" …")
    return "".join(parts)


def word_diff(kept: str, removed: str, limits: ReportLimits) -> tuple[str, str, int]:
    """HTML of both documents from a little before their first difference, words only
    in the kept one in ``<del>``, words only in the removed one in ``<ins>``; and the
    number of differing words."""
    left = _tokens(kept, limits.diff_words, limits.token_chars)
    right = _tokens(removed, limits.diff_words, limits.token_chars)
    # Compare words only: whitespace differences are no difference of the text.
    lw = [i for i, t in enumerate(left) if not t.isspace()]
    rw = [i for i, t in enumerate(right) if not t.isspace()]
    matcher = difflib.SequenceMatcher(
        None, [left[i] for i in lw], [right[i] for i in rw], autojunk=False
    )
    lmark = [False] * len(left)
    rmark = [False] * len(right)
    first_l = first_r = None
    changed = 0
    for op, i1, i2, j1, j2 in matcher.get_opcodes():
        if op == "equal":
            continue
        changed += (i2 - i1) + (j2 - j1)
        for i in range(i1, i2):
            lmark[lw[i]] = True
        for j in range(j1, j2):
            rmark[rw[j]] = True
        if first_l is None:
            first_l, first_r = i1, j1
    # A space between two changed words belongs to the change: one mark, not two.
    for tokens, marks in ((left, lmark), (right, rmark)):
        for i in range(1, len(tokens) - 1):
            if tokens[i].isspace() and marks[i - 1] and marks[i + 1]:
                marks[i] = True
    if first_l is None:
        start_l = start_r = 0
    else:
        back = limits.context_words
        start_l = lw[max(first_l - back, 0)] if lw and first_l - back > 0 else 0
        start_r = rw[max(first_r - back, 0)] if rw and first_r - back > 0 else 0
    budget = limits.excerpt_chars
    return (
        _render(left, lmark, "del", start_l, budget),
        _render(right, rmark, "ins", start_r, budget),
        changed,
    )

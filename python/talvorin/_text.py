"""Text shown on a line of its own (the command line's lines, the marlith-2
host's log lines): what could move a terminal or break the line is written
as an escape, the rest as it is."""

import re

# Escaped: the control characters (C0, DEL and C1: Unicode's category Cc),
# the line and paragraph separators (U+2028, U+2029), lone surrogates (which
# stand for the bytes of a path's name that are not UTF-8), and the
# zero-width and bidirectional marks, embeddings, overrides and isolates
# (U+200B-U+200F, U+202A-U+202E, U+2066-U+2069), with which a name could be
# made to read as another.
_BEYOND_LATIN1 = r"\u2028\u2029\ud800-\udfff\u200b-\u200f\u202a-\u202e\u2066-\u2069"
_ESCAPED = re.compile(rf"[\x00-\x1f\x7f-\x9f{_BEYOND_LATIN1}]")
_ESCAPED_BUT_TABS = re.compile(rf"[\x00-\x08\x0a-\x1f\x7f-\x9f{_BEYOND_LATIN1}]")


def _escape(character):
    # As Python writes it in a string's repr: \t, \n, \r, \x1b, \x9b, \u2028, \u202e, \udc9b
    return character.encode("unicode_escape").decode("ascii")


def printable(text, *, keep_tabs=False):
    """`text` with each character that could move a terminal or break the
    line written as its escape; a tab stays a tab when `keep_tabs`."""
    pattern = _ESCAPED_BUT_TABS if keep_tabs else _ESCAPED
    return pattern.sub(lambda m: _escape(m.group()), text)


def printable_pieces(text):
    """printable(text) as a list, one item for each character of `text` (an
    escape is one item: a cut between items never cuts an escape)."""
    return [_escape(c) if _ESCAPED.match(c) else c for c in text]

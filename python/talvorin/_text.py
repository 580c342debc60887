"""Text shown on a line of its own (the command line's lines, the marlith-2
host's log lines): what could move a terminal or break the line is written
as an escape, the rest as it is."""

import re

# Escaped: the control characters (C0, DEL and C1: Unicode's category Cc),
# the line and paragraph separators (U+2028, U+2029), lone surrogates (which
# stand for the bytes of a path's name that are not UTF-8), and the invisible
# characters with which a name could be made to read as another: the
# zero-width and bidirectional marks, embeddings, overrides and isolates
# (U+061C, U+200B-U+200F, U+202A-U+202E, U+2066-U+2069), the word joiner and
# the invisible operators (U+2060-U+2064), the zero-width no-break space
# (U+FEFF) and the tag characters (U+E0000-U+E007F).
_BEYOND_LATIN1 = (r"\u061c\u2028\u2029\ud800-\udfff\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069"
                  r"\ufeff\U000e0000-\U000e007f")
_ESCAPED = re.compile(rf"[\x00-\x1f\x7f-\x9f{_BEYOND_LATIN1}]")
_ESCAPED_BUT_TABS = re.compile(rf"[\x00-\x08\x0a-\x1f\x7f-\x9f{_BEYOND_LATIN1}]")


def _escape(character):
    # As Python writes it in a string's repr (\t, \n, \x1b, \x9b, \u2028,
    # \u202e, \U000e0041), but for a byte of a name that is not UTF-8 (the
    # surrogate U+DC80-U+DCFF that stands for it): that is written as the
    # byte, \xff.
    code = ord(character)
    if 0xDC80 <= code <= 0xDCFF:
        return f"\\x{code - 0xDC00:02x}"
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

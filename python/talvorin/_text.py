"""Text shown on a line of its own (the command line's lines, the marlith-2
host's log lines): what could move a terminal or break the line is written
as an escape, the rest as it is."""

import bisect
import unicodedata

# Escaped: the control characters (C0, DEL and C1: Unicode's category Cc),
# the format characters (Cf: the zero-width and bidirectional marks,
# embeddings, overrides and isolates, the soft hyphen, the tags...), the line
# and paragraph separators (Zl, Zp), lone surrogates (Cs: they stand for the
# bytes of a path's name that are not UTF-8), and every default-ignorable
# code point: those a terminal shows as nothing, with which a name could be
# made to read as another (the Hangul fillers, the variation selectors, the
# combining grapheme joiner, and the code points Unicode keeps for more of
# them). The categories come from the interpreter's Unicode database.
_CATEGORIES = frozenset(("Cc", "Cf", "Zl", "Zp", "Cs"))

# Unicode's Default_Ignorable_Code_Point property (DerivedCoreProperties.txt),
# as first and last code point of each range; stable across Unicode versions.
_IGNORABLE = (
    (0x00AD, 0x00AD), (0x034F, 0x034F), (0x061C, 0x061C), (0x115F, 0x1160), (0x17B4, 0x17B5),
    (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164),
    (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3),
    (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF),
)
_IGNORABLE_FIRST = tuple(first for first, _ in _IGNORABLE)


def _ignorable(code):
    i = bisect.bisect_right(_IGNORABLE_FIRST, code) - 1
    return i >= 0 and code <= _IGNORABLE[i][1]


def _hidden(character):
    """Whether `character` is written as its escape."""
    code = ord(character)
    if 0x20 <= code < 0x7F:
        return False  # printable ASCII, most of what is shown
    return unicodedata.category(character) in _CATEGORIES or _ignorable(code)


def _escape(character):
    # As Python writes it in a string's repr (\t, \n, \x1b, \x9b, \xad,
    # \u2028, \u202e, \U000e0041), but for a byte of a name that is not UTF-8
    # (the surrogate U+DC80-U+DCFF that stands for it): that is written as
    # the byte, \xff.
    code = ord(character)
    if 0xDC80 <= code <= 0xDCFF:
        return f"\\x{code - 0xDC00:02x}"
    return character.encode("unicode_escape").decode("ascii")


def printable(text, *, keep_tabs=False):
    """`text` with each character that could move a terminal, break the
    line or hide from the reader written as its escape; a tab stays a tab
    when `keep_tabs`."""
    if text.isascii() and text.isprintable():
        return text
    return "".join(_escape(c) if _hidden(c) and not (keep_tabs and c == "\t") else c for c in text)


def printable_pieces(text):
    """printable(text) as a list, one item for each character of `text` (an
    escape is one item: a cut between items never cuts an escape)."""
    return [_escape(c) if _hidden(c) else c for c in text]

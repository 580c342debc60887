"""One escaper for every line shown: the command line's lines and the
marlith-2 host's log lines (talvorin._text)."""

import sys
import unicodedata

import pytest

import talvorin._cli as cli
from talvorin._marlith2 import _engine
from talvorin._text import printable


@pytest.mark.parametrize(
    "text, line, host_line",
    [
        ("a\tb", "a\\tb", "a\tb"),  # the one difference: a host's log line keeps its tabs
        ("a\nb\rc", "a\\nb\\rc", "a\\nb\\rc"),
        ("\x00\x07\x0b\x0c\x1f", "\\x00\\x07\\x0b\\x0c\\x1f", "\\x00\\x07\\x0b\\x0c\\x1f"),
        ("\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07", "\\x1b[2J\\x1b]0;title\\x07"),
        ("\x7f\x85\x9b2J", "\\x7f\\x85\\x9b2J", "\\x7f\\x85\\x9b2J"),  # DEL and C1 controls (NEL, CSI)
        ("a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c"),  # line and paragraph separators
        # A byte of a name that is not UTF-8 is shown as that byte; other lone surrogates as themselves.
        ("e\udc9b\udcff.mp4", "e\\x9b\\xff.mp4", "e\\x9b\\xff.mp4"),
        ("\ud800\udc7f\udd00\udfff", "\\ud800\\udc7f\\udd00\\udfff", "\\ud800\\udc7f\\udd00\\udfff"),
        # Zero-width and bidirectional marks: "\u202e" would show "evil4pm.exe" as "evilexe.mp4".
        ("evil\u202e4pm.exe", "evil\\u202e4pm.exe", "evil\\u202e4pm.exe"),
        ("a\u200bb\u200cc\u200dd\u200ee\u200ff", "a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff",
         "a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff"),
        ("\u202a\u202b\u202c\u202d\t\u2066\u2067\u2068\u2069",
         "\\u202a\\u202b\\u202c\\u202d\\t\\u2066\\u2067\\u2068\\u2069",
         "\\u202a\\u202b\\u202c\\u202d\t\\u2066\\u2067\\u2068\\u2069"),
        # Kept: every other character, a backslash too (an escape is never taken for the character).
        ("é — … \u00a0\ufffd \\x1b", "é — … \u00a0\ufffd \\x1b", "é — … \u00a0\ufffd \\x1b"),
        # The Arabic letter mark, the word joiner and invisible operators, the zero-width no-break space
        # (a byte order mark) and the tag characters, with which a name can hide text.
        ("a\u061cb\u2060c\u2064d\ufeffe\U000e0001\U000e0041\U000e007ff",
         "a\\u061cb\\u2060c\\u2064d\\ufeffe\\U000e0001\\U000e0041\\U000e007ff",
         "a\\u061cb\\u2060c\\u2064d\\ufeffe\\U000e0001\\U000e0041\\U000e007ff"),
        # Kept: the characters next to those ranges (a hair space, an unassigned U+2065, a soft hyphen, a
        # narrow no-break space, an Arabic sign, a variation selector beyond the tags).
        ("a\u200ab\u2065d\u00ade\u202ff\u061bg\ufefdh\U000e0100",) * 3,
    ],
)
def test_a_line_and_a_hosts_log_line_escape_alike_but_for_tabs(text, line, host_line):
    assert cli._shown(text) == line
    assert _engine._printable(text) == host_line


# The invisible ones: zero-width and bidirectional marks, the word joiner and
# invisible operators, the zero-width no-break space and the tag characters.
MARKS = {0x061C, *range(0x200B, 0x2010), *range(0x202A, 0x202F), *range(0x2060, 0x2065), *range(0x2066, 0x206A),
         0xFEFF, *range(0xE0000, 0xE0080)}


def test_escaped_are_the_control_characters_the_separators_lone_surrogates_and_the_marks():
    # As Unicode's categories Cc, Zl, Zp and Cs name them, and the marks, for every code point.
    for code in range(sys.maxunicode + 1):
        c = chr(code)
        escaped = printable(c) != c
        assert escaped == (unicodedata.category(c) in ("Cc", "Zl", "Zp", "Cs") or code in MARKS), hex(code)
        if escaped:
            # As a string's repr writes it, but a byte of a name that is not UTF-8: as that byte.
            as_byte = 0xDC80 <= code <= 0xDCFF
            assert printable(c) == (f"\\x{code & 0xFF:02x}" if as_byte else repr(c)[1:-1]), hex(code)

"""One escaper for every line shown: the command line's lines and the
marlith-2 host's log lines (talvorin._text)."""

import sys
import unicodedata

import pytest

import talvorin.__main__ as cli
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
        ("e\udc9b.mp4", "e\\udc9b.mp4", "e\\udc9b.mp4"),  # a byte of a name that is not UTF-8
        # Zero-width and bidirectional marks: "\u202e" would show "evil4pm.exe" as "evilexe.mp4".
        ("evil\u202e4pm.exe", "evil\\u202e4pm.exe", "evil\\u202e4pm.exe"),
        ("a\u200bb\u200cc\u200dd\u200ee\u200ff", "a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff",
         "a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff"),
        ("\u202a\u202b\u202c\u202d\t\u2066\u2067\u2068\u2069",
         "\\u202a\\u202b\\u202c\\u202d\\t\\u2066\\u2067\\u2068\\u2069",
         "\\u202a\\u202b\\u202c\\u202d\t\\u2066\\u2067\\u2068\\u2069"),
        # Kept: every other character, a backslash too (an escape is never taken for the character).
        ("é — … \u00a0\ufffd \\x1b", "é — … \u00a0\ufffd \\x1b", "é — … \u00a0\ufffd \\x1b"),
        # Kept: the formatting characters next to those ranges (a hair space, a word joiner, a soft hyphen).
        ("a\u200ab\u2060c\u2065d\u00ade\u202ff",) * 3,
    ],
)
def test_a_line_and_a_hosts_log_line_escape_alike_but_for_tabs(text, line, host_line):
    assert cli._shown(text) == line
    assert _engine._printable(text) == host_line


MARKS = [*range(0x200B, 0x2010), *range(0x202A, 0x202F), *range(0x2066, 0x206A)]  # zero-width and bidi


def test_escaped_are_the_control_characters_the_separators_lone_surrogates_and_the_marks():
    # As Unicode's categories Cc, Zl, Zp and Cs name them, and the marks, for every code point.
    for code in range(sys.maxunicode + 1):
        c = chr(code)
        escaped = printable(c) != c
        assert escaped == (unicodedata.category(c) in ("Cc", "Zl", "Zp", "Cs") or code in MARKS), hex(code)
        if escaped:
            assert printable(c) == repr(c)[1:-1], hex(code)  # as a string's repr writes it

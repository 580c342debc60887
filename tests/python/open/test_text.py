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
        # The soft hyphen, the Mongolian vowel separator, the deprecated format characters, the Hangul
        # fillers and the variation selectors: shown as nothing, they make "a\u3164b" read as "ab".
        ("a\u00adb\u180ec\u206a\u206fd\u115f\u1160e\u3164\uffa0f\ufe0fg\U000e0100",
         "a\\xadb\\u180ec\\u206a\\u206fd\\u115f\\u1160e\\u3164\\uffa0f\\ufe0fg\\U000e0100",
         "a\\xadb\\u180ec\\u206a\\u206fd\\u115f\\u1160e\\u3164\\uffa0f\\ufe0fg\\U000e0100"),
        # Kept: the characters next to those ranges (a hair space, a narrow no-break space, an Arabic
        # sign, a Hangul letter, a halfwidth Hangul letter, an unassigned code point beyond the ignorable ones).
        ("a\u200ab\u202ff\u061bg\u3165h\uffa1i\ufefdj\U000e1000",) * 3,
    ],
)
def test_a_line_and_a_hosts_log_line_escape_alike_but_for_tabs(text, line, host_line):
    assert cli._shown(text) == line
    assert _engine._printable(text) == host_line


# Unicode's default-ignorable code points (Default_Ignorable_Code_Point in
# DerivedCoreProperties.txt), written out here apart from the escaper's own.
IGNORABLE = {0x00AD, 0x034F, 0x061C, 0x115F, 0x1160, 0x17B4, 0x17B5, *range(0x180B, 0x1810), *range(0x200B, 0x2010),
             *range(0x202A, 0x202F), *range(0x2060, 0x2070), 0x3164, *range(0xFE00, 0xFE10), 0xFEFF, 0xFFA0,
             *range(0xFFF0, 0xFFF9), *range(0x1BCA0, 0x1BCA4), *range(0x1D173, 0x1D17B), *range(0xE0000, 0xE1000)}


def test_escaped_are_the_control_and_format_characters_the_separators_surrogates_and_the_ignorable():
    # As Unicode's categories Cc, Cf, Zl, Zp and Cs name them, and the default-ignorable code points,
    # for every code point.
    for code in range(sys.maxunicode + 1):
        c = chr(code)
        escaped = printable(c) != c
        assert escaped == (unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp", "Cs") or code in IGNORABLE), hex(code)
        if escaped:
            # As a string's repr writes it (the same notation for the ignorable letters and marks that
            # repr keeps), but a byte of a name that is not UTF-8: as that byte.
            as_byte = 0xDC80 <= code <= 0xDCFF
            shown = repr(c)[1:-1]
            if shown == c:
                shown = f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"
            assert printable(c) == (f"\\x{code & 0xFF:02x}" if as_byte else shown), hex(code)

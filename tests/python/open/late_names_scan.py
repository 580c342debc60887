"""Finds, in the C++ of talvorin._open, the Python names it looks up only when a
call runs (see test_late_names.py, which holds the list of them).

The call forms read, per source file, with comments left out:
- global("N") and its .attr("a") chain            -> talvorin._open:N.a
- import_from("M", "N") and its .attr chain       -> M:N...
- py::module_::import("M"), import_module("M")
  and its .attr chain                             -> M:... (M alone when bare)
- PyImport_ImportModule("M"), also handed to
  into_python(PyImport_ImportModule, "M")         -> M
- the class-name argument of the user-error helpers
  (refuse, raise_refused, raise_plain, raise_user_error, refuse_with) and
  `cls = "N"`                                      -> talvorin._open:N
- `v.attr("a")` where the same file sets `v = <one of the forms above>;`
"""

import re
from pathlib import Path

OPEN_SRC = Path(__file__).resolve().parents[3] / "src" / "open"
OPEN = "talvorin._open"

_STR = r'"([^"\\]*)"'
_CHAIN = r'((?:\s*\.attr\(\s*"\w+"\s*\))*)'
_ATTR = re.compile(r'\.attr\(\s*"(\w+)"\s*\)')

# Each form: a pattern and how its groups give (module, leading name).
_FORMS = [
    (re.compile(r'(?<![\w.])global\(\s*' + _STR + r'\s*\)' + _CHAIN), lambda g: (OPEN, g[0]), 1),
    (re.compile(r'(?<![\w.])import_from\(\s*' + _STR + r'\s*,\s*' + _STR + r'\s*\)' + _CHAIN),
     lambda g: (g[0], g[1]), 2),
    (re.compile(r'py::module_::import\(\s*' + _STR + r'\s*\)' + _CHAIN), lambda g: (g[0], ""), 1),
    (re.compile(r'(?<![\w.:])import_module\(\s*' + _STR + r'\s*\)' + _CHAIN), lambda g: (g[0], ""), 1),
    (re.compile(r'PyImport_ImportModule\(\s*' + _STR + r'\s*\)()'), lambda g: (g[0], ""), 1),
    (re.compile(r'into_python\(\s*PyImport_ImportModule\s*,\s*' + _STR + r'\s*\)()'), lambda g: (g[0], ""), 1),
    (re.compile(r'(?<![\w.])(?:refuse|raise_refused|raise_plain|raise_user_error|refuse_with)\(\s*'
                + _STR + r'()'), lambda g: (OPEN, g[0]), 1),
    (re.compile(r'(?<![\w.])cls\s*=\s*' + _STR + r'()'), lambda g: (OPEN, g[0]), 1),
]

# `v = <form>;`: the variable then stands for what the form reaches.
_BOUND = re.compile(r'(?<![\w.])(\w+)\s*=\s*$')


def strip_comments(text):
    """C++ source with // and /* */ comments blanked (string literals kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _entry(module, name):
    return f"{module}:{name}" if name else module


def scan_text(text):
    """The late names one C++ source reaches, as "module:dotted.name" strings
    ("module" alone for an import with no attribute read)."""
    code = strip_comments(text)
    found = set()
    bound = {}
    for pattern, head, chain_group in _FORMS:
        for m in pattern.finditer(code):
            groups = m.groups()
            module, name = head(groups)
            chain = _ATTR.findall(groups[chain_group])
            dotted = ".".join([p for p in [name] if p] + chain)
            found.add(_entry(module, dotted))
            var = _BOUND.search(code[max(0, m.start() - 120):m.start()])
            rest = code[m.end():m.end() + 3].lstrip()
            if var and rest.startswith(";"):
                bound[var.group(1)] = (module, dotted)
    for var, (module, dotted) in bound.items():
        uses = re.compile(r'(?<![\w.])' + re.escape(var) + r'((?:\s*\.attr\(\s*"\w+"\s*\))+)')
        for m in uses.finditer(code):
            chain = _ATTR.findall(m.group(1))
            found.add(_entry(module, ".".join([p for p in [dotted] if p] + chain)))
    return found


def scan_sources(root=OPEN_SRC):
    """{path relative to src/open: its late names} for every .cpp and .h under it."""
    result = {}
    for path in sorted(root.rglob("*")):
        if path.suffix in (".cpp", ".h") and path.is_file():
            names = scan_text(path.read_text(encoding="utf-8"))
            if names:
                result[path.relative_to(root).as_posix()] = names
    return result

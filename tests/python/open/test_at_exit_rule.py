"""The at-exit rule (src/common/py_exit.h), read from the C++ sources.

A daemon thread that CPython ends at the interpreter's end must park in a
frame of ours that holds nothing: so the GIL is released only through
without_gil, and _open calls into Python code only through into_python (call,
next_item, answer_signals, import_module, import_from). A release or a call
made any other way works at every other time, and fails only in a program
that ends at the wrong moment (SIGSEGV or abort), so these tests read the
sources for the forms that bypass the primitives.
"""

import re
from pathlib import Path

import pytest

from late_names_scan import strip_comments

SRC = Path(__file__).resolve().parents[3] / "src"

# The modules loaded into a user's interpreter: talvorin._open and
# talvorin._ffdecode (src/open), talvorin._o2u.host (src/o2u), and the code
# they share (src/common). Left out: src/marlith2, the render host program,
# which embeds its own interpreter and never finalizes it (it leaves by
# std::_Exit), and its test-only module (src/marlith2/testing).
DELIVERABLES = ["open", "o2u", "common"]

# The forms that give up the GIL or take it back.
_GIL = re.compile(r"(?<![\w])(gil_scoped_release|gil_scoped_acquire|Py_BEGIN_ALLOW_THREADS|Py_UNBLOCK_THREADS"
                  r"|PyEval_SaveThread|PyEval_RestoreThread|PyEval_ReleaseThread|PyEval_AcquireThread"
                  r"|PyGILState_Ensure)\b")

# The one place they may stand: the primitives themselves.
GIL_ALLOWED = {"common/py_exit.h"}

# C-API functions that run Python code (or release the GIL), when called
# directly instead of being handed to into_python(f, args...).
_RAW_C_API = re.compile(
    r"(?<![\w.:])(PyObject_Call\w*|PyObject_Vectorcall\w*|PyObject_GetIter|PyIter_Next|PyImport_\w+"
    r"|PyErr_CheckSignals|PyRun_\w+|PyEval_EvalCode\w*)\s*\(")
# A built-in exception class made through the C API runs only C code.
_BUILTIN_EXCEPTION = re.compile(r"PyObject_CallFunction\s*\(\s*PyExc_\w+\s*,")

# pybind11's call of an object: `<...>.attr("f")(...)`, or a callable that a
# lookup of ours gave called at once.
_ATTR_CALL = re.compile(r'\.attr\(\s*"(\w+)"\s*\)\s*\(')
_LOOKUP_CALL = re.compile(r'(?<![\w.:])(global|import_from|import_module|getattr_or_none)\(([^()]*)\)\s*\(')
# str's own methods (C code on a str value of ours) are left out.
STR_METHODS = {"join", "strip", "format"}
# pybind11's module import, which calls into Python outside into_python.
_PYBIND_IMPORT = re.compile(r"py::module_::import\s*\(")
# A local Python object called as a function: `py::object f = ...; f(...)`.
_STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')
_LOCAL_OBJECT = re.compile(r"\bpy::(?:object|module_|function)\s+(\w+)\s*[=;{]")

# The files where _open's calls into Python are made by the primitives.
CALL_ALLOWED = {"open/pymod.cpp", "open/pymod.h"}


def gil_releases(code):
    """The GIL forms in one source (comments left out)."""
    return _GIL.findall(strip_comments(code))


def raw_calls(code):
    """The calls into Python made outside into_python in one source, each as
    the text that makes it."""
    code = strip_comments(code)
    found = []
    for m in _RAW_C_API.finditer(code):
        if _BUILTIN_EXCEPTION.match(code, m.start()):
            continue
        found.append(m.group(0).rstrip("( \n"))
    found += [m.group(0) for m in _PYBIND_IMPORT.finditer(code)]
    found += [f'.attr("{m.group(1)}")(' for m in _ATTR_CALL.finditer(code) if m.group(1) not in STR_METHODS]
    found += [f"{m.group(1)}({m.group(2)})(" for m in _LOOKUP_CALL.finditer(code)]
    # Names read in code alone (string literals blanked); a constructor's
    # initializer list (a line that starts with ":") constructs members.
    bare = "\n".join("" if line.lstrip().startswith(":") else line
                     for line in _STRING.sub('""', code).split("\n"))
    for name in sorted(set(_LOCAL_OBJECT.findall(bare))):
        found += [f"{name}(" for _ in re.finditer(r"(?<![\w.:>])" + re.escape(name) + r"\s*\(", bare)]
    return found


def _sources(*roots):
    for root in roots:
        for path in sorted((SRC / root).rglob("*")):
            if path.suffix in (".cpp", ".h") and path.is_file():
                yield path.relative_to(SRC).as_posix(), path.read_text(encoding="utf-8")


def test_the_gil_is_released_only_through_without_gil():
    found = {rel: forms for rel, text in _sources(*DELIVERABLES)
             if rel not in GIL_ALLOWED and (forms := gil_releases(text))}
    assert not found, f"GIL released or taken outside common/py_exit.h: {found}"
    # The primitives are where the scan says.
    assert "PyEval_SaveThread" in gil_releases((SRC / "common/py_exit.h").read_text())


def test_open_calls_into_python_only_through_into_python():
    found = {rel: calls for rel, text in _sources("open")
             if rel not in CALL_ALLOWED and (calls := raw_calls(text))}
    assert not found, f"calls into Python outside into_python: {found}"


@pytest.mark.parametrize("code, expected", [
    # Handed to the primitive, or a built-in exception: nothing.
    ('steal_or_raise(into_python(PyObject_GetIter, o.ptr()));', []),
    ('into_python(PyImport_ImportModule, "m");', []),
    ('PyObject_CallFunction(PyExc_OSError, "iO", e, p);', []),
    ('call(global("_x"), a); py::str("").attr("join")(parts);', []),
    ('py::object f = global("_f");\n call(f, 1);', []),
    ('py::object it(std::move(o));', []),
    ('py::object frame = next();\n log("no frame (yet)");\n', []),
    ('A::A(py::object e)\n    : engine(std::move(e)) {}\n py::object engine = x;', []),
    # Called directly.
    ('PyObject* r = PyObject_GetIter(got.ptr());', ["PyObject_GetIter"]),
    ('PyObject_CallFunction(cls, "O", x);', ["PyObject_CallFunction"]),
    ('m = PyImport_ImportModule("m");', ["PyImport_ImportModule"]),
    ('py::module_::import("re");', ["py::module_::import("]),
    ('import_module("re").attr("compile")("x");', ['.attr("compile")(']),
    ('global("_sweep")(a, b);', ['global("_sweep")(']),
    ('py::object nt = import_module("c").attr("namedtuple");\n return nt("R", f);', ["nt("]),
    ('// PyIter_Next(it)\n /* global("_x")(a) */', []),
])
def test_the_scan_reads_each_form(code, expected):
    assert raw_calls(code) == expected


@pytest.mark.parametrize("code, expected", [
    ("{ py::gil_scoped_release nogil; work(); }", ["gil_scoped_release"]),
    ("Py_BEGIN_ALLOW_THREADS\n work();\n Py_END_ALLOW_THREADS", ["Py_BEGIN_ALLOW_THREADS"]),
    ("PyThreadState* s = PyEval_SaveThread();", ["PyEval_SaveThread"]),
    ("tv::without_gil([&] { work(); });  // not py::gil_scoped_release", []),
])
def test_the_scan_reads_each_gil_form(code, expected):
    assert gil_releases(code) == expected

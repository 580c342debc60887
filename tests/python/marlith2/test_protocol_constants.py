"""The host's protocol numbers are written twice, in Python for what drives
the host and in C++ for the host itself: the two must agree."""

import ast
import operator
import re
from pathlib import Path

import pytest

from talvorin._marlith2 import _protocol

SRC = Path(__file__).resolve().parents[3] / "src" / "marlith2"

# Python name, header under src/marlith2, C++ name.
PAIRS = [
    ("STEP_FLUSH", "protocol.h", "kStepFlush"),
    ("STEP_RESET", "protocol.h", "kStepReset"),
    ("MAX_STEP", "protocol.h", "kMaxStepSamples"),
    ("FLUSH_END", "protocol.h", "kFlushEnd"),
    ("SAMPLES_PER_FRAME", "constants.h", "kSamplesPerFrame"),
    ("CHUNK_SAMPLES", "constants.h", "kSamplesPerChunk"),
    ("WINDOW_SAMPLES", "constants.h", "kWindowSamples"),
    ("CHUNK_RECORDS", "constants.h", "kSteadyFrames"),
]

_DEF = re.compile(r"inline\s+constexpr\s+(?:int|u?int(?:32|64)_t)\s+(k\w+)\s*=\s*([^;]+);")
_OPS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul,
        ast.LShift: operator.lshift, ast.USub: operator.neg}


def _value(node, known):
    if isinstance(node, ast.Constant) and isinstance(node.value, int):
        return node.value
    if isinstance(node, ast.Name):
        return known[node.id]
    if isinstance(node, ast.BinOp) and type(node.op) in _OPS:
        return _OPS[type(node.op)](_value(node.left, known), _value(node.right, known))
    if isinstance(node, ast.UnaryOp) and type(node.op) in _OPS:
        return _OPS[type(node.op)](_value(node.operand, known))
    raise ValueError(f"not an integer expression: {ast.dump(node)}")


def integer_constants(header):
    """{name: value} of the integer constants a header defines."""
    known = {}
    for name, expr in _DEF.findall((SRC / header).read_text(encoding="utf-8")):
        expr = re.sub(r"\b(0[xX][0-9a-fA-F]+|\d+)[uUlL]+\b", r"\1", expr.strip())
        known[name] = _value(ast.parse(expr, mode="eval").body, known)
    return known


@pytest.mark.parametrize("python_name, header, cpp_name", PAIRS)
def test_python_and_the_host_hold_the_same_number(python_name, header, cpp_name):
    assert getattr(_protocol, python_name) == integer_constants(header)[cpp_name]


def test_python_and_the_host_open_with_the_same_ready_line():
    text = (SRC / "protocol.cpp").read_text(encoding="utf-8")
    assert f'"{_protocol.READY_PREFIX.decode()}" +' in text

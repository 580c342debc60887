"""A generator-like object of talvorin._open stepped or closed from inside
its own step refuses as Python's generators do."""
import pytest

import talvorin._open as o


def _python_refusal(step):
    def gen():
        try:
            step(it)
        except ValueError as e:
            yield e

    it = gen()
    return next(it)


@pytest.mark.parametrize("step", [next, lambda it: it.close()], ids=["next", "close"])
def test_clocked_chunks_refuse_a_step_from_inside_a_step(step):
    seen = []

    def source():
        try:
            step(chunks)
        except ValueError as e:
            seen.append(e)
        yield b"a"

    chunks = o._RenderClock().chunks(source())
    assert next(chunks) == b"a"
    [e] = seen
    expected = _python_refusal(step)
    assert type(e) is type(expected) is ValueError
    assert str(e) == str(expected) == "generator already executing"
    assert next(chunks, None) is None  # the refused step left it usable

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


def _python_chunks(source):
    yield from source


_GENERATORS = {
    "python": _python_chunks,
    "_ChunkStream": o._chunks,
    "_ClockedChunks": lambda source: o._RenderClock().chunks(source),
}


@pytest.mark.parametrize("make", list(_GENERATORS.values()), ids=list(_GENERATORS))
def test_send_throw_and_close_behave_as_a_python_generators(make):
    import collections.abc

    closed = []

    def source():
        try:
            yield b"ab"
            yield b"cd"
        finally:
            closed.append(True)

    it = make(source())
    assert isinstance(it, collections.abc.Generator) and iter(it) is it
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        it.send(1)
    assert it.send(None) == b"ab"
    with pytest.raises(KeyError) as e:
        it.throw(KeyError("thrown"))
    assert e.value.args == ("thrown",) and closed == [True]
    assert next(it, None) is None
    it.close()

    # Thrown into one that has not started: it ends without touching its source.
    it = make(source())
    with pytest.raises(ValueError, match="^not started$"):
        it.throw(ValueError, "not started")
    assert next(it, None) is None

    # Closed while suspended: the source is closed, and nothing more comes.
    del closed[:]
    it = make(source())
    next(it)
    it.close()
    assert closed == [True] and next(it, None) is None

    # A throw from inside its own step is refused.
    seen = []

    def reentrant():
        try:
            it.throw(KeyError("inside"))
        except ValueError as err:
            seen.append(str(err))
        yield b"ok"

    it = make(reentrant())
    assert next(it) == b"ok" and seen == ["generator already executing"]

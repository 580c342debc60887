"""The render slots and their wait queue, driven directly on an event loop:
the places a waiting ticket is told, and the gauges (running, waiting) when
a wait is cancelled at every moment, the hand-over itself included."""

import asyncio

import pytest

from talvorin._serve._slots import Busy, Slots


class _Avatar:
    pass


def slots(renders=1, queue=3):
    made = Slots([_Avatar() for _ in range(renders)], queue)
    for slot in made.all:
        slot.executor.shutdown()  # nothing runs in these
    return made


def settled(made):
    """(running, waiting, free slots, waiters)"""
    return made.running, made.waiting, len(made.free), len(made.waiters)


@pytest.mark.parametrize("when", ["while it waits", "as the slot is handed over", "after it took the slot"])
def test_a_wait_cancelled_at_any_moment_leaves_the_gauges_true(when):
    async def go():
        made = slots(queue=1)
        holder = made.admit()
        await holder.take()
        waiter = made.admit()
        task = asyncio.ensure_future(waiter.take())
        await asyncio.sleep(0)  # it waits
        assert settled(made) == (1, 1, 0, 1)
        if when == "while it waits":
            task.cancel()
            holder.release()
        elif when == "as the slot is handed over":
            holder.release()  # the slot goes to the waiter's future...
            task.cancel()  # ...and its task is cancelled before it runs again
        else:
            holder.release()
            await asyncio.sleep(0)
            assert task.done() and waiter.slot is not None
            waiter.release()
        await asyncio.gather(task, return_exceptions=True)
        assert settled(made) == (0, 0, 1, 0)
        # Whoever comes next takes the slot at once, and the queue takes one more.
        again = made.admit()
        await asyncio.wait_for(again.take(), 1)
        assert settled(made) == (1, 0, 0, 0)
        made.admit()
        with pytest.raises(Busy):
            made.admit()

    asyncio.run(go())


def test_a_waiting_ticket_is_told_its_place_as_it_moves():
    async def go():
        made = slots(queue=3)
        holder = made.admit()
        await holder.take()
        told = {name: [] for name in "abc"}
        tickets = {name: made.admit() for name in "abc"}
        tasks = {}
        for name in "abc":
            tasks[name] = asyncio.ensure_future(tickets[name].take(told[name].append))
            await asyncio.sleep(0)
        assert told == {"a": [1], "b": [2], "c": [3]}
        tasks["a"].cancel()  # the first leaves the queue
        await asyncio.gather(tasks["a"], return_exceptions=True)
        assert told == {"a": [1], "b": [2, 1], "c": [3, 2]}
        holder.release()  # the slot goes to b
        assert await tasks["b"] is made.all[0]
        assert told == {"a": [1], "b": [2, 1], "c": [3, 2, 1]}
        tickets["b"].release()
        assert await tasks["c"] is made.all[0]
        assert told["c"] == [3, 2, 1]  # taking the slot is no new place
        tickets["c"].release()
        assert settled(made) == (0, 0, 1, 0)

    asyncio.run(go())

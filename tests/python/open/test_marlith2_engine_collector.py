"""The marlith-2 engine and the cycle collector: a render dropped in a
reference cycle is ended by the collector wherever an allocation starts a
collection, in whatever thread. No thread hangs, no render's claim or steps
are taken by another, and a render that is only garbage never keeps the
avatar busy."""

import json

import pytest

import demo
from test_open_marlith2_engine import run_child


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return demo.make_bundle(tmp_path_factory.mktemp("demo"))


COMMON = r"""
import faulthandler, gc, inspect, json, random, sys, threading, time
import demo, talvorin
from talvorin._errors import Failed
from talvorin._marlith2 import _engine

faulthandler.dump_traceback_later(float(sys.argv[2]), exit=True)  # a hang shows where it hangs
ENGINE = _engine.__file__
BUSY = "this avatar is already rendering — finish or close the other render first"
avatar = sys.argv[1]
long_, clip = demo.speech_like(60), demo.speech_like(1)


def hashes(frames):
    return [hash(f.tobytes()) for f in frames]


class Speaker:
    # Holds a render of its avatar that holds the speaker: a cycle that only
    # the collector frees.
    def __init__(self, av, pause=None):
        self.pause = pause
        self.it = av.render(self.audio())

    def audio(self):
        yield long_


def dropped(av, pause=None):
    # A render broken off after its first frame, then dropped in a cycle;
    # a weak reference to the speaker, to see when the collector has freed it.
    import weakref
    s = Speaker(av, pause)
    next(s.it)
    if pause is not None:
        pause.speaker = s
        pause.gen = [g for g in gc.get_referents(s.it) if inspect.isgenerator(g)][0]  # the engine's own
    return weakref.ref(s)


class Collect:
    # A trace that runs the collector where `pick(function, line, n)` says
    # in the engine's code run by this thread.
    def __init__(self, pick):
        self.pick, self.seen = pick, {}

    def call(self, frame, event, arg):
        return self.line if frame.f_code.co_filename == ENGINE else None

    def line(self, frame, event, arg):
        if event == "line":
            key = (frame.f_code.co_name, frame.f_lineno)
            n = self.seen[key] = self.seen.get(key, 0) + 1
            if self.pick(*key, n):
                gc.collect()
        return self.line
"""

AT_EACH_LINE = COMMON + r"""
# The lines that the engine runs under its lock, those of a render after one
# broken off ("render") or those of a close ("close"), counted in a run with
# no collection forced; this child takes its share of one kind.
kind, shard, shards = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
LOCKING = {"render": {"_claim", "_host_in_step"}, "close": {"close"}}[kind]
if kind == "render":
    av = talvorin.open(avatar)
    ref = hashes(av.render(clip))


def run(at, collect_first=False):
    # A render dropped, then a render of the same avatar or a close of
    # another under the trace `at`: True when that went right.
    target = av if kind == "render" else talvorin.open(avatar)
    gone = dropped(target)
    if collect_first:
        gc.collect()
    sys.settrace(at.call)
    try:
        if kind == "close":
            target._release()
            return target._engine._state.host.proc.returncode is not None, gone
        return hashes(av.render(clip)) == ref, gone
    except Failed as e:
        return str(e), gone
    finally:
        sys.settrace(None)


lines = Collect(lambda *a: False)
got, _ = run(lines, collect_first=True)
targets = sorted(key for key in lines.seen if key[0] in LOCKING)
assert got is True and targets and {f for f, _ in targets} == LOCKING, (got, targets)
targets = targets[shard::shards]

failures = []
for function, line in targets:
    # One collection, at that line: the dropped render is ended there.
    got, gone = run(Collect(lambda f, l, n: (f, l, n) == (function, line, 1)))
    if got is not True or gone() is not None:
        failures.append([function, line, got, gone() is None])
print(json.dumps({"targets": len(targets), "failures": failures}))
"""

# Every line is in one of the shards of its kind: a render's line costs a
# render broken off and a whole one, a close's an open, a render broken off
# and a close, on top of each child's start and its count of the lines.
LINE_SHARDS = {"render": 5, "close": 2}


@pytest.mark.parametrize("kind, shard", [(kind, k) for kind, n in LINE_SHARDS.items() for k in range(n)])
def test_a_collection_at_any_line_under_the_engines_lock_neither_hangs_nor_refuses(bundle, kind, shard):
    # At each line that a render (or a close) runs under the engine's lock,
    # the collector ends a render dropped just before; the render goes on
    # with the whole of its frames, the close ends the host.
    r = run_child(AT_EACH_LINE, bundle, 120, kind, shard, LINE_SHARDS[kind], timeout=150)
    assert r.returncode == 0, r.stderr[-5000:]
    result = json.loads(r.stdout.splitlines()[-1])
    assert result["targets"] > 0 and result["failures"] == [], result


WINDOW = COMMON + r"""
# The collector clears weak references before it runs finalisers: between
# the two, another thread claims the avatar. The render ended last touches
# neither that claim nor that render's steps.
av = talvorin.open(avatar)
clip = demo.speech_like(3)  # fed in several steps
ref = hashes(av.render(clip))


class Pause:
    # Finalised before the render it shares a cycle with (made first, with
    # the collector off, it comes first): lets another thread render there.
    def __del__(self):
        result["window"] = self.gen.gi_frame is not None  # the dropped render not ended yet
        go.set()
        claimed.wait(60)


out = []
for round in range(int(sys.argv[3])):
    go, claimed, collected = threading.Event(), threading.Event(), threading.Event()
    result = {}

    def other():
        go.wait(60)
        it = av.render(clip)
        try:
            frames = [next(it)]
        finally:
            claimed.set()
        collected.wait(60)
        try:
            next(av.render(clip))
            result["third"] = "rendered"
        except Failed as e:
            result["third"] = str(e)
        frames += list(it)
        result["same"] = hashes(frames) == ref

    t = threading.Thread(target=other)
    t.start()
    gc.collect()
    gc.disable()
    pause = Pause()
    gone = dropped(av, pause)
    del pause
    gc.collect()
    gc.enable()
    collected.set()
    t.join(60)
    result["gone"] = gone() is None
    out.append(result)
print(json.dumps(out))
"""


@pytest.mark.parametrize("case", range(2))
def test_a_render_ended_by_the_collector_leaves_another_threads_render_alone(bundle, case):
    r = run_child(WINDOW, bundle, 120, 2, timeout=150)  # two rounds in each of two cases side by side
    assert r.returncode == 0, r.stderr[-5000:]
    results = json.loads(r.stdout.splitlines()[-1])
    assert len(results) == 2, results
    for result in results:
        # The render in the window has all its frames, and the avatar stays
        # its own until it ends.
        assert result == {"window": True, "gone": True, "third": BUSY_TEXT, "same": True}, result


BUSY_TEXT = "this avatar is already rendering — finish or close the other render first"

UNDER_WAY = COMMON + r"""
# Another thread's collection is under way (held in a finaliser) when a
# render is refused for one that is only garbage, and not part of it.
av = talvorin.open(avatar)
ref = hashes(av.render(clip))
inside, go_on = threading.Event(), threading.Event()


class Hold:
    def __del__(self):
        inside.set()
        go_on.wait(60)


def collect():
    hold = Hold()
    hold.me = hold
    del hold
    gc.collect()


t = threading.Thread(target=collect)
t.start()
inside.wait(60)
gone = dropped(av)
# The other collection ends once this thread has found the collector busy.
waiting = Collect(lambda function, line, n: function == "_collect" and n > 2 and go_on.set())
sys.settrace(waiting.call)
try:
    got = hashes(av.render(clip)) == ref
except Failed as e:
    got = str(e)
finally:
    sys.settrace(None)
    go_on.set()
t.join(60)
print(json.dumps({"rendered": got, "gone": gone() is None}))
"""


def test_a_render_refused_while_another_thread_collects_waits_for_that_collection(bundle):
    r = run_child(UNDER_WAY, bundle, 120, timeout=150)
    assert r.returncode == 0, r.stderr[-5000:]
    assert json.loads(r.stdout.splitlines()[-1]) == {"rendered": True, "gone": True}

THREADS = COMMON + r"""
# Threads that drop renders in cycles and render again, with collections at
# random lines of the engine in every thread: two threads share one avatar
# (a refusal there is a real one, and is retried), one has an avatar of its
# own (where a refusal can only be for a render that is garbage).
shared, own = talvorin.open(avatar), talvorin.open(avatar)
ref = hashes(own.render(clip))
rounds, case = int(sys.argv[3]), int(sys.argv[4])
problems, done = [], []


def worker(av, alone, seed):
    rng = random.Random(seed)
    trace = Collect(lambda *a: rng.random() < 0.05)
    sys.settrace(trace.call)
    try:
        for _ in range(rounds):
            try:
                dropped(av)
            except Failed as e:
                if alone or str(e) != BUSY:
                    problems.append(["dropped", alone, str(e)])
            deadline = time.monotonic() + 60
            while True:
                try:
                    got = hashes(av.render(clip))
                    break
                except Failed as e:
                    if alone or str(e) != BUSY or time.monotonic() > deadline:
                        problems.append(["render", alone, str(e)])
                        return
                    time.sleep(0.01)
            if got != ref:
                problems.append(["frames", alone, len(got)])
            done.append(1)
    finally:
        sys.settrace(None)


threads = [threading.Thread(target=worker, args=(av, alone, 3 * case + k))
           for k, (av, alone) in enumerate([(shared, False), (shared, False), (own, True)])]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"problems": problems, "done": len(done)}))
"""


# Cases with seeds of their own, run side by side, one round a thread in
# each (a give-back that does not check its claim fails about two cases in
# five). The collections stay full ones over everything the child holds:
# one that takes some milliseconds hands the interpreter to a waiting thread
# as its finalisers start, the interleaving in which a render ended by the
# collector could touch another render's claim.
THREAD_CASES, ROUNDS = 8, 1


@pytest.mark.parametrize("case", range(THREAD_CASES))
def test_threads_dropping_renders_with_the_collector_running_anywhere(bundle, case):
    r = run_child(THREADS, bundle, 120, ROUNDS, case, timeout=150)
    assert r.returncode == 0, r.stderr[-5000:]
    result = json.loads(r.stdout.splitlines()[-1])
    assert result == {"problems": [], "done": 3 * ROUNDS}, result

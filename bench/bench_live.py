"""Live rendering on the demo avatar: the first frame's latency when speech
comes faster than real time (through the live core, and through the Pipecat
service and the LiveKit generator on it), interruption, and how many live
sessions one machine holds at real time."""

import asyncio
import os
import statistics
import tempfile
import threading
import time
from pathlib import Path

import demo
import numpy as np
import talvorin

REPEATS = 5
FAST = 5.0  # speech pushed at five times real time
PIECE = 320  # samples a push (20 ms at 16 kHz, as a TTS or WebRTC frame)
FIRST_FRAME_TARGET = 0.45  # s from the first audio to the first frame, pushed at FAST
LAYER_TARGET = 0.030  # s each agent layer may add to it
INTERRUPT_TARGET = 0.100  # s from interrupt() to the interrupted utterance's last frame
HOLD = 2.0  # s a real-time player holds before it shows frame 0 (the family's floor at that pace is about 1.75 s)
ON_TIME_TARGET = 0.99  # frames made before they are due, per session
SESSIONS_TARGET = 6  # on 8 cores
IDLE_TARGET = 0.01  # one idle session's cost, in cores
SPEECH_SECONDS = 6.0


def _feed(push, x, pace, started, stop=None):
    """Pushes `x` in PIECE pieces at `pace` times real time, until `stop` is
    set; notes the moment of the first push in `started`."""
    t0 = time.perf_counter()
    for n, pos in enumerate(range(0, x.size, PIECE)):
        if stop is not None and stop.is_set():
            return
        wait = t0 + n * PIECE / 16000 / pace - time.perf_counter()
        if wait > 0:
            time.sleep(wait)
        if not started:
            started.append(time.perf_counter())
        push(x[pos:pos + PIECE])


def _first_frame(live, x, pace=FAST):
    """Seconds from the first audio pushed to the utterance's first frame;
    then the utterance is read to its end."""
    started = []
    feeder = threading.Thread(target=lambda: (_feed(live.push, x, pace, started), live.end()))
    feeder.start()
    first = None
    for item in live:
        if isinstance(item, talvorin.LiveEnd):
            break
        if item.utterance and first is None:
            first = time.perf_counter() - started[0]
    feeder.join()
    return first


def _interrupt(live, x):
    """(seconds from interrupt() to the interrupted utterance's last frame,
    first-frame latency of the next utterance)."""
    stop = threading.Event()
    feeder = threading.Thread(target=_feed, args=(live.push, x, FAST, [], stop))
    feeder.start()
    seen, called, last = 0, None, None
    for item in live:
        if isinstance(item, talvorin.LiveEnd):
            break
        last = time.perf_counter()
        seen += 1
        if seen == 10:  # the render is mid-utterance
            stop.set()  # as a TTS stops when the user barges in
            called = time.perf_counter()
            live.interrupt()
            feeder.join()
    after = max(0.0, last - called) if last is not None and last > called else 0.0
    return after, _first_frame(live, x)


def _core(bundle, x):
    with talvorin.open(str(bundle)) as avatar, avatar.live() as live:
        _first_frame(live, x[:16000])  # warm-up
        firsts = [_first_frame(live, x) for _ in range(REPEATS)]
        cuts = [_interrupt(live, x) for _ in range(REPEATS)]
    return statistics.median(firsts), max(c[0] for c in cuts), statistics.median(c[1] for c in cuts)


def _layers(bundle, x):
    """The first-frame latency through each agent layer, or None when its
    extra is not installed."""
    found = {}
    for name in ("pipecat", "livekit"):
        try:
            kit = __import__(f"live_{name}")
            found[name] = statistics.median(kit.first_frames(bundle, x, FAST, PIECE, REPEATS))
        except ImportError:
            found[name] = None
    return found


def _session(avatar, x, ready, results):
    live = avatar.live()
    arrivals, started = [], []
    ready.wait()
    feeder = threading.Thread(target=lambda: (_feed(live.push, x, 1.0, started), live.end()))
    feeder.start()
    for item in live:
        if isinstance(item, talvorin.LiveEnd):
            break
        arrivals.append(time.perf_counter())
    feeder.join()
    live.close()
    due = [started[0] + HOLD + k / 20 for k in range(len(arrivals))]
    results.append(sum(a <= d for a, d in zip(arrivals, due)) / max(1, len(arrivals)))


def _sessions(bundle, x, n):
    """The worst session's share of frames made on time, with `n` at once."""
    cores = len(os.sched_getaffinity(0))
    for name in ("LIBSPOOL_THREADS", "MARLITH2_RGB_THREADS"):
        os.environ[name] = str(max(1, cores // n))
    avatars = [talvorin.open(str(bundle)) for _ in range(n)]
    try:
        for avatar in avatars:
            list(avatar.render(x[:1600]))  # warm-up
        ready, results = threading.Event(), []
        threads = [threading.Thread(target=_session, args=(a, x, ready, results)) for a in avatars]
        for t in threads:
            t.start()
        ready.set()
        for t in threads:
            t.join()
        return min(results)
    finally:
        for avatar in avatars:
            avatar.__exit__(None, None, None)


def _idle_cost(bundle):
    """Cores used by one live session at rest (rest frames read at the
    frame rate), the host's share included."""
    with talvorin.open(str(bundle)) as avatar, avatar.live(rest_frames=True) as live:
        host = avatar._engine._state.host.proc.pid
        next(live)
        t0, c0, h0 = time.perf_counter(), time.process_time(), _cpu(host)
        deadline = t0 + 3.0
        for _ in live:
            if time.perf_counter() > deadline:
                break
        return (time.process_time() - c0 + _cpu(host) - h0) / (time.perf_counter() - t0)


def _cpu(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _line(label, value, unit, target, ok):
    print(f"   {label:<44}{value:>9} {unit:<3} (target {target})  {'OK' if ok else 'MISSED'}", flush=True)


def main():
    with tempfile.TemporaryDirectory() as d:
        bundle = demo.make_bundle(Path(d))
        x = np.frombuffer(demo.speech_like(SPEECH_SECONDS), dtype="<i2")
        first, cut, after_cut = _core(bundle, x)
        _line(f"first frame, speech at {FAST:g}x, live core", f"{first * 1000:.0f}", "ms",
              f"<= {FIRST_FRAME_TARGET * 1000:.0f} ms", first <= FIRST_FRAME_TARGET)
        for name, value in _layers(bundle, x).items():
            if value is None:
                print(f"   first frame through {name}: its extra is not installed", flush=True)
                continue
            _line(f"first frame, speech at {FAST:g}x, {name}", f"{value * 1000:.0f}", "ms",
                  f"core + {LAYER_TARGET * 1000:.0f} ms", value - first <= LAYER_TARGET)
        _line("interrupted utterance's last frame after call", f"{cut * 1000:.0f}", "ms",
              f"<= {INTERRUPT_TARGET * 1000:.0f} ms", cut <= INTERRUPT_TARGET)
        _line("first frame of the next utterance", f"{after_cut * 1000:.0f}", "ms",
              f"<= {FIRST_FRAME_TARGET * 1000:.0f} ms", after_cut <= FIRST_FRAME_TARGET)
        best = 0
        for n in range(1, 2 * len(os.sched_getaffinity(0)) + 1):
            on_time = _sessions(bundle, x, n)
            print(f"   {n} live sessions at real time: worst on time {on_time * 100:.1f}% (hold {HOLD:g} s)", flush=True)
            if on_time < ON_TIME_TARGET:
                break
            best = n
        cores = len(os.sched_getaffinity(0))
        _line(f"live sessions on this machine ({cores} cores)", str(best), "",
              f">= {SESSIONS_TARGET} on 8 cores", best >= SESSIONS_TARGET * cores / 8)
        idle = _idle_cost(bundle)
        _line("one idle session (rest frames)", f"{idle * 100:.2f}", "%",
              f"<= {IDLE_TARGET * 100:.0f}% of a core", idle <= IDLE_TARGET)


if __name__ == "__main__":
    main()

"""The server's Prometheus metrics, in a registry of its own."""

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Gauge, Histogram, generate_latest

_INTERRUPTIONS = {"interrupted", "stopped", "disconnected"}
_REFUSALS = {"busy", "stopping", "too_large", "too_big", "timeout", "slow_upload", "too_many"}


class Metrics:
    def __init__(self, slots_view):
        self.registry = r = CollectorRegistry(auto_describe=True)
        self._started = Counter("talvorin_renders_started", "Renders started", ["api"], registry=r)
        self._finished = Counter("talvorin_renders_finished", "Renders finished", ["api"], registry=r)
        self._failed = Counter("talvorin_renders_failed", "Renders started that failed, by the error's type",
                               ["api", "cause"], registry=r)
        self._interrupted = Counter("talvorin_renders_interrupted", "Renders started that were stopped before "
                                    "their end: the client went away or asked, or the server stops",
                                    ["api", "reason"], registry=r)
        self._refused = Counter("talvorin_requests_refused", "Requests answered with an error before any render "
                                "started, by the error's type", ["api", "reason"], registry=r)
        self._frames = Counter("talvorin_frames", "Frames rendered and sent", registry=r)
        self._seconds = Histogram("talvorin_render_seconds", "Render time of finished renders", ["api"],
                                  buckets=(0.25, 0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600), registry=r)
        self._uploaded = Counter("talvorin_uploaded_bytes", "Bytes of audio uploaded", registry=r)
        self._live = Gauge("talvorin_live_connections", "Open WebSocket connections on /live", registry=r)
        queue = Gauge("talvorin_queue_depth", "Requests admitted that wait for a render slot", registry=r)
        queue.set_function(lambda: slots_view().waiting)
        running = Gauge("talvorin_renders_running", "Renders running now", registry=r)
        running.set_function(lambda: slots_view().running)

    def started(self, api):
        self._started.labels(api).inc()

    def finished(self, api, frames, seconds):
        self._finished.labels(api).inc()
        self._seconds.labels(api).observe(seconds)
        if api == "render":
            self._frames.inc(frames)

    def failed(self, api, cause):
        """A render started that failed. (The causes that are no failure,
        which /live still gives here, go to their own counters.)"""
        if cause in _INTERRUPTIONS:
            self.interrupted(api, cause)
        elif cause in _REFUSALS:
            self.refused(api, cause)
        else:
            self._failed.labels(api, cause).inc()

    def interrupted(self, api, reason):
        self._interrupted.labels(api, reason).inc()

    def refused(self, api, reason):
        self._refused.labels(api, reason).inc()

    def frames(self, n):
        self._frames.inc(n)

    def uploaded(self, n):
        self._uploaded.inc(n)

    def live(self, change):
        self._live.inc(change)

    def exposition(self):
        return generate_latest(self.registry), CONTENT_TYPE_LATEST

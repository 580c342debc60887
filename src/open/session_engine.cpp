/*
 * Drives a talvorin._session Session and delivers its frames. SessionEngine holds the session, the
 * session module and the stop reason; the session is either given or built from the materialised
 * bundle and its manifest.json. SessionFrames steps over one stream of audio chunks: its first
 * step resets the session and sets the reason to "unfinished". While chunks remain it pushes each
 * one and pulls frames until pull gives None. After the chunks run out it ends the session and
 * drains, polling every 5 ms. An idle frame after speech, or _QUIET seconds with nothing usable,
 * stops iteration with a reason set.
 */
#include "open/session_engine.h"

#include <errno.h>
#include <time.h>

#include "open/pymod.h"

namespace tv::open {

namespace {

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `frame, kind = got`, with Python's errors for anything but a pair.
std::pair<py::object, py::object> unpack_pair(py::handle got) {
    // An exact 2-tuple is unpacked directly by borrowing its items; any other value goes through
    // iteration.
    if (PyTuple_CheckExact(got.ptr()) && PyTuple_GET_SIZE(got.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(got.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(got.ptr(), 1))};
    }
    PyObject* raw = into_python(PyObject_GetIter, got.ptr());
    if (!raw) {
        // Matches Python's own message when the value cannot be iterated at all, keeping other
        // TypeErrors as raised.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(got.ptr())->tp_iter &&
            !PySequence_Check(got.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(got.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(raw);
    py::object items[2];
    // A one-item list fails with "expected 2, got 1".
    for (int i = 0; i < 2; ++i) {
        items[i] = next_item(it);
        if (!items[i]) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
    }
    // A third item is consumed to detect it, as Python's unpacking does.
    if (next_item(it)) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    return {items[0], items[1]};
}

double quiet_period() {
    // _QUIET is read at each use, so changing it affects the next deadline set.
    double q = PyFloat_AsDouble(global("_QUIET").ptr());
    if (q == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return q;
}

// Sleeps 5 ms between empty polls without holding the GIL. A signal runs its
// handlers and the sleep goes on to its end, as time.sleep does; a handler
// that raises (Ctrl-C) ends the wait.
void poll_pause() {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    // For example, tv_nsec 998000000 plus 5000000 rolls over to the next second with tv_nsec
    // 3000000.
    until.tv_nsec += 5000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    for (;;) {
        // The absolute deadline means a sleep resumed after EINTR still ends at the same instant.
        // clock_nanosleep returns its error instead of setting errno, hence the assignment below.
        int rc = without_gil([&] { return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr); });
        if (rc != 0 && rc != EINTR) {
            errno = rc;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        // Handlers run after each wake, so a Ctrl-C ends the pause even when it lands as the sleep
        // finishes.
        answer_signals();
        if (rc == 0) return;
    }
}

py::object read_manifest_json(py::handle directory) {
    py::object path = call(import_module("os").attr("path").attr("join"), directory, "manifest.json");
    py::object f = call(import_module("builtins").attr("open"), path, "r", py::arg("encoding") = "utf-8");
    py::object text;
    try {
        text = call(f.attr("read"));
    } catch (...) {
        // The read's error is rethrown after a best-effort close; an error from close itself is
        // dropped.
        py::error_scope keep;
        try {
            call(f.attr("close"));
        } catch (py::error_already_set&) {
        }
        throw;
    }
    call(f.attr("close"));
    return call(import_module("json").attr("loads"), text);
}

}  // namespace

// ---------------------------------------------------------- SessionEngine

SessionEngine::SessionEngine(py::object source, py::object session) {
    session_mod = import_module("talvorin._session");
    frames_per_second = session_mod.attr("FPS");
    // A given session is used as it is, and nothing is materialised.
    if (!session.is_none()) {
        s = std::move(session);
        return;
    }
    py::object bundle = call(global("_materialise"), source);  // late-bound: Python may replace it
    py::object manifest = read_manifest_json(bundle);
    s = call(session_mod.attr("Session"), bundle, manifest);
}

void SessionEngine::interrupt() {
    try {
        call(s.attr("reset"));
    } catch (py::error_already_set& e) {
        // Ordinary failures of reset are ignored; KeyboardInterrupt and other non-Exception errors
        // still propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void SessionEngine::close() { call(s.attr("close")); }

py::object SessionEngine::stop_reason() const {
    // Before the first step no reason exists, and reading it fails as a missing attribute would.
    if (!reason) raise_message(PyExc_AttributeError, py::str("'_SessionEngine' object has no attribute 'stop_reason'"));
    return reason;
}

py::str quiet_deadline_reason(double quiet) {
    // The period is shown with no decimals; for example, 3.0 gives "quiet-deadline (3s with no
    // frame)".
    char* n = PyOS_double_to_string(quiet, 'f', 0, 0, nullptr);
    if (!n) throw py::error_already_set();
    std::string text = std::string("quiet-deadline (") + n + "s with no frame)";
    PyMem_Free(n);
    return py::str(text);
}

// ---------------------------------------------------------- SessionFrames

SessionFrames::SessionFrames(py::object engine, py::object chunks)
    : engine_obj_(std::move(engine)), engine_(&engine_obj_.cast<SessionEngine&>()), chunks_(std::move(chunks)) {}

void SessionFrames::release() {
    // Left at the frame it last delivered: nothing more is called.
    it_ = s_ = speech_ = idle_ = py::object();
    chunks_ = py::none();
    engine_obj_ = py::object();
    engine_ = nullptr;
}

int SessionFrames::visit_held(visitproc visit, void* arg) {
    // Each Python object held must be visited here for the cycle collector to see it.
    Py_VISIT(engine_obj_.ptr());
    Py_VISIT(chunks_.ptr());
    Py_VISIT(it_.ptr());
    Py_VISIT(s_.ptr());
    Py_VISIT(speech_.ptr());
    Py_VISIT(idle_.ptr());
    return 0;
}

double SessionFrames::quiet_deadline() const { return perf_counter() + quiet_period(); }

py::object SessionFrames::step(bool first) {
    if (first) {
        // speaking_ is reset, so each stream waits for its own first speech frame.
        s_ = engine_->s;
        call(s_.attr("reset"));
        engine_->reason = py::str("unfinished");
        speaking_ = false;
        speech_ = engine_->session_mod.attr("LE_UTT_SPEECH");
        idle_ = engine_->session_mod.attr("LE_UTT_IDLE");
        it_ = steal_or_raise(into_python(PyObject_GetIter, chunks_.ptr()));
    }
    if (phase_ == Phase::Feeding) {
        py::object frame = feed();
        // A null frame means the chunks ran out within this step, and draining starts at once.
        if (frame) return frame;
    }
    return drain();
}

py::object SessionFrames::feed() {
    for (;;) {
        if (need_chunk_) {
            py::object chunk = next_item(it_);
            if (!chunk) {
                // Once the chunks are exhausted, the session is ended and the quiet deadline
                // starts counting.
                it_ = py::object();
                call(s_.attr("end"));
                deadline_ = quiet_deadline();
                phase_ = Phase::Draining;
                return py::object();
            }
            need_chunk_ = false;
            call(s_.attr("push"), chunk);
        }
        py::object got = call(s_.attr("pull"));
        // None means the session has no frame for now: the render is checked, then the next chunk
        // is pushed.
        if (got.is_none()) {
            call(s_.attr("check_render"));
            need_chunk_ = true;
            continue;
        }
        auto [frame, kind] = unpack_pair(got);
        if (!speaking_) {
            // Frames before the first speech frame are dropped and never delivered.
            if (!equal(kind, speech_)) continue;  // held back until speech starts
            speaking_ = true;
        }
        return frame;
    }
}

py::object SessionFrames::drain() {
    for (;;) {
        py::object got = call(s_.attr("pull"));
        if (got.is_none()) {
            // After the last delivered frame, nothing was pulled for the quiet period, so the
            // stream stops.
            if (perf_counter() > deadline_) {
                call(s_.attr("check_render"));
                engine_->reason = quiet_deadline_reason(quiet_period());
                throw py::stop_iteration();
            }
            poll_pause();
            continue;
        }
        auto [frame, kind] = unpack_pair(got);
        if (!speaking_) {
            if (!equal(kind, speech_)) {
                // Non-speech frames never push the deadline out, so an utterance without speech
                // ends when the deadline passes.
                if (perf_counter() > deadline_) {
                    call(s_.attr("check_render"));
                    engine_->reason = py::str("no-speech-in-utterance");
                    throw py::stop_iteration();
                }
                continue;
            }
            speaking_ = true;
        } else if (equal(kind, idle_)) {
            engine_->reason = py::str("idle-frame (avatar returned to rest)");
            throw py::stop_iteration();
        }
        // Each delivered frame moves the deadline to the quiet period from now.
        deadline_ = quiet_deadline();
        return frame;
    }
}

}  // namespace tv::open

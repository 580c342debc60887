// Avatar and its render loop: one engine, driven one render at a time, its
// frames passed to the caller unchanged, the engine closed exactly once.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "open/clock.h"
#include "open/generator.h"

namespace tv::open {

namespace py = pybind11;

struct Avatar {
    Avatar(py::object engine, py::object engine_id, py::object path = py::none());
    ~Avatar();  // a dropped avatar is released (release_dropped)
    Avatar(const Avatar&) = delete;
    Avatar& operator=(const Avatar&) = delete;

    // Marks the avatar released, then closes the engine (once in its life: a
    // close cut short by an interrupt is finished by the next call).
    void release();
    // release(), swallowing exceptions of class Exception.
    void release_quietly();
    // The release of a dropped avatar (__del__, the destructor): the engine's
    // close() runs on a Python thread of its own while the dropping thread
    // waits for it, the GIL released and for a bounded time (kDropCloseWait).
    // No Python code runs on the dropping thread meanwhile, so a Ctrl-C that
    // lands then stays pending and is raised where the program next looks
    // for signals, after the drop: a finalizer can neither end the close
    // early nor lose the Ctrl-C. `destroying` (the destructor): the avatar's
    // reference to the engine goes to that thread, and the engine, where
    // nothing else holds it, ends there too (its own finalizers, its host's
    // Popen.__del__, would take the pending Ctrl-C on this one). From __del__
    // the avatar keeps it: other finalizers of the same garbage may still
    // reach it, and the collector ends it. At the interpreter's end (no thread
    // can be started then), or where no thread starts, the close runs here
    // as release_quietly() does. Ordinary errors are swallowed; others are
    // reported as unraisable.
    void release_dropped(bool destroying = false);

    py::object engine;
    py::object engine_id;
    // The avatar's file or directory as the user opened it (made absolute
    // where the working directory can be found; the avatar itself, never the
    // cache entry it was unpacked to), or None. A str, which holds nothing:
    // the cycle collector need not see it.
    py::object path;
    bool closed = false;
    bool engine_closed = false;  // its close() has returned or failed (closed: no render starts)
    py::object render_stats;

private:
    // release_dropped's hand-over (`let_go`: with the avatar's reference);
    // false, the engine kept, when no thread started.
    bool close_on_own_thread(bool let_go);
};

// Makes Avatar objects known to the cycle collector (the fields above hold
// Python objects, and an engine that holds its avatar makes a cycle). The
// collector calls __del__ first, which closes the engine, and only then
// clears the fields.
void avatar_type_setup(PyHeapTypeObject* heap_type);

// render(audio, out_mp4, *, sample_rate): the frame iterator, or the MP4
// writer's frame count.
py::object render(py::object self, py::object audio, py::object out_mp4, py::handle sample_rate);
// live(sample_rate, *, rest_frames): a talvorin.Live over this avatar
py::object live(py::object self, py::handle sample_rate, py::handle rest_frames, py::object encode);
// repr(): the avatar's path, family, and whether it is open
py::str describe(const Avatar& self);

// The generator behind _render_frames(audio). Nothing runs until the first
// frame is asked for.
class RenderFrames : public Generator {
public:
    RenderFrames(py::object avatar, py::object audio, int rate);
    ~RenderFrames() override;  // dropping a suspended render interrupts the engine

    const char* drop_context() const override { return "closing a render"; }

protected:
    py::object step(bool first) override;
    // An exception thrown in, or the close request, leaves the frame phase early.
    [[noreturn]] void thrown(py::error_already_set e) override { leave_early(std::move(e)); }
    void closing() override;
    void release() override;
    int visit_held(visitproc visit, void* arg) override;

private:
    void start();
    py::object after_frames();
    [[noreturn]] void leave_early(py::error_already_set e);
    [[noreturn]] void map_error(py::error_already_set e);

    Avatar& avatar() { return *avatar_ptr_; }

    py::object avatar_obj_;
    Avatar* avatar_ptr_;
    py::object audio_;
    int rate_;  // the samples per second of the audio's samples
    // Per-render state.
    py::object engine_failed_, engine_unavailable_;
    py::object clip_;
    std::shared_ptr<RenderClock> clock_;
    py::object gen_;
    py::object it_;
    long long delivered_ = 0;
};

}  // namespace tv::open

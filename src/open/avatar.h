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
    ~Avatar();  // a dropped avatar is released; ordinary errors are swallowed
    Avatar(const Avatar&) = delete;
    Avatar& operator=(const Avatar&) = delete;

    // Marks the avatar released, then closes the engine (once in its life: a
    // close cut short by an interrupt is finished by the next call).
    void release();
    // release(), swallowing exceptions of class Exception (deletion).
    void release_quietly();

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

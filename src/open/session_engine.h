// The engine of the ondrel2-light and ondrel2-golden families: a pump around
// one session of the package's session layer. Every chunk is pushed and the
// frames that are ready handed out; frames before the first speech frame are
// held back; after the audio the utterance ends on a quiet stretch, on the
// avatar's return to rest, or when no speech came in time.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "open/generator.h"

namespace tv::open {

namespace py = pybind11;

struct SessionEngine {
    // _SessionEngine(source, session=None)
    SessionEngine(py::object source, py::object session);

    void interrupt();  // abandons the utterance; ordinary errors are discarded
    void close();      // closes the session; its errors reach the caller

    // stop_reason: AttributeError until the first render starts.
    py::object stop_reason() const;

    py::object session_mod;        // _session_mod
    py::object frames_per_second;  // the session layer's FPS
    py::object s;                  // _s, owned by the engine
    py::object reason;             // null until the first render
};

// The text of a render that ended after `quiet` seconds without a frame.
py::str quiet_deadline_reason(double quiet);

// The generator behind _SessionEngine.frames(chunks).
class SessionFrames : public Generator {
public:
    SessionFrames(py::object engine, py::object chunks);

protected:
    py::object step(bool first) override;
    void release() override;
    int visit_held(visitproc visit, void* arg) override;

private:
    enum class Phase { Feeding, Draining };
    py::object feed();
    py::object drain();
    double quiet_deadline() const;

    py::object engine_obj_;
    SessionEngine* engine_;
    py::object chunks_;
    py::object it_;
    py::object s_;
    py::object speech_, idle_;
    Phase phase_ = Phase::Feeding;
    bool speaking_ = false;
    bool need_chunk_ = true;
    double deadline_ = 0.0;
};

}  // namespace tv::open

// The engine of the ondrel1 family: the avatar file read whole by the
// package's native runtime; PCM chunks in as float samples, the runtime's BGR
// frames out as RGB.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "open/generator.h"

namespace tv::open {

namespace py = pybind11;

struct FixtureEngine {
    // _FixtureEngine(source)
    explicit FixtureEngine(py::object source);

    void interrupt();  // abandons the stream; ordinary errors are discarded
    void close();      // releases the runtime, then the avatar

    py::object fx;  // _fx: the loaded avatar, None after close()
    py::object rt;  // _rt: the runtime over it, None after close()
};

// A PCM chunk (bytes-like, 16-bit little-endian samples) as a new float32
// array of sample / 32768; ValueError when it holds no whole number of samples.
py::object chunk_samples(py::handle chunk);

// A new C-contiguous copy of `frame` with its last axis reversed.
py::object channels_reversed(py::handle frame);

// The generator behind _FixtureEngine.frames(chunks).
class FixtureFrames : public Generator {
public:
    FixtureFrames(py::object engine, py::object chunks);

protected:
    py::object step(bool first) override;
    void release() override;
    int visit_held(visitproc visit, void* arg) override;

private:
    py::object engine_obj_;
    FixtureEngine* engine_;
    py::object chunks_;
    py::object it_;
    py::object rt_;
    bool pushed_ = false;  // a chunk was pushed and its frames are being handed out
};

}  // namespace tv::open

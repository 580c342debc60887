// The render clock, the statistics of a finished render and the number of
// frames a whole clip should produce.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "open/generator.h"

namespace tv::open {

namespace py = pybind11;

// RenderStats: a named tuple (frames, render_seconds, render_fps).
py::object make_render_stats_type();

// _RenderClock: stamps the engine's first pull of audio and every frame.
struct RenderClock {
    std::optional<double> t0;  // first chunk handed to the engine
    std::optional<double> t1;  // latest frame
    long long n = 0;           // frames counted

    void frame();
    // RenderStats(n, secs, n / secs) with secs = max(t1 - t0, 1e-9), or None
    // when no chunk was pulled or no frame came.
    py::object stats() const;
};

// _RenderClock.chunks(it): hands on the items of `it`, stamping the first.
class ClockedChunks : public Generator {
public:
    ClockedChunks(std::shared_ptr<RenderClock> clock, py::object it);

protected:
    py::object step(bool first) override;
    void release() override;
    int visit_held(visitproc visit, void* arg) override;

private:
    std::shared_ptr<RenderClock> clock_;
    py::object source_;
    py::object it_;
};

// _expected_frames(clip, fps): int(len(clip) / (BYTES_PER_FRAME * FPS) * fps)
// in doubles, or None (no clip, no frame rate, or fewer than one frame).
py::object expected_frames(py::handle clip, py::handle fps);

}  // namespace tv::open

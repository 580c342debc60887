#include "marlith2/serve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "common/pyfmt.h"
#include "marlith2/color.h"
#include "marlith2/constants.h"
#include "marlith2/elog.h"
#include "marlith2/renderer.h"

namespace tv::m2 {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ThroughputLog::ThroughputLog(Clock clock) : clock_(std::move(clock)), last_(clock_()) {}

std::optional<std::string> ThroughputLog::after_step(std::optional<double> rtf, long long c_n, double c_wall) {
    double now = clock_();
    if (!(now - last_ > kInterval) || !rtf) return std::nullopt;
    // A chunk timed at zero wall seconds would divide by zero; its rate is unbounded.
    double per_chunk = c_wall / static_cast<double>(std::max(c_n, 1LL));
    double fps = per_chunk > 0 ? kSteadyFrames / per_chunk : std::numeric_limits<double>::infinity();
    last_ = now;
    return "rtf=" + tv::py_fixed(*rtf, 3) + " chunks=" + std::to_string(c_n) + " fps=" + tv::py_fixed(fps, 1);
}

namespace {

// The records of every chunk that `render` makes, written as each chunk is
// ready (a long step never holds more than a chunk of frames), then one flush
// for the whole batch when it held any record.
void emit_chunks(ByteWriter& out, Renderer& renderer, void (Renderer::*render)(const Renderer::ChunkSink&)) {
    RecordBatch batch(out);
    (renderer.*render)([&batch](std::vector<FrameRecord>&& records) { batch.write(records); });
    batch.finish();
}

}  // namespace

int _serve(Renderer& renderer, const std::string& nm, ByteReader& in, ByteWriter& out, ThroughputLog::Clock clock) {
    std::optional<ColorInfo> color;
    if (auto d = color_descriptor(renderer.cc())) color = ColorInfo{d->kind, d->sha256};
    std::string ready = ready_line(color);
    out.write(ready.data(), ready.size());
    out.flush();
    _elog("ready " + std::to_string(kFrameWidth) + "x" + std::to_string(kFrameHeight) + " @" + std::to_string(kFps) + "fps  model=" + nm);
    ThroughputLog throughput(std::move(clock));

    std::vector<float> pcm;  // reused across steps; samples land here straight from the input
    for (;;) {
        uint8_t w[4];
        if (!in.read_exact(w, 4)) break;
        uint32_t word = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
        if (word == kStepFlush) {
            emit_chunks(out, renderer, &Renderer::flush_chunks);
            const uint8_t end[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            out.write(end, 4);
            out.flush();
            continue;
        }
        if (word == kStepReset) {
            renderer.reset();
            continue;
        }
        if (word > kMaxStepSamples) {
            _elog("bad step size " + std::to_string(word) + " \u2014 protocol desync");
            return 1;
        }
        if (pcm.size() < word) pcm.resize(word);
        if (word > 0 && !in.read_exact(pcm.data(), size_t{word} * 4)) break;
        static_assert(std::numeric_limits<float>::is_iec559, "samples are IEEE-754 float32");
        renderer.feed(pcm.data(), word);
        emit_chunks(out, renderer, &Renderer::ready_chunks);
        if (auto line = throughput.after_step(renderer.rtf(), renderer.chunk_count(), renderer.chunk_wall())) _elog(*line);
    }
    _elog("stdin closed \u2014 exiting");
    return 0;
}

}  // namespace tv::m2

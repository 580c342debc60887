// The serving loop: the READY line, then one input message at a time until
// the input ends (status 0) or breaks the protocol (status 1).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "marlith2/protocol.h"

namespace tv::m2 {

class Renderer;

// The throughput line, written at most once per 5.0 s of monotonic time and
// only while the renderer has rendered a chunk since its last reset.
class ThroughputLog {
public:
    static constexpr double kInterval = 5.0;
    using Clock = std::function<double()>;

    explicit ThroughputLog(Clock clock);
    // After a PCM step: the line to log, if one is due.
    std::optional<std::string> after_step(std::optional<double> rtf, long long c_n, double c_wall);

private:
    Clock clock_;
    double last_;
};

// Seconds on the process's monotonic high-resolution clock.
double monotonic_seconds();

int _serve(Renderer& renderer, const std::string& nm, ByteReader& in, ByteWriter& out,
           ThroughputLog::Clock clock = monotonic_seconds);

}  // namespace tv::m2

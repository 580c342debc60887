// Int8 model variant selection: whether a directory bundle's
// combined_litert_q8gd.tflite is served in place of combined_litert.tflite.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "marlith2/json.h"

namespace tv::m2 {

inline constexpr const char* kDefaultCpuinfo = "/proc/cpuinfo";

// The first of kInt8DotFlags in the first "flags" line of `cpuinfo`, or
// nothing. A file that cannot be opened or read gives nothing; a "flags" line
// without a colon raises IndexError.
std::optional<std::string> int8_dot_isa(const std::string& cpuinfo = kDefaultCpuinfo);

// The manifest's binding of the int8 member: the declared digest (a JSON value,
// present when bound) and "bound", or nothing and the reason.
struct Q8Bound {
    std::optional<tv::m2::Json> declared;
    std::string reason;
};
Q8Bound _q8gd_bound(const tv::m2::Json& manifest);

// The version of the installed "ai-edge-litert" distribution, as the runtime
// binding reads it (litert::RuntimeBinding::version); nothing when it cannot
// be read or no runtime is bound.
std::optional<std::string> litert_runtime_version();

// The manifest's runtime gate against the running runtime's version.
std::pair<bool, std::string> _q8gd_runtime_ok(const tv::m2::Json& manifest, const std::optional<std::string>& running);

// The decision: the int8 member's path, or nothing, and one log line (empty
// for a bundle that is no directory or holds no int8 member). Never raises an
// ordinary error: any becomes the FALLBACK line.
struct Q8Choice {
    std::optional<std::string> path;
    std::string line;
};
Q8Choice _select_q8gd(const std::string& bundle, const std::string& cpuinfo = kDefaultCpuinfo);

}  // namespace tv::m2

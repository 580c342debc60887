// Bundle loading: the identity's canonical latent and the LiteRT model files
// that serve it, or a FATAL line and exit status 3 for a bundle that breaks
// the member contract.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tv::m2 {

struct LoadedBundle {
    std::vector<std::string> tfl_paths;  // load order: one combined (or int8) model, or shared encoder then identity
    std::string label;                   // what serves, for the ready log line
    std::vector<float> canon;            // LC * PLANE values
};

// Ends the process through host_exit(3) after the FATAL line for a bundle
// fault; other errors (read, staging, search) propagate.
LoadedBundle load_bundle(const std::string& bundle, const std::optional<std::string>& engine = std::nullopt);

}  // namespace tv::m2

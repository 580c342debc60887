// Shared-encoder resolution for two-artifact bundles: the base digest that the
// manifest declares, and the search for a shared-enc.tflite that matches it.
#pragma once

#include <optional>
#include <string>

namespace tv::m2 {

inline constexpr const char* kSharedEncMember = "shared-enc.tflite";

// The declared base digest of the bundle (through the policy module's
// base_sha256_of), or nothing; never raises for a bad or missing manifest.
std::optional<std::string> _declared_base_sha(const std::string& bundle);

// Where the shared encoder was found: its path and how, or no path and the
// "; "-joined mismatch notes ("no candidate found" when there are none).
struct SharedEnc {
    std::optional<std::string> path;
    std::string how;
};

// Content store, the bundle's own copy, then --engine, MARLITH2_SHARED_ENC,
// MARLITH2_ENGINE_DIR, MARLITH2_ANE_ENGINE and ~/.talvorin/engines/*; the
// first accepted file wins. Errors while searching reach the caller.
SharedEnc _resolve_shared_enc(const std::string& bundle, const std::optional<std::string>& engine,
                              const std::optional<std::string>& want_sha = std::nullopt);

}  // namespace tv::m2

// The shared-encoder policy module `shared_enc_dep` (a Python module outside
// this program): looked for once at start-up; its operations are reached only
// through this interface.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace m2 {

// Tries <host_dir>/../../../tools, then host_dir: each is put at the front of
// sys.path when missing, and the first successful import wins. An ImportError
// leaves the module absent; any other error propagates.
void find_policy_module(const std::string& host_dir);

bool policy_module_loaded();  // _SED is not None
const std::string& policy_module_why();  // _SED_WHY

// The operations below need the module loaded (RuntimeError otherwise); what
// the module raises reaches the caller as the Python error.

// repr(SHARED_ENC_ID), the identifier in quoted form for messages.
std::string policy_shared_enc_id_repr();

// base_sha256_of(deps): `deps` is the manifest's "dependencies" value, or
// nullptr when the key is absent (handed over as None). The declared digest as
// text, or nothing when the module answers None.
std::optional<std::string> policy_base_sha256_of(const tv::Json* deps);

// Walks store_candidates(sha, dependency_store_dirs()) in order and returns
// the first path that `accept` takes, or nothing.
std::optional<std::string> policy_first_store_candidate(const std::string& sha,
                                                        const std::function<bool(const std::string&)>& accept);

// verify_base(path, sha), taken as a truth value.
bool policy_verify_base(const std::string& path, const std::string& sha);

}  // namespace m2

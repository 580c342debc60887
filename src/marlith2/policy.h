// The shared-encoder policy module `shared_enc_dep` (a Python module outside
// this program): looked for once at start-up (by the host's Python adapter,
// see python/policy_py.h); its operations are reached only through this
// interface.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "marlith2/json.h"

namespace tv::m2 {

// The module's operations as the adapter that loaded it supplies them.
class PolicyModule {
public:
    virtual ~PolicyModule() = default;
    virtual std::string shared_enc_id_repr() = 0;
    virtual std::optional<std::string> base_sha256_of(const tv::m2::Json* deps) = 0;
    virtual std::optional<std::string> first_store_candidate(
        const std::string& sha, const std::function<bool(const std::string&)>& accept) = 0;
    virtual bool verify_base(const std::string& path, const std::string& sha) = 0;
};

// Puts `module` in place (nullptr: the module is absent) with the text
// policy_module_why() gives. The module is never released: it lives until the
// process ends.
void install_policy_module(PolicyModule* module, std::string why);

bool policy_module_loaded();  // a module is in place
const std::string& policy_module_why();  // where it came from, or why the import failed

// The operations below need the module loaded (RuntimeError otherwise); what
// the module raises reaches the caller as the Python error.

// repr(SHARED_ENC_ID), the identifier in quoted form for messages.
std::string policy_shared_enc_id_repr();

// base_sha256_of(deps): `deps` is the manifest's "dependencies" value, or
// nullptr when the key is absent (handed over as None). The declared digest as
// text, or nothing when the module answers None.
std::optional<std::string> policy_base_sha256_of(const tv::m2::Json* deps);

// Walks store_candidates(sha, dependency_store_dirs()) in order and returns
// the first path that `accept` takes, or nothing.
std::optional<std::string> policy_first_store_candidate(const std::string& sha,
                                                        const std::function<bool(const std::string&)>& accept);

// verify_base(path, sha), taken as a truth value.
bool policy_verify_base(const std::string& path, const std::string& sha);

}  // namespace tv::m2

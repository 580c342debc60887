/*
 * Holds the one policy module put in place at start-up in process-wide state and forwards each
 * policy operation to it, raising RuntimeError when none is in place. install_policy_module must
 * run before any forwarding call, and policy_module_loaded lets a caller check first.
 */
#include "marlith2/policy.h"

#include <utility>

#include "common/errors.h"

namespace tv::m2 {
namespace {

struct PolicyState {
    PolicyModule* module = nullptr;  // never released: lives until the process ends
    std::string why;
};

// Created on first use and never destroyed, so the state stays valid for the whole process.
PolicyState& state() {
    static auto* s = new PolicyState();
    return *s;
}

PolicyModule& loaded_module() {
    PolicyModule* m = state().module;
    if (!m) tv::runtime_error("the shared-encoder policy module shared_enc_dep is not loaded");
    return *m;
}

}  // namespace

// Replaces any earlier module without releasing it; nullptr records absence, with `why` as the
// reason.
void install_policy_module(PolicyModule* module, std::string why) {
    PolicyState& s = state();
    s.module = module;
    s.why = std::move(why);
}

bool policy_module_loaded() { return state().module != nullptr; }

const std::string& policy_module_why() { return state().why; }

std::string policy_shared_enc_id_repr() { return loaded_module().shared_enc_id_repr(); }

std::optional<std::string> policy_base_sha256_of(const tv::m2::Json* deps) {
    return loaded_module().base_sha256_of(deps);
}

std::optional<std::string> policy_first_store_candidate(const std::string& sha,
                                                        const std::function<bool(const std::string&)>& accept) {
    return loaded_module().first_store_candidate(sha, accept);
}

bool policy_verify_base(const std::string& path, const std::string& sha) {
    return loaded_module().verify_base(path, sha);
}

}  // namespace tv::m2

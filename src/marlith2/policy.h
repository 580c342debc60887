// The shared-encoder policy module `shared_enc_dep` (a Python module outside
// this program): looked for once at start-up; its operations are reached only
// through this interface.
#pragma once

#include <string>

namespace m2 {

// Tries <host_dir>/../../../tools, then host_dir: each is put at the front of
// sys.path when missing, and the first successful import wins. An ImportError
// leaves the module absent; any other error propagates.
void find_policy_module(const std::string& host_dir);

bool policy_module_loaded();  // _SED is not None
const std::string& policy_module_why();  // _SED_WHY

}  // namespace m2

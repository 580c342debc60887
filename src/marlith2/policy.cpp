#include "marlith2/policy.h"

#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/files.h"
#include "marlith2/policy_py.h"

namespace py = pybind11;

namespace m2 {
namespace {

struct PolicyState {
    py::object* module = nullptr;  // never released: lives until the process ends
    std::string why;
};

PolicyState& state() {
    static auto* s = new PolicyState();
    return *s;
}

}  // namespace

void find_policy_module(const std::string& host_dir) {
    PolicyState& s = state();
    s.module = nullptr;
    s.why.clear();
    std::string own = tv::path_abspath(host_dir);
    std::string tools = tv::path_abspath(tv::path_join(own, "../../../tools"));
    py::list sys_path = py::module_::import("sys").attr("path");
    for (const std::string& candidate : {tools, own}) {
        bool present = false;
        for (auto entry : sys_path)
            if (py::isinstance<py::str>(entry) && entry.cast<std::string>() == candidate) present = true;
        if (!present) sys_path.insert(0, candidate);
        try {
            s.module = new py::object(py::module_::import("shared_enc_dep"));
            s.why = candidate;
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            s.why = py::str(e.value()).cast<std::string>();
        }
    }
}

bool policy_module_loaded() { return state().module != nullptr; }

const std::string& policy_module_why() { return state().why; }

py::object* policy_module_object() { return state().module; }

void set_policy_module(py::object module_or_none, std::string why) {
    PolicyState& s = state();
    s.module = module_or_none.is_none() ? nullptr : new py::object(std::move(module_or_none));
    s.why = std::move(why);
}

namespace {

py::object& loaded_module() {
    py::object* m = policy_module_object();
    if (!m) tv::runtime_error("the shared-encoder policy module shared_enc_dep is not loaded");
    return *m;
}

// A path the module hands back: text, or anything os.fspath() turns into text.
std::string path_text(py::handle p) {
    py::object text = py::module_::import("os").attr("fspath")(p);
    if (!py::isinstance<py::str>(text)) tv::type_error("shared_enc_dep gave a path that is not text");
    return text.cast<std::string>();
}

}  // namespace

std::string policy_shared_enc_id_repr() {
    return py::repr(loaded_module().attr("SHARED_ENC_ID")).cast<std::string>();
}

std::optional<std::string> policy_base_sha256_of(const tv::Json* deps) {
    py::object value = py::none();
    // Writing the value and Python's reading of it recurse once per level:
    // the value came from parse_json, which bounds its nesting well below
    // what either stack allows.
    if (deps) value = py::module_::import("json").attr("loads")(deps->dump());
    py::object sha = loaded_module().attr("base_sha256_of")(value);
    if (sha.is_none()) return std::nullopt;
    return py::str(sha).cast<std::string>();
}

std::optional<std::string> policy_first_store_candidate(const std::string& sha,
                                                        const std::function<bool(const std::string&)>& accept) {
    py::object& m = loaded_module();
    py::object dirs = m.attr("dependency_store_dirs")();
    py::object cands = m.attr("store_candidates")(sha, dirs);
    for (py::handle c : py::iter(cands)) {
        std::string p = path_text(c);
        if (accept(p)) return p;
    }
    return std::nullopt;
}

bool policy_verify_base(const std::string& path, const std::string& sha) {
    return py::bool_(loaded_module().attr("verify_base")(path, sha)).cast<bool>();
}

}  // namespace m2

/*
 * Wraps the shared_enc_dep Python module as the host's PolicyModule and installs it.
 * find_policy_module clears any earlier module, then tries two directories in turn: it puts each
 * on sys.path and imports the module. The first successful import is installed with its directory
 * as the reason. An ImportError records its message as the reason and the search goes on. Paths
 * cross between host and Python as filesystem bytes via fs_text and fs_bytes.
 */
#include "marlith2/python/policy_py.h"

#include "common/errors.h"
#include "common/files.h"
#include "marlith2/policy.h"
#include "marlith2/python/fs_path.h"

namespace py = pybind11;

namespace tv::m2 {
namespace {

// A path the module hands back: text, or anything os.fspath() turns into
// text, as the bytes os.fsencode gives.
std::string path_text(py::handle p) {
    // os.fspath accepts str, bytes or a path-like object; a bytes result is refused below with
    // TypeError.
    py::object text = py::module_::import("os").attr("fspath")(p);
    if (!py::isinstance<py::str>(text)) tv::type_error("shared_enc_dep gave a path that is not text");
    return fs_bytes(text);
}

class PyPolicyModule final : public PolicyModule {
public:
    explicit PyPolicyModule(py::object module) : module_(std::move(module)) {}

    std::string shared_enc_id_repr() override { return py::repr(module_.attr("SHARED_ENC_ID")).cast<std::string>(); }

    std::optional<std::string> base_sha256_of(const tv::m2::Json* deps) override {
        py::object value = py::none();
        // Writing the value and Python's reading of it recurse once per level:
        // the value came from parse_json, which bounds its nesting well below
        // what either stack allows.
        if (deps) value = py::module_::import("json").attr("loads")(deps->dump());
        // A null deps reaches the module as None.
        py::object sha = module_.attr("base_sha256_of")(value);
        if (sha.is_none()) return std::nullopt;
        return py::str(sha).cast<std::string>();
    }

    std::optional<std::string> first_store_candidate(
        const std::string& sha, const std::function<bool(const std::string&)>& accept) override {
        py::object dirs = module_.attr("dependency_store_dirs")();
        py::object cands = module_.attr("store_candidates")(sha, dirs);
        // Candidates are drawn lazily, in order; the first one accept approves returns without
        // drawing the rest.
        for (py::handle c : py::iter(cands)) {
            std::string p = path_text(c);
            if (accept(p)) return p;
        }
        return std::nullopt;
    }

    bool verify_base(const std::string& path, const std::string& sha) override {
        return py::bool_(module_.attr("verify_base")(fs_text(path), sha)).cast<bool>();
    }

private:
    py::object module_;  // never released, like the module object itself
};

}  // namespace

void find_policy_module(const std::string& host_dir) {
    // Cleared first, so a failed search leaves no module from an earlier call.
    install_policy_module(nullptr, "");
    std::string own = tv::path_abspath(host_dir);
    // host_dir /a/b/c/d gives /a/tools.
    std::string tools = tv::path_abspath(tv::path_join(own, "../../../tools"));
    py::list sys_path = py::module_::import("sys").attr("path");
    // tools is tried before the host's own directory.
    for (const std::string& candidate : {tools, own}) {
        py::str text = fs_text(candidate);
        bool present = false;
        for (auto entry : sys_path)
            if (py::isinstance<py::str>(entry) && entry.equal(text)) present = true;
        // The membership check keeps sys.path free of duplicate text entries; inserting at 0 puts
        // the candidate ahead of every other entry.
        if (!present) sys_path.insert(0, text);
        try {
            install_policy_module(new PyPolicyModule(py::module_::import("shared_enc_dep")), candidate);
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            // A second ImportError overwrites the first, so the last failure's message is what
            // remains.
            install_policy_module(nullptr, fs_bytes(py::str(e.value())));
        }
    }
}

void set_policy_module(py::object module_or_none, std::string why) {
    install_policy_module(module_or_none.is_none() ? nullptr : new PyPolicyModule(std::move(module_or_none)),
                          std::move(why));
}

}  // namespace tv::m2

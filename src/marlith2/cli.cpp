#include "marlith2/cli.h"

#include <optional>

#include "common/errors.h"
#include "common/pyfmt.h"
#include "marlith2/elog.h"
#include "marlith2/load_bundle.h"

namespace m2 {

int main_(const std::vector<std::string>& argv) {
    std::string bundle;
    std::optional<std::string> engine;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "render-stream") continue;
        if ((a == "--engine" || a == "--threads") && i + 1 < argv.size()) {
            if (a == "--engine") engine = argv[i + 1];
            ++i;
            continue;
        }
        if (!a.empty() && a[0] != '-' && bundle.empty()) bundle = a;
    }
    if (bundle.empty()) {
        _elog("usage: render_stream_host_litert render-stream <bundle> [--engine <dir|.engine>] [--threads N]");
        return 2;
    }
    LoadedBundle loaded = load_bundle(bundle, engine);
    _elog("bundle loaded: model=" + loaded.label, "tfl_paths=" + tv::py_list_repr(loaded.tfl_paths),
          "canon=" + std::to_string(loaded.canon.size()));
    tv::runtime_error("the model chain is not built into this host yet");
}

}  // namespace m2

#include "marlith2/cli.h"

#include "common/errors.h"
#include "marlith2/elog.h"

namespace m2 {

int main_(const std::vector<std::string>& argv) {
    std::string bundle;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "render-stream") continue;
        if (!a.empty() && a[0] != '-' && bundle.empty()) bundle = a;
    }
    if (bundle.empty()) {
        _elog("usage: render_stream_host_litert render-stream <bundle> [--engine <dir|.engine>] [--threads N]");
        return 2;
    }
    tv::runtime_error("bundle loading is not built into this host yet");
}

}  // namespace m2

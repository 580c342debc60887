/*
 * Reads the host's command line, then loads the identity bundle and its colour correction and
 * builds the model chain and a renderer over it. It then runs the serving loop, reading descriptor
 * 0 and writing to the protocol output. main_ only scans arguments; _run loads in that order and
 * may change the thread count when the bundle has several model files.
 */
#include "marlith2/cli.h"

#include "common/errors.h"
#include "marlith2/chain.h"
#include "marlith2/color_loading.h"
#include "marlith2/cpu_budget.h"
#include "marlith2/elog.h"
#include "marlith2/load_bundle.h"
#include "marlith2/protocol.h"
#include "marlith2/pyint.h"
#include "marlith2/renderer.h"
#include "marlith2/serve.h"

namespace tv::m2 {
namespace {

// The --threads value is read like Python's int(): a non-number ends the host (status 1).
long long parse_threads(const std::string& text) {
    std::optional<long long> v = tv::m2::py_parse_int(text);
    if (!v) tv::value_error(tv::m2::py_int_error_text(text));
    return *v;
}

}  // namespace

int main_(const std::vector<std::string>& argv) {
    std::string bundle;
    std::optional<std::string> engine;
    // 0 when --threads is absent; the count actually used comes from default_threads.
    long long threads = 0;
    size_t i = 1;
    while (i < argv.size()) {
        const std::string& a = argv[i];
        // The "render-stream" word is skipped wherever it appears.
        if (a == "render-stream") {
            i += 1;
        } else if (a == "--engine" && i + 1 < argv.size()) {
            engine = argv[i + 1];
            i += 2;
        } else if (a == "--threads" && i + 1 < argv.size()) {
            threads = parse_threads(argv[i + 1]);
            i += 2;
        } else {
            // Only the first non-empty word not starting with '-' becomes the bundle; later ones
            // are ignored.
            if (!a.empty() && a[0] != '-' && bundle.empty()) bundle = a;
            i += 1;
        }
    }
    if (bundle.empty()) {
        _elog("usage: render_stream_host_litert render-stream <bundle> [--engine <dir|.engine>] [--threads N]");
        return 2;
    }
    return _run(bundle, engine, default_threads(1, threads));
}

int _run(const std::string& bundle, const std::optional<std::string>& engine, int threads) {
    _elog("warming up identity=" + bundle + " threads=" + std::to_string(threads) + " ...");
    LoadedBundle loaded = load_bundle(bundle, engine);
    auto [cc, color_report] = load_color_correct(bundle);
    _elog(color_report);
    // With more than one model file, default_threads is asked again with the file count, and a
    // differing result replaces threads and is logged.
    if (loaded.tfl_paths.size() > 1) {
        int capped = default_threads(static_cast<int>(loaded.tfl_paths.size()), threads);
        if (capped != threads) {
            _elog("2-interpreter split: threads " + std::to_string(threads) + " -> " + std::to_string(capped) +
                  " (<= cores/2)");
            threads = capped;
        }
    }
    // The chain is shared, because the renderer holds it while the serving loop runs.
    auto chain = std::make_shared<LitertChain>(loaded.tfl_paths, loaded.canon.data(),
                                               static_cast<int64_t>(loaded.canon.size()), threads);
    Renderer renderer(chain, std::move(cc));
    ByteReader in(0);
    ByteWriter out(protocol_output_fd());
    return _serve(renderer, loaded.label, in, out);
}

}  // namespace tv::m2

// ONNX Runtime behind one small interface. The runtime is the `onnxruntime`
// Python package, imported at the first session opened (importing the module
// never loads it). Every session carries the module's settings: CPU provider
// only, the caller's intra-op thread count, one inter-op thread, full graph
// optimisation, no spinning, log severity 3.
#pragma once

#include "o2u/py.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tv::o2u::ort {

// A named model input. Values are NumPy arrays (float32 model inputs, int64
// integer inputs, bool masks), or anything the runtime accepts as such.
using Feed = std::pair<std::string, py::object>;

class Session {
public:
    // Opens the model at `path` (handed to the runtime unchanged) with
    // int(threads) intra-op threads. The runtime's own errors pass through.
    static std::shared_ptr<Session> open(py::handle path, py::handle threads);
    // Wraps a session object that a caller hands over (an attribute such as
    // Pack.s_det read back from Python); runs go through it unchanged.
    static std::shared_ptr<Session> wrap(py::object sess);

    // The runtime's session object, as the module hands it to Python callers.
    const py::object& handle() const { return sess_; }

    std::vector<std::string> input_names() const;
    std::vector<std::string> output_names() const;

    // Runs once with the named feeds. `outputs` empty: every output in the
    // model's order; else the named outputs in the order asked.
    std::vector<py::object> run(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs = {}) const;

private:
    explicit Session(py::object sess) : sess_(std::move(sess)) {}
    py::object sess_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace tv::o2u::ort

/*
 * Wraps the onnxruntime Python package in a Session holding one runtime session object. open
 * builds SessionOptions and an InferenceSession, and wrap adopts a session object a caller already
 * holds. Both construct through the private constructor, so every Session holds a runtime object.
 * run packs the feeds into a dict, passes it with the wanted output names to the session's run,
 * and returns the result list item by item.
 */
#include "o2u/ort.h"

namespace tv::o2u::ort {

namespace {

py::module_ runtime() { return py::module_::import("onnxruntime"); }

std::vector<std::string> names_of(const py::object& nodes) {
    std::vector<std::string> names;
    for (py::handle node : nodes) names.push_back(node.attr("name").cast<std::string>());
    return names;
}

}  // namespace

std::shared_ptr<Session> Session::open(py::handle path, py::handle threads) {
    py::module_ rt = runtime();
    py::object opts = rt.attr("SessionOptions")();
    // int(): a float truncates toward zero, an integer-valued text parses; the
    // value is passed on unchecked.
    opts.attr("intra_op_num_threads") = py::int_(py::reinterpret_borrow<py::object>(threads));
    // One inter-op thread; parallel work comes only from the intra-op threads.
    opts.attr("inter_op_num_threads") = 1;
    opts.attr("graph_optimization_level") = rt.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    // With spinning off, idle intra-op threads do not busy-wait between runs.
    opts.attr("add_session_config_entry")("session.intra_op.allow_spinning", "0");
    opts.attr("log_severity_level") = 3;
    py::list providers;
    providers.append("CPUExecutionProvider");
    py::object sess = rt.attr("InferenceSession")(path, opts, py::arg("providers") = providers);
    // The constructor is private, so std::make_shared cannot reach it; `new` runs inside the class
    // instead.
    return std::shared_ptr<Session>(new Session(std::move(sess)));
}

std::shared_ptr<Session> Session::wrap(py::object sess) {
    return std::shared_ptr<Session>(new Session(std::move(sess)));
}

std::vector<std::string> Session::input_names() const { return names_of(sess_.attr("get_inputs")()); }

std::vector<std::string> Session::output_names() const { return names_of(sess_.attr("get_outputs")()); }

std::vector<py::object> Session::run(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs) const {
    py::dict feed;
    // A repeated feed name keeps the last value given.
    for (const auto& [name, value] : feeds) feed[py::str(name)] = value;
    // None asks the runtime for every output in model order.
    py::object names = outputs.empty() ? py::object(py::none()) : py::object(py::cast(outputs));
    py::list result = sess_.attr("run")(names, feed);
    std::vector<py::object> out;
    out.reserve(result.size());
    for (py::handle r : result) out.push_back(py::reinterpret_borrow<py::object>(r));
    return out;
}

}  // namespace tv::o2u::ort

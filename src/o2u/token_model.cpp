/*
 * Keeps the per-stream state of the driven-motion model and advances it one audio token per step.
 * Both the feature window and the history of normalised output rows hold at most W_TOK entries,
 * oldest first. step appends the token and builds right-aligned, padded window inputs with
 * validity masks. It then runs s_det and writes its rows into det_dims columns. When the pack has
 * a flow refiner, step overwrites flow_dims columns from s_dflow, fed with the hidden state and
 * noise from self._x0. Finally it records the normalised rows and returns them in motion units. x0
 * takes recorded noise first, else a seeded draw.
 */
#include "o2u/token_model.h"

#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/core/constants.h"
#include "o2u/noise.h"
#include "o2u/nparray.h"
#include "o2u/ort.h"

namespace tv::o2u {

// The messages use Python's own wording for a failed tuple unpack.
void expect_outputs(size_t got, size_t n) {
    if (got > n) value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (got < n) {
        value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(got) +
                    ")");
    }
}

namespace {

int64_t as_int(const py::object& v) { return py::int_(v).cast<int64_t>(); }

py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

}  // namespace

DetS::DetS(py::object pk_, py::handle idv126, py::handle noise) : pk(std::move(pk_)) {
    py::object a = pk.attr("a");
    mu = a[py::str("det_mu")];
    sd = a[py::str("det_sd")];
    // NumPy's own arithmetic, so the element type follows its promotion.
    py::object v = numpy().attr("asarray")(idv126);
    // The identity vector is standardised with the pack's det_id_mu and det_id_sd, cast to
    // float32, and given a leading batch axis, so it becomes (1, 126).
    py::object std_id = (v - a[py::str("det_id_mu")]) / a[py::str("det_id_sd")];
    idt = np_astype(std_id, "float32")[py::none()];
    rec = noise.is_none() ? py::object(py::none()) : py::object(new_list(noise));
    // With seed 0, every DetS that has no recording draws the same noise sequence.
    rng = numpy().attr("random").attr("default_rng")(0);
}

py::array DetS::x0() {
    py::object flow_D = pk.attr("flow_D");
    if (!rec.is_none()) {
        py::list r = rec;
        // Once a recording is given, running out raises IndexError instead of falling back to rng.
        if (r.size() == 0) index_error("pop from empty list");
        py::object v = r.attr("pop")(0);
        return np_asarray(v, "float32").attr("reshape")(1, flow_D);
    }
    return np_astype(rng.attr("standard_normal")(py::make_tuple(1, flow_D)), "float32");
}

py::tuple DetS::step(py::handle self, py::handle feat4) {
    py::module_ np = numpy();
    const int64_t W = as_int(pk.attr("W_TOK"));
    const int64_t F = as_int(pk.attr("F"));

    // 1. The token joins the feature window before any graph runs.
    feats.append(np_asarray(feat4, "float32")[py::none()]);
    // After this, K is at most W and pad counts the empty leading token slots.
    if (static_cast<int64_t>(feats.size()) > W) feats.attr("pop")(0);
    const auto K = static_cast<int64_t>(feats.size());
    const int64_t pad = W - K;

    // 2-5. Right-aligned windows.
    const auto window_rows = static_cast<py::ssize_t>(W * kBlocksPerToken);
    // The K tokens, concatenated along axis 1, fill the last K times kBlocksPerToken rows. The
    // leading pad rows stay as new_array made them.
    py::array feat = new_array<float>({1, window_rows, 3, 768});
    feat[py::make_tuple(all(), py::slice(static_cast<py::ssize_t>(pad * kBlocksPerToken), window_rows, 1))] =
        np.attr("concatenate")(feats, py::arg("axis") = 1);
    py::array_t<float> histf =
        new_array<float>({1, static_cast<py::ssize_t>(W), static_cast<py::ssize_t>(kBlocksPerToken * F)});
    py::array_t<bool> valid = new_array<bool>({1, static_cast<py::ssize_t>(W)});
    const auto H = static_cast<int64_t>(hist.size());
    // At most the K newest history entries are used, right-aligned so that the newest one lands in
    // row W-1. Example: W 4, K 3 and H 2 give start 0 and nh 2. Rows 2 and 3 are filled and valid,
    // and tokv marks rows 1 to 3.
    const int64_t start = H >= K ? H - K : 0;
    const int64_t nh = H - start;
    for (int64_t j = 0; j < nh; ++j) {
        const int64_t row = W - nh + j;
        histf[py::make_tuple(0, row)] = hist[static_cast<size_t>(start + j)];
        valid.mutable_data()[row] = true;
    }
    py::array_t<bool> tokv = new_array<bool>({1, static_cast<py::ssize_t>(W)});
    for (int64_t i = pad; i < W; ++i) tokv.mutable_data()[i] = true;

    // 6. The driven-motion graph: normalised values, then the hidden state.
    auto det = ort::Session::wrap(pk.attr("s_det"));
    std::vector<py::object> outs =
        det->run({{"feat", feat}, {"hist", histf}, {"valid", valid}, {"tokv", tokv}, {"idv", idt}});
    // The driven-motion graph must return exactly two outputs: the values and the hidden state.
    expect_outputs(outs.size(), 2);
    py::object xo = outs[0], h = outs[1];

    // 7. Written columns; the rest stays 0 (normalised), that is mu.
    py::array x = new_array<float>({static_cast<py::ssize_t>(kBlocksPerToken), static_cast<py::ssize_t>(F)});
    // xo[0] drops the batch axis; only the det_dims columns of x are written.
    x[py::make_tuple(all(), pk.attr("det_dims"))] = xo[py::int_(0)];

    // 8. The flow refiner overwrites its columns (one row fills every row).
    py::object dflow = pk.attr("s_dflow");
    if (!dflow.is_none()) {
        py::object flow_dims = pk.attr("flow_dims");
        // The noise is fetched through the Python object, so an _x0 override defined there is used
        // instead of x0.
        py::object noise = py::reinterpret_borrow<py::object>(self).attr("_x0")();
        std::vector<py::object> fo = ort::Session::wrap(dflow)->run({{"h", h}, {"x0", noise}});
        if (fo.empty()) value_error("the flow refiner returned no output");
        // The output is reshaped to rows of len(flow_dims) values and cut to kBlocksPerToken rows.
        // A single row is broadcast to every row.
        py::object y = np.attr("reshape")(fo[0], py::make_tuple(-1, py::len(flow_dims)));
        y = y[py::slice(py::none(), py::int_(kBlocksPerToken), py::none())];
        x[py::make_tuple(all(), flow_dims)] = y;
    }

    // 9. The history keeps normalised rows.
    hist.append(x.attr("flatten")());
    // The history is capped at W, like the feature window.
    if (static_cast<int64_t>(hist.size()) > W) hist.attr("pop")(0);

    // 10. Motion units, with NumPy's type promotion.
    py::object rows = x * sd + mu;
    return py::make_tuple(rows, h);
}

}  // namespace tv::o2u

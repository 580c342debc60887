/*
 * Loads an asset pack directory into one Pack and runs the pack's stitch network. The constructor
 * reads host.json first and checks its trunk crop against R. It then loads host.npz and takes the
 * scalar fields, typed array copies and stitch layers from it. It also builds the blink parameters
 * from y3fit.json, opens the sessions for the graph files host.json lists, and records the trunk
 * graph's first input and output names. stitch passes concatenated keypoint rows through the
 * stored layers, clamping negatives to zero between layers. The last layer's output is added to
 * the driven keypoints.
 */
#include "o2u/pack.h"

#include <string>

#include "common/errors.h"
#include "o2u/core/constants.h"
#include "o2u/int_field.h"
#include "o2u/nparray.h"

namespace tv::o2u {

namespace {

py::object os_path() { return py::module_::import("os").attr("path"); }

// open(path) as text in the platform's default encoding, json.load, closed once parsed.
py::object read_json(const py::object& path) {
    // The try closes the file when json.load raises and rethrows that same error, so a malformed
    // document does not leave the file open.
    py::object f = py::module_::import("builtins").attr("open")(path);
    py::object doc;
    try {
        doc = py::module_::import("json").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return doc;
}

// PyObject_RichCompareBool gives -1 on failure, and status_or_raise turns that into the pending
// Python exception, so operands that refuse to compare raise instead of reading as false.
bool py_lt(py::handle a, py::handle b) {
    return status_or_raise(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT)) != 0;
}

bool py_eq(py::handle a, py::handle b) {
    return status_or_raise(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}

template <class T>
py::array_t<T> typed_copy(const py::dict& a, const char* name, const char* dtype) {
    // astype: always a new array, even when the stored type already matches,
    // laid out like the stored member (matrix products depend on the layout).
    return py::array_t<T>::ensure(np_astype(a[name], dtype));
}

}  // namespace

// With R0 None both candidates are R, so R is checked twice. Example: crop 96 with R 96 gives
// true, crop -1 gives true for any R, and crop 64 with R 96 gives false.
bool trunk_exact(py::handle trunk_crop_r, py::handle R, py::handle R0) {
    // py::int_ on a non-int applies Python's int(), so a float crop is truncated toward zero
    // before it is compared.
    py::object crop = trunk_crop_r.is_none() ? py::object(py::int_(kLegacyTrunkCropR))
                                             : py::object(py::int_(py::reinterpret_borrow<py::object>(trunk_crop_r)));
    const bool negative = py_lt(crop, py::int_(0));
    const py::handle candidates[2] = {R, R0.is_none() ? R : R0};
    for (py::handle cand : candidates) {
        if (!(negative || py_eq(crop, cand))) return false;
    }
    return true;
}

Pack::Pack(py::object root_, py::object threads) : root(std::move(root_)) {
    py::object path = os_path();
    auto join = [&](const py::object& name) { return path.attr("join")(root, name); };

    // The crop check runs before host.npz is loaded, so a pack with a mismatched crop fails before
    // any array is read.
    j = read_json(join(py::str("host.json")));

    // The trunk encoder must have been built for this pack's context radius.
    py::object crop = j.attr("get")("trunk_crop_r");
    py::object r_stored = j["R"];
    // The check uses int(R), while the error text shows R as host.json stores it.
    py::int_ r_int(r_stored);
    if (!trunk_exact(crop, r_int, py::none())) {
        value_error("shared set: trunk crop R " + py::str(crop).cast<std::string>() + " is not exact at host R " +
                    py::str(r_stored).cast<std::string>());
    }

    a = load_npz(join(py::str("host.npz")));

    R = int_field(j["R"], "R");
    F = int_field(j["det_F"], "det_F");
    W_TOK = int_field(j["det_window"], "det_window");

    // Each typed_copy looks its member up in the npz dict, so a missing member raises the lookup
    // error there.
    det_dims = typed_copy<int64_t>(a, "det_dims", "int64");
    DRV = typed_copy<int64_t>(a, "DRV", "int64");
    EYE4 = typed_copy<int64_t>(a, "EYE4", "int64");
    DRIVEN = typed_copy<int64_t>(a, "DRIVEN", "int64");
    RKEY = typed_copy<int64_t>(a, "RKEY", "int64");
    EYE_DIMS = typed_copy<int64_t>(a, "EYE_DIMS", "int64");
    base69 = typed_copy<double>(a, "base69", "float64");
    W = typed_copy<double>(a, "W", "float64");
    {
        // The three conversions go into locals first, so P, d and c are assigned together only
        // after all three have succeeded.
        auto p = typed_copy<double>(a, "P", "float64");
        auto dd = typed_copy<double>(a, "d", "float64");
        auto cc = typed_copy<double>(a, "c", "float64");
        P = p, d = dd, c = cc;
    }
    {
        auto mu = typed_copy<float>(a, "pca_mu", "float32");
        auto v = typed_copy<float>(a, "pca_V", "float32");
        pca_mu = mu, pca_V = v;
    }

    h = j["head"];

    // Layers are stored as st_w0, st_b0, st_w1 and so on. With st_n 0, stw stays empty and stitch
    // returns the first three columns' sum unchanged apart from the offsets.
    const int64_t st_n = int_field(j["st_n"], "st_n");
    for (int64_t i = 0; i < st_n; ++i) {
        const std::string n = std::to_string(i);
        auto weight = typed_copy<float>(a, ("st_w" + n).c_str(), "float32");
        auto bias = typed_copy<float>(a, ("st_b" + n).c_str(), "float32");
        // The same weight and bias arrays go into stw, which stitch uses, and into stw_py, which
        // Python sees, so both refer to one set of layers.
        stw.emplace_back(weight, bias);
        stw_py.append(py::make_tuple(weight, bias));
    }

    py::object y3doc = read_json(join(py::str("y3fit.json")));
    py::object cal = j["y3_cal"];
    // host.json's "y3_cal" names the calibration in y3fit.json whose delta is added to the hazard
    // bias.
    y3 = std::make_shared<Y3Params>(y3doc, cal);

    // threads is converted once with int() and passed to every session opened below.
    py::int_ nthreads(threads);

    // Graph names are joined onto root; as with os.path.join, an absolute name replaces root.
    auto graph = [&](const char* name) { return join(j["graphs"][name]); };
    s_trunk = ort::Session::open(graph("enc_trunk"), nthreads);
    s_head = ort::Session::open(graph("enc_head"), nthreads);
    s_det = ort::Session::open(graph("det"), nthreads);
    s_hctx = ort::Session::open(graph("head_ctx"), nthreads);
    s_hdraw = ort::Session::open(graph("head_draw"), nthreads);

    flow_dims = typed_copy<int64_t>(a, "det_flow_dims", "int64");
    // When det_flow_dims is empty, s_dflow stays null and host.json need not list a "det_flow"
    // graph.
    if (flow_dims.size() > 0) s_dflow = ort::Session::open(graph("det_flow"), nthreads);

    // On the parsed document, PySequence_Contains tests for the key; its -1 on failure is raised
    // by status_or_raise.
    const int has_flow_d = status_or_raise(PySequence_Contains(j.ptr(), py::str("det_flow_D").ptr()));
    flow_D = has_flow_d ? int_field(j["det_flow_D"], "det_flow_D") : 0;

    // Only the paths are kept; these two graphs are not opened here.
    motion_path = graph("motion");
    lite_path = graph("lite");

    const auto ins = s_trunk->input_names();
    const auto outs = s_trunk->output_names();
    // front() on an empty list would be undefined, so an empty list is refused before it is read.
    if (ins.empty() || outs.empty()) value_error("the trunk encoder graph has no input or no output");
    trunk_in = ins.front();
    trunk_out = outs.front();
}

py::array_t<float> Pack::stitch(py::handle xs_, py::handle xd_) const {
    py::module_ np = numpy();
    py::array xs = np.attr("asarray")(xs_);
    py::array xd = np.attr("asarray")(xd_);
    if (xs.ndim() == 0 || xd.ndim() == 0) value_error("stitch: xs and xd must hold rows of keypoints");
    const py::ssize_t n = xs.shape(0);
    if (n == 0) value_error("stitch: no rows to correct");
    if (xd.shape(0) != n) {
        value_error("stitch: xs has " + std::to_string(n) + " rows but xd has " + std::to_string(xd.shape(0)));
    }
    // xd must total n times 63 values so that it can be reshaped to (n, 21, 3) below. For example,
    // 2 rows need 126 values.
    if (xd.size() != n * 63) value_error("stitch: each row of xd must hold 63 values (21 keypoints by 3)");

    // Each row holds that row's xs values followed by its 63 xd values, in float32. The first
    // layer's input width must match this row width.
    py::object x = np.attr("concatenate")(py::make_tuple(xs.attr("reshape")(n, -1), xd.attr("reshape")(n, -1)),
                                          py::arg("axis") = 1)
                       .attr("astype")("float32");
    for (size_t i = 0; i < stw.size(); ++i) {
        // Each layer computes x times the transpose of its weight plus its bias, because weights
        // are stored as (outputs, inputs).
        x = np.attr("add")(np.attr("matmul")(x, stw[i].first.attr("T")), stw[i].second);
        // Negatives are clamped to zero after every layer but the last, so the final output can be
        // negative.
        if (i + 1 < stw.size()) {
            auto y = py::array_t<float, py::array::c_style>::ensure(x);  // the fresh layer result itself
            float* p = y.mutable_data();
            for (py::ssize_t e = 0; e < y.size(); ++e) {
                if (p[e] < 0.0f) p[e] = 0.0f;
            }
            x = y;
        }
    }
    auto out_net = py::array_t<float, py::array::c_style>::ensure(np.attr("ascontiguousarray")(x, "float32"));
    if (out_net.ndim() != 2 || out_net.shape(0) != n) value_error("stitch: the network gives an unexpected shape");
    const py::ssize_t width = out_net.shape(1);
    // Columns 0 to 62 are offsets for each value, and columns 63 and 64 are shifts shared by all
    // 21 keypoints. Any further columns are ignored.
    if (width < 65) {
        value_error("stitch: the last layer gives " + std::to_string(width) + " values per row, at least 65 are needed");
    }

    // np.array copies xd into a fresh C-ordered float32 array, so the in-place additions below
    // leave the caller's xd unchanged.
    py::array_t<float> out = py::array_t<float>::ensure(
        np.attr("array")(xd.attr("reshape")(-1, 21, 3), py::arg("dtype") = "float32", py::arg("order") = "C"));
    float* o = out.mutable_data();
    const float* net = out_net.data();
    for (py::ssize_t r = 0; r < n; ++r) {
        const float* row = net + r * width;
        float* kp = o + r * 63;
        for (int e = 0; e < 63; ++e) kp[e] = kp[e] + row[e];
        // Keypoint k's x gets row[3k] plus row[63], its y gets row[3k+1] plus row[64], and its z
        // gets only row[3k+2].
        for (int k = 0; k < 21; ++k) {
            kp[3 * k] = kp[3 * k] + row[63];
            kp[3 * k + 1] = kp[3 * k + 1] + row[64];
        }
    }
    return out;
}

}  // namespace tv::o2u

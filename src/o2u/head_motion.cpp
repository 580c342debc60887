/*
 * Builds head motion one token at a time for the HeadL class. The constructor reads sizes from
 * pk.h, normalises the identity vector and allocates two float32 control-point buffers: a coarse
 * one (cps) and a fine one (cpf). Each step first compacts when the window k - kb reaches cap - 1.
 * It then feeds the last S points of each track to the s_hctx session, draws noise, runs s_hdraw
 * and appends the sampled increments as running sums. Finally it sums the rows of both tracks. k
 * counts tokens and kb counts tokens dropped by compaction, so k - kb is the buffer offset that
 * every step, compact and rows read.
 */
#include "o2u/head_motion.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/core/constants.h"
#include "o2u/core/head_motion_core.h"
#include "o2u/core/np_rules.h"
#include "o2u/nparray.h"
#include "o2u/numeric.h"
#include "o2u/ort.h"
#include "o2u/token_model.h"

namespace tv::o2u {

namespace {

// Goes through Python int(), so a float is truncated and a numeric string is parsed, as int()
// would do.
int64_t as_int(const py::object& v) { return py::int_(v).cast<int64_t>(); }

// Goes through PyNumber_Index, so only integer-like objects pass; a float raises TypeError.
int64_t as_index(py::handle v) {
    py::object i = steal_or_raise(PyNumber_Index(v.ptr()));
    return i.cast<int64_t>();
}

// Any shape with exactly one element is accepted, e.g. an array of shape (1, 1).
float scalar_f32(const py::object& v) {
    auto arr = as_c_float(np_asarray(v, "float32"));
    if (arr.size() != 1) type_error("only length-1 arrays can be converted to Python scalars");
    return arr.data()[0];
}

// The slice `:` of NumPy indexing.
py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

}  // namespace

// Hyperparameters come from the dict pk.h and arrays from pk.a; all of them are read once here.
HeadL::HeadL(py::object pk_, py::handle idv129, py::object noise_, py::handle cap_tokens, py::handle keep_tokens)
    : pk(std::move(pk_)), noise(std::move(noise_)) {
    py::object hd = pk.attr("h");
    p = as_int(hd[py::str("p")]);
    nk = as_int(hd[py::str("nk")]);
    S = as_int(hd[py::str("S")]);
    D = as_int(hd[py::str("D")]);
    pf = as_int(hd[py::str("pf")]);
    nkf = as_int(hd[py::str("nkf")]);
    ncode = as_int(hd[py::str("ncode")]);
    Lc = as_int(hd[py::str("Lc")]);
    const double eps = py::float_(hd[py::str("eps")]).cast<double>();
    py::tuple hid_shape = py::tuple(hd[py::str("hid_shape")]);

    py::object a = pk.attr("a");
    // The trailing [None] adds a leading axis, so a (129,) vector becomes (1, 129).
    py::object v = np_asarray(idv129, "float64")[py::none()];
    py::object v32 = np_astype(v, "float32");
    py::object mu = np_astype(a[py::str("h2l_id_mu")], "float32");
    py::object sd = np_astype(a[py::str("h2l_id_sd")], "float32");
    // mu and sd broadcast against the (1, 129) row.
    idt = (v32 - mu) / sd;  // float32 throughout
    // Columns 126 to 128 are taken in float64 and only then cast to float32.
    pose_deg = np_astype(v[py::make_tuple(all(), py::slice(126, 129, 1))], "float32");
    l_mu = scalar_f32(a[py::str("h2l_l_mu")]);
    l_sd = scalar_f32(a[py::str("h2l_l_sd")]);
    cap = as_index(cap_tokens);
    keep = as_index(keep_tokens);
    // Rows per buffer are the initial points, cap tokens of points and S history rows; e.g. p=3,
    // nk=2, cap=10, S=4 gives 3 + 20 + 4 = 27 rows.
    const int64_t L = p + nk * cap + S, Lf = pf + nkf * cap + S;
    if (L < 0 || Lf < 0) value_error("negative dimensions are not allowed");
    cps = new_array<float>({1, static_cast<py::ssize_t>(L), 3});
    cpf = new_array<float>({1, static_cast<py::ssize_t>(Lf), 3});
    // math.log: zero or a negative eps fails with its domain error.
    lprev = static_cast<float>(py::module_::import("math").attr("log")(eps).cast<double>());
    // The recurrent state starts at zeros and is replaced by the context model's output on each
    // step.
    hid = numpy().attr("zeros")(hid_shape, py::arg("dtype") = "float32");
    code = py::int_(0);
    // The count of values asked of noise.x0 on each step; e.g. nkf=2, nk=1 gives 1 + 6 + 3 = 10.
    nx0 = 1 + 3 * nkf + 3 * nk;
}

// The window passed to the core is the number of tokens still held, k - kb.
void HeadL::compact_track(py::array_t<float, py::array::c_style>& buf, int64_t n, int64_t deg, int64_t drop) {
    tv::o2u::compact_track({buf.mutable_data(), static_cast<size_t>(buf.size())}, S, n, deg, k - kb, drop);
}

// Keeps the newest `keep` tokens of points; e.g. k - kb = 9 and keep = 4 gives drop = 5, so kb
// grows by 5 and the window becomes 4. Both tracks drop the same count, so their offsets stay
// aligned.
void HeadL::compact() {
    const int64_t drop = k - kb - keep;
    if (drop <= 0) return;
    compact_track(cps, nk, p, drop);
    compact_track(cpf, nkf, pf, drop);
    kb += drop;
}

// token_blocks finds a knot index j and a fraction u for each block of token k, relative to kb.
// check_spline_window rejects windows past the buffer's L rows. spline_rows then mixes the deg+1
// neighbouring points with the B-spline weights into (C, 3) float64 rows.
py::array_t<double> HeadL::rows(py::handle buf, int64_t n, int64_t Dt, int64_t deg) const {
    auto b = as_c_double(buf);
    if (b.ndim() != 3 || b.shape(0) < 1 || b.shape(2) != 3) value_error("a control-point buffer has shape (1, L, 3)");
    const int64_t L = b.shape(1);
    int64_t j[kBlocksPerToken];
    double u[kBlocksPerToken];
    token_blocks(k, kb, n, Dt, j, u);
    check_spline_window(j, S, deg, L);
    const std::vector<double> Wb = bspline_weights(u, kBlocksPerToken, static_cast<int>(deg));
    py::array_t<double> out({static_cast<py::ssize_t>(kBlocksPerToken), static_cast<py::ssize_t>(3)});
    // Item 0 of the buffer.
    spline_rows({b.data(), static_cast<size_t>(b.size())}, S, j, deg, Wb,
                {out.mutable_data(), static_cast<size_t>(kBlocksPerToken * 3)});
    return out;
}

// When n <= 0 nothing is checked or written, whatever inc holds.
void HeadL::append_points(py::array_t<float, py::array::c_style>& buf, int64_t last, int64_t n, const py::object& inc) {
    if (n <= 0) return;
    // The running sum takes NumPy's promoted type of a float32 point and the
    // increments: float64 increments (or int32 ones) are summed in double
    // precision, and only each stored point is rounded to float32.
    py::array raw = numpy().attr("asarray")(inc);
    // Chooses the double path whenever NumPy would promote float32 with inc's dtype to float64.
    const bool wide = numpy().attr("result_type")(buf.dtype(), raw.dtype()).equal(py::dtype("float64"));
    auto check = [&](const py::array& d) {
        if (d.ndim() != 3 || d.shape(0) != 1 || d.shape(2) != 3) {
            value_error("control-point increments must be indexed as (1, n, 3)");
        }
        // The reported index is the first missing one, shape(1), as NumPy reports it.
        if (d.shape(1) < n) {
            index_error("index " + std::to_string(d.shape(1)) + " is out of bounds for axis 1 with size " +
                        std::to_string(d.shape(1)));
        }
    };
    check(raw);
    // The newest point is checked before the increments are converted (the core checks it too).
    if (last < 0 || last >= buf.shape(1)) index_out_of_bounds(last, buf.shape(1), 1);
    const std::span<float> points{buf.mutable_data(), static_cast<size_t>(buf.size())};
    if (wide) {
        auto d = as_c_double(raw);
        tv::o2u::append_points(points, last, n, d.data());
    } else {
        auto d = as_c_float(raw);
        tv::o2u::append_points(points, last, n, d.data());
    }
}

// Changes hid, both buffers, lprev and code before k is incremented, so an exception from a late
// stage leaves those updated while k stays unchanged.
py::object HeadL::step(py::handle self_, py::handle feat4, py::handle h) {
    py::object self = py::reinterpret_borrow<py::object>(self_);
    // 1. Compaction check.
    if (k - kb >= cap - 1) self.attr("_compact")();
    // 2. The newest point of each track.
    const int64_t last = S + nk * (k - kb) + p - 1;
    // The newest point sits after S history rows, the initial points and the window's tokens of
    // points; e.g. S=4, nkf=2, k-kb=3, pf=3 gives 4 + 6 + 3 - 1 = 12.
    const int64_t lastf = S + nkf * (k - kb) + pf - 1;

    // 3. Context feeds.
    py::object f = np_asarray(feat4, "float32").attr("reshape")(1, 1, kBlocksPerToken, 3, 768);
    py::object hh = np_asarray(h, "float32").attr("reshape")(1, 1, -1);
    // Copies rows newest-S+1 through newest as a (1, 1, S, 3) feed; e.g. newest=12 and S=4 copies
    // rows 9 to 12.
    auto history = [this](const py::array_t<float, py::array::c_style>& buf, int64_t newest) {
        const int64_t L = buf.shape(1);
        const int64_t first = newest - S + 1;
        if (S < 0 || first < 0 || newest >= L) index_out_of_bounds(first < 0 ? first : newest, L, 1);
        py::array_t<float> out = new_array<float>({1, 1, static_cast<py::ssize_t>(S), 3});
        std::copy(buf.data() + first * 3, buf.data() + (newest + 1) * 3, out.mutable_data());
        return out;
    };
    py::array_t<float> shist = history(cps, last), fhist = history(cpf, lastf);
    // lprev, the token index k and a first-token flag (1 only when k == 0) become the scalar
    // feeds.
    py::array_t<float> lp = new_array<float>({1, 1});
    lp.mutable_data()[0] = lprev;
    py::array_t<int64_t> tok = new_array<int64_t>({1, 1});
    tok.mutable_data()[0] = k;
    py::array_t<float> k0 = new_array<float>({1});
    k0.mutable_data()[0] = k == 0 ? 1.0f : 0.0f;

    // 4. Context model; its recurrent state replaces hid at once.
    auto ctx = ort::Session::wrap(pk.attr("s_hctx"));
    // The session is wrapped from pk.s_hctx on every step.
    std::vector<py::object> co = ctx->run({{"f", f},
                                           {"hh", hh},
                                           {"shist", shist},
                                           {"fhist", fhist},
                                           {"lprev", lp},
                                           {"tok", tok},
                                           {"idt", idt},
                                           {"hid", hid},
                                           {"pose_deg", pose_deg},
                                           {"k0", k0}});
    // Outputs in order: g for the sampler, the new hid, and pr for noise.code.
    expect_outputs(co.size(), 3);
    py::object g = co[0], pr = co[2];
    hid = co[1];

    // 5-6. Noise: a code when due, then u, then x0.
    if (ncode != 0 && pymod(k, Lc) == 0) code = noise.attr("code")(pr);
    // code is redrawn only when ncode != 0 and k is a multiple of Lc, e.g. Lc=4 gives k = 0, 4, 8.
    // Otherwise the last code, initially 0, is reused. u and then x0 are drawn on every step.
    py::object u = noise.attr("u")();
    py::object x0 = noise.attr("x0")(nx0);

    // 7. Normalised previous log value, float32.
    py::array_t<float> lpn = new_array<float>({1});
    // Normalised with the pack's l_mu and l_sd.
    lpn.mutable_data()[0] = (lprev - l_mu) / l_sd;

    // 8. Sampler.
    py::list code_list;
    // The code becomes an int64 feed of shape (1,).
    code_list.append(code);
    py::object code_feed = numpy().attr("array")(code_list, py::arg("dtype") = "int64");
    auto draw = ort::Session::wrap(pk.attr("s_hdraw"));
    // Sampler outputs: fine increments, coarse increments, next log value.
    std::vector<py::object> so = draw->run({{"g", g}, {"code", code_feed}, {"u", u}, {"x0", x0}, {"lpn", lpn}});
    expect_outputs(so.size(), 3);

    // 9-10. New control points: running sums from the newest point.
    append_points(cps, last, nk, so[1]);
    // so[1] extends the coarse track by nk points and so[0] the fine track by nkf points.
    append_points(cpf, lastf, nkf, so[0]);

    // 11. Next log value.
    py::array lk = np_asarray(so[2], "float32").attr("ravel")();
    // An empty output fails here before element 0 is read.
    if (lk.size() == 0) index_error("index 0 is out of bounds for axis 0 with size 0");
    lprev = static_cast<const float*>(lk.data())[0];

    // 12-13. Rows of both tracks at this token's blocks.
    py::object coarse = self.attr("_rows")(cps, nk, D, p);
    // The fine track spaces its points by C // nkf blocks, e.g. C=8 and nkf=2 gives 4. The coarse
    // track uses the pack's D. Both are evaluated through Python's _rows.
    py::object fine = self.attr("_rows")(cpf, nkf, floordiv(kBlocksPerToken, nkf), pf);
    // The two float64 (C, 3) row sets add element-wise.
    py::object out = coarse + fine;
    ++k;
    return out;
}

}  // namespace tv::o2u

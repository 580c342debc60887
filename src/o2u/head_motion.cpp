#include "o2u/head_motion.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/constants.h"
#include "o2u/nparray.h"
#include "o2u/numeric.h"
#include "o2u/ort.h"
#include "o2u/token_model.h"

namespace tv::o2u {

namespace {

int64_t as_int(const py::object& v) { return py::int_(v).cast<int64_t>(); }

int64_t as_index(py::handle v) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    return i.cast<int64_t>();
}

// Python's floor division and modulo of integers.
int64_t floordiv(int64_t a, int64_t b) {
    if (b == 0) raise(PyKind::ZeroDivisionError, "integer division or modulo by zero");
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
int64_t pymod(int64_t a, int64_t b) {
    if (b == 0) raise(PyKind::ZeroDivisionError, "integer modulo by zero");
    int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// The bounds [a, b) that Python's slice(start, stop) selects from n items.
std::pair<int64_t, int64_t> slice_bounds(int64_t start, int64_t stop, int64_t n) {
    auto fix = [n](int64_t v) {
        if (v < 0) v += n;
        return std::clamp<int64_t>(v, 0, n);
    };
    const int64_t a = fix(start), b = fix(stop);
    return {a, std::max(a, b)};
}

[[noreturn]] void out_of_bounds(int64_t index, int64_t size) {
    index_error("index " + std::to_string(index) + " is out of bounds for axis 1 with size " + std::to_string(size));
}

float scalar_f32(const py::object& v) {
    auto arr = as_c_float(np_asarray(v, "float32"));
    if (arr.size() != 1) type_error("only length-1 arrays can be converted to Python scalars");
    return arr.data()[0];
}

py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

}  // namespace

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
    py::object v = np_asarray(idv129, "float64")[py::none()];
    py::object v32 = np_astype(v, "float32");
    py::object mu = np_astype(a[py::str("h2l_id_mu")], "float32");
    py::object sd = np_astype(a[py::str("h2l_id_sd")], "float32");
    idt = (v32 - mu) / sd;  // float32 throughout
    pose_deg = np_astype(v[py::make_tuple(all(), py::slice(126, 129, 1))], "float32");
    l_mu = scalar_f32(a[py::str("h2l_l_mu")]);
    l_sd = scalar_f32(a[py::str("h2l_l_sd")]);
    cap = as_index(cap_tokens);
    keep = as_index(keep_tokens);
    const int64_t L = p + nk * cap + S, Lf = pf + nkf * cap + S;
    if (L < 0 || Lf < 0) value_error("negative dimensions are not allowed");
    cps = new_array<float>({1, static_cast<py::ssize_t>(L), 3});
    cpf = new_array<float>({1, static_cast<py::ssize_t>(Lf), 3});
    // math.log: zero or a negative eps fails with its domain error.
    lprev = static_cast<float>(py::module_::import("math").attr("log")(eps).cast<double>());
    hid = numpy().attr("zeros")(hid_shape, py::arg("dtype") = "float32");
    code = py::int_(0);
    nx0 = 1 + 3 * nkf + 3 * nk;
}

void HeadL::compact_track(py::array_t<float, py::array::c_style>& buf, int64_t n, int64_t deg, int64_t drop) {
    const int64_t L = buf.shape(1);
    const int64_t off = n * drop;
    const int64_t last = S + n * (k - kb) + deg - 1;
    const auto [sa, sb] = slice_bounds(off, last + 1, L);
    const auto [da, db] = slice_bounds(0, last + 1 - off, L);
    if (sb - sa != db - da) {
        value_error("could not broadcast input array from shape (1," + std::to_string(sb - sa) +
                    ",3) into shape (1," + std::to_string(db - da) + ",3)");
    }
    float* d = buf.mutable_data();
    // Taken as a copy first: the move overlaps.
    std::vector<float> tail(d + sa * 3, d + sb * 3);
    std::copy(tail.begin(), tail.end(), d + da * 3);
    const auto [za, zb] = slice_bounds(last + 1 - off, L, L);
    std::fill(d + za * 3, d + zb * 3, 0.0f);
}

void HeadL::compact() {
    const int64_t drop = k - kb - keep;
    if (drop <= 0) return;
    compact_track(cps, nk, p, drop);
    compact_track(cpf, nkf, pf, drop);
    kb += drop;
}

py::array_t<double> HeadL::rows(py::handle buf, int64_t n, int64_t Dt, int64_t deg) const {
    auto b = as_c_double(buf);
    if (b.ndim() != 3 || b.shape(0) < 1 || b.shape(2) != 3) value_error("a control-point buffer has shape (1, L, 3)");
    const int64_t L = b.shape(1);
    int64_t t[C], j[C];
    double u[C];
    for (int64_t c = 0; c < C; ++c) {
        t[c] = C * k + c;
        j[c] = floordiv(t[c], Dt) - n * kb;
        u[c] = static_cast<double>(pymod(t[c], Dt)) / static_cast<double>(Dt);
    }
    const int64_t jmin = *std::min_element(j, j + C), jmax = *std::max_element(j, j + C);
    const int64_t lo = S + jmin, hi = S + jmax + deg + 1;
    if (lo < 0 || hi > L) out_of_bounds(lo < 0 ? lo : hi - 1, L);
    const std::vector<double> Wb = bspline_weights(u, C, static_cast<int>(deg));
    const int64_t m = deg + 1;
    const double* pts = b.data();  // item 0 of the buffer
    py::array_t<double> out({static_cast<py::ssize_t>(C), static_cast<py::ssize_t>(3)});
    double* o = out.mutable_data();
    for (int64_t c = 0; c < C; ++c) {
        for (int x = 0; x < 3; ++x) {
            double acc = 0.0;
            for (int64_t q = 0; q < m; ++q) {
                const double w = Wb[static_cast<size_t>(c * m + q)];
                const double pt = pts[(S + j[c] + q) * 3 + x];
                acc = q == 0 ? w * pt : acc + w * pt;
            }
            o[c * 3 + x] = acc;
        }
    }
    return out;
}

void HeadL::append_points(py::array_t<float, py::array::c_style>& buf, int64_t last, int64_t n, const py::object& inc) {
    if (n <= 0) return;
    // The running sum takes NumPy's promoted type of a float32 point and the
    // increments: float64 increments (or int32 ones) are summed in double
    // precision, and only each stored point is rounded to float32.
    py::array raw = numpy().attr("asarray")(inc);
    const bool wide = numpy().attr("result_type")(buf.dtype(), raw.dtype()).equal(py::dtype("float64"));
    auto check = [&](const py::array& d) {
        if (d.ndim() != 3 || d.shape(0) != 1 || d.shape(2) != 3) {
            value_error("control-point increments must be indexed as (1, n, 3)");
        }
        if (d.shape(1) < n) {
            index_error("index " + std::to_string(d.shape(1)) + " is out of bounds for axis 1 with size " +
                        std::to_string(d.shape(1)));
        }
    };
    check(raw);
    const int64_t L = buf.shape(1);
    if (last < 0 || last >= L) out_of_bounds(last, L);
    float* bp = buf.mutable_data();
    auto run = [&](auto zero, const auto* dp) {
        using T = decltype(zero);
        T cur[3] = {static_cast<T>(bp[last * 3]), static_cast<T>(bp[last * 3 + 1]), static_cast<T>(bp[last * 3 + 2])};
        for (int64_t i = 0; i < n; ++i) {
            const int64_t slot = last + 1 + i;
            for (int x = 0; x < 3; ++x) cur[x] = cur[x] + dp[i * 3 + x];
            if (slot >= L) out_of_bounds(slot, L);
            for (int x = 0; x < 3; ++x) bp[slot * 3 + x] = static_cast<float>(cur[x]);
        }
    };
    if (wide) {
        auto d = as_c_double(raw);
        run(0.0, d.data());
    } else {
        auto d = as_c_float(raw);
        run(0.0f, d.data());
    }
}

py::object HeadL::step(py::handle self_, py::handle feat4, py::handle h) {
    py::object self = py::reinterpret_borrow<py::object>(self_);
    // 1. Compaction check.
    if (k - kb >= cap - 1) self.attr("_compact")();
    // 2. The newest point of each track.
    const int64_t last = S + nk * (k - kb) + p - 1;
    const int64_t lastf = S + nkf * (k - kb) + pf - 1;

    // 3. Context feeds.
    py::object f = np_asarray(feat4, "float32").attr("reshape")(1, 1, C, 3, 768);
    py::object hh = np_asarray(h, "float32").attr("reshape")(1, 1, -1);
    auto history = [this](const py::array_t<float, py::array::c_style>& buf, int64_t newest) {
        const int64_t L = buf.shape(1);
        const int64_t first = newest - S + 1;
        if (S < 0 || first < 0 || newest >= L) out_of_bounds(first < 0 ? first : newest, L);
        py::array_t<float> out = new_array<float>({1, 1, static_cast<py::ssize_t>(S), 3});
        std::copy(buf.data() + first * 3, buf.data() + (newest + 1) * 3, out.mutable_data());
        return out;
    };
    py::array_t<float> shist = history(cps, last), fhist = history(cpf, lastf);
    py::array_t<float> lp = new_array<float>({1, 1});
    lp.mutable_data()[0] = lprev;
    py::array_t<int64_t> tok = new_array<int64_t>({1, 1});
    tok.mutable_data()[0] = k;
    py::array_t<float> k0 = new_array<float>({1});
    k0.mutable_data()[0] = k == 0 ? 1.0f : 0.0f;

    // 4. Context model; its recurrent state replaces hid at once.
    auto ctx = ort::Session::wrap(pk.attr("s_hctx"));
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
    expect_outputs(co.size(), 3);
    py::object g = co[0], pr = co[2];
    hid = co[1];

    // 5-6. Noise: a code when due, then u, then x0.
    if (ncode != 0 && pymod(k, Lc) == 0) code = noise.attr("code")(pr);
    py::object u = noise.attr("u")();
    py::object x0 = noise.attr("x0")(nx0);

    // 7. Normalised previous log value, float32.
    py::array_t<float> lpn = new_array<float>({1});
    lpn.mutable_data()[0] = (lprev - l_mu) / l_sd;

    // 8. Sampler.
    py::list code_list;
    code_list.append(code);
    py::object code_feed = numpy().attr("array")(code_list, py::arg("dtype") = "int64");
    auto draw = ort::Session::wrap(pk.attr("s_hdraw"));
    std::vector<py::object> so = draw->run({{"g", g}, {"code", code_feed}, {"u", u}, {"x0", x0}, {"lpn", lpn}});
    expect_outputs(so.size(), 3);

    // 9-10. New control points: running sums from the newest point.
    append_points(cps, last, nk, so[1]);
    append_points(cpf, lastf, nkf, so[0]);

    // 11. Next log value.
    py::array lk = np_asarray(so[2], "float32").attr("ravel")();
    if (lk.size() == 0) index_error("index 0 is out of bounds for axis 0 with size 0");
    lprev = static_cast<const float*>(lk.data())[0];

    // 12-13. Rows of both tracks at this token's blocks.
    py::object coarse = self.attr("_rows")(cps, nk, D, p);
    py::object fine = self.attr("_rows")(cpf, nkf, floordiv(C, nkf), pf);
    py::object out = coarse + fine;
    ++k;
    return out;
}

}  // namespace tv::o2u

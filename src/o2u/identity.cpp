/*
 * Loads one avatar's identity archive into typed float64 and float32 arrays and computes cone
 * planes from its source image. Each loaded array is held both as a typed field and in the Python
 * dicts src and r, which refer to the same objects. cone converts its input to a contiguous
 * working type. For each (n, c) plane it pads by edge replication into an (H+2) x (W+2) buffer and
 * takes second differences. For float16 input, every intermediate is rounded to half precision.
 */
#include "o2u/identity.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/nparray.h"
#include "o2u/numeric.h"

namespace tv::o2u {

namespace {

// ---- cone -------------------------------------------------------------------

struct NoRound {
    // Leaves values untouched; used for the float32 and float64 working types.
    template <class T>
    T operator()(T v) const { return v; }
};
// Rounds each intermediate float to the nearest float16 value, so float16 input follows
// half-precision arithmetic step by step.
struct HalfRound {
    float operator()(float v) const { return f16_round(v); }
};

// One plane of H x W values (already in the working type T) -> the three
// second-difference planes, each H x W, written as float32.
template <class T, class Round>
void cone_plane(const T* p, py::ssize_t H, py::ssize_t W, float* d2x_out, float* d2y_out, float* d2xy_out,
                Round rnd, std::vector<T>& q, std::vector<T>& yfull) {
    // The padded width; q and yfull are reused across planes and only resized.
    const py::ssize_t WP = W + 2;
    q.resize(static_cast<size_t>((H + 2) * WP));
    auto Q = [&](py::ssize_t i, py::ssize_t j) -> T& { return q[static_cast<size_t>(i * WP + j)]; };
    for (py::ssize_t i = 0; i < H + 2; ++i) {
        // Padded rows 0 and H+1 copy the edge rows; e.g. H=3 maps padded rows 0 to 4 onto source
        // rows 0, 0, 1, 2, 2.
        const py::ssize_t si = i == 0 ? 0 : (i == H + 1 ? H - 1 : i - 1);
        for (py::ssize_t j = 0; j < WP; ++j) {
            const py::ssize_t sj = j == 0 ? 0 : (j == W + 1 ? W - 1 : j - 1);
            Q(i, j) = p[si * W + sj];
        }
    }
    const T two = T(2.0);
    // Second difference along the columns.
    for (py::ssize_t i = 0; i < H; ++i) {
        for (py::ssize_t j = 0; j < W; ++j) {
            // Left minus twice the centre plus right, each operation rounded. At column 0 the left
            // value equals the centre, so the result is right minus centre.
            const T v = rnd(T(rnd(T(Q(i + 1, j) - rnd(T(two * Q(i + 1, j + 1))))) + Q(i + 1, j + 2)));
            d2x_out[i * W + j] = static_cast<float>(v);
        }
    }
    // Second difference along the rows, over every padded column.
    yfull.resize(static_cast<size_t>(H * WP));
    // Kept for every padded column so that the mixed difference below can read its left and right
    // neighbours at the edges.
    for (py::ssize_t i = 0; i < H; ++i) {
        for (py::ssize_t k = 0; k < WP; ++k) {
            yfull[static_cast<size_t>(i * WP + k)] =
                rnd(T(rnd(T(Q(i, k) - rnd(T(two * Q(i + 1, k))))) + Q(i + 2, k)));
        }
    }
    for (py::ssize_t i = 0; i < H; ++i) {
        const T* y = &yfull[static_cast<size_t>(i * WP)];
        for (py::ssize_t j = 0; j < W; ++j) {
            // Padded column j+1 is image column j.
            d2y_out[i * W + j] = static_cast<float>(y[j + 1]);
            // The mixed term is the column second difference of the row second differences.
            const T v = rnd(T(rnd(T(y[j] - rnd(T(two * y[j + 1])))) + y[j + 2]));
            d2xy_out[i * W + j] = static_cast<float>(v);
        }
    }
}

// Block b (0 values, 1 d2x, 2 d2y, 3 d2xy) of channel c goes to output channel b*C + c; e.g. with
// C=3, d2y of channel 1 lands in channel 7.
template <class T, class Round, class Load>
void cone_all(Load load, py::ssize_t N, py::ssize_t C, py::ssize_t H, py::ssize_t W, float* out, Round rnd) {
    const py::ssize_t plane = H * W;
    std::vector<T> p(static_cast<size_t>(plane)), q, yfull;
    for (py::ssize_t n = 0; n < N; ++n) {
        for (py::ssize_t c = 0; c < C; ++c) {
            const py::ssize_t src = (n * C + c) * plane;
            // Each plane is first loaded into the working type T.
            for (py::ssize_t e = 0; e < plane; ++e) p[static_cast<size_t>(e)] = load(src + e);
            auto at = [&](py::ssize_t block) { return out + ((n * 4 * C) + block * C + c) * plane; };
            float* values = at(0);
            for (py::ssize_t e = 0; e < plane; ++e) values[e] = static_cast<float>(p[static_cast<size_t>(e)]);
            cone_plane<T>(p.data(), H, W, at(1), at(2), at(3), rnd, q, yfull);
        }
    }
}

// ---- identity archive members ---------------------------------------------------

py::object member(const py::dict& m, const char* name) { return m[name]; }

py::array_t<double> float64_copy(const py::object& m) {
    return py::array_t<double>::ensure(m.attr("astype")("float64"));  // keeps the stored memory order
}

// Ensures a row-major float32 array, as the render arrays and x_s require.
py::array_t<float, py::array::c_style> contiguous_f32(const py::object& m) {
    return py::array_t<float, py::array::c_style>::ensure(np_contiguous(m, "float32"));
}

py::array_t<float> float32_copy(const py::object& m) {
    return py::array_t<float>::ensure(m.attr("astype")("float32"));
}

// Any shape with one element gives that element as a float, e.g. [[2.5]] gives 2.5.
double number(const py::object& m) {
    py::array arr = numpy().attr("asarray")(m);
    if (arr.size() != 1) type_error("only length-1 arrays can be converted to Python scalars");
    return py::float_(arr.attr("reshape")(-1)[py::int_(0)]).cast<double>();
}

// Empty members, such as an absent calibration, become None instead of an empty array.
py::object float64_or_none(const py::object& m) {
    py::array arr = numpy().attr("asarray")(m);
    if (arr.size() == 0) return py::none();
    return float64_copy(m);
}

}  // namespace

py::array_t<float> cone(py::handle P_) {
    py::array P = numpy().attr("asarray")(P_);
    if (P.ndim() != 4) {
        value_error("cone: expected an array of 4 dimensions (N, C, H, W), got " + std::to_string(P.ndim()));
    }
    const py::ssize_t N = P.shape(0), C = P.shape(1), H = P.shape(2), W = P.shape(3);
    // Edge replication has nothing to copy along an empty image axis, so this raises the error
    // NumPy's pad gives.
    if (H == 0 || W == 0) {
        value_error("can't extend empty axis " + std::to_string(H == 0 ? 2 : 3) +
                    " using modes other than 'constant' or 'empty'");
    }
    py::array_t<float> out({N, 4 * C, H, W});
    // N or C of zero returns the empty result without reading P.
    if (out.size() == 0) return out;
    float* o = out.mutable_data();
    // float32 and float16 keep their own type; float64, integers and booleans work in float64; any
    // other kind raises TypeError.
    const char kind = P.dtype().kind();
    const auto size = P.dtype().itemsize();
    if (kind == 'f' && size == 4) {
        auto a = contiguous_f32(P);
        const float* d = a.data();
        cone_all<float>([d](py::ssize_t i) { return d[i]; }, N, C, H, W, o, NoRound{});
    } else if (kind == 'f' && size == 2) {
        py::array a = np_contiguous(P, "float16");
        const auto* d = static_cast<const uint16_t*>(a.data());
        cone_all<float>([d](py::ssize_t i) { return half_bits_to_float(d[i]); }, N, C, H, W, o, HalfRound{});
    } else if ((kind == 'f' && size == 8) || kind == 'i' || kind == 'u' || kind == 'b') {
        auto a = as_c_double(P);
        const double* d = a.data();
        cone_all<double>([d](py::ssize_t i) { return d[i]; }, N, C, H, W, o, NoRound{});
    } else {
        type_error("cone: P must hold real numbers (got element type " + py::str(P.dtype()).cast<std::string>() + ")");
    }
    return out;
}

// load_npz accepts what the header names (a path or a readable binary file).
Identity::Identity(py::handle npz, py::object doc_) {
    const py::dict m = load_npz(npz);
    doc = std::move(doc_);

    source.kp_c = float64_copy(member(m, "src_kp_c"));
    source.R = float64_copy(member(m, "src_R"));
    source.exp = float64_copy(member(m, "src_exp"));
    source.t = float64_copy(member(m, "src_t"));
    source.scale = number(member(m, "src_scale"));
    source.x_s = contiguous_f32(member(m, "src_x_s"));
    // src holds the same array objects as the typed fields, so both views agree.
    src["kp_c"] = source.kp_c;
    src["R"] = source.R;
    src["exp"] = source.exp;
    src["t"] = source.t;
    src["scale"] = py::float_(source.scale);
    src["x_s"] = source.x_s;

    idv = float64_copy(member(m, "idv"));
    pose = float64_copy(member(m, "pose"));
    shift = number(member(m, "shift"));
    e_img = float64_copy(member(m, "e_img"));
    xcal_m = float64_or_none(member(m, "xcal_m"));
    bank_key = float64_copy(member(m, "bank_key"));
    bank_sd = float64_copy(member(m, "bank_sd"));
    bank_proj = float64_or_none(member(m, "bank_proj"));
    bank_mu = float64_or_none(member(m, "bank_mu"));
    roi_m = float32_copy(member(m, "bank_roi"));
    roi_e = float32_copy(member(m, "eb_roi"));

    // Pointer-to-member table: each of the 12 named members is stored in render_ and under the
    // same name in r.
    struct Slot {
        const char* name;
        py::array_t<float, py::array::c_style> Render::*field;
    };
    static const Slot slots[] = {
        {"g_src", &Render::g_src}, {"g_f32", &Render::g_f32}, {"g_f128", &Render::g_f128}, {"x_s_t", &Render::x_s_t},
        {"b_rgb", &Render::b_rgb}, {"b_mask", &Render::b_mask}, {"b_x", &Render::b_x},    {"b_f32", &Render::b_f32},
        {"e_rgb", &Render::e_rgb}, {"e_mL", &Render::e_mL},     {"e_mR", &Render::e_mR},  {"e_x", &Render::e_x},
    };
    for (const Slot& s : slots) {
        render_.*(s.field) = contiguous_f32(member(m, s.name));
        r[s.name] = render_.*(s.field);
    }

    // Computed from the row-major float32 g_src loaded above, giving 4 * C channels per image.
    planes = cone(render_.g_src);
}

}  // namespace tv::o2u

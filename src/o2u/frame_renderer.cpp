/*
 * Renders batches of 512 by 512 frames for one identity. Renderer::inputs builds the feed dict:
 * per-frame keypoints from the bank entry chosen by sel, with the eye rows replaced from the left
 * and right eye entries when either eye level is above 0. Renderer::run then runs the motion
 * session once for the batch, warps the identity's cone tiles through each frame's grid resized to
 * 512, runs the generator session, pastes the mouth crop (and both eye crops when the feeds ask)
 * through the resized gm grid, and converts to uint8, channels last. warp_cone and composite_py
 * expose single steps to Python; the pixel loops run without the GIL, after cv::load.
 */
#include "o2u/frame_renderer.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/py_exit.h"
#include "o2u/core/constants.h"
#include "o2u/cv.h"
#include "o2u/nparray.h"
#include "o2u/warp.h"

namespace tv::o2u {

namespace {

constexpr int kFrame = 512;  // output frames and resized grids are 512 by 512

std::string dim_text(py::ssize_t v) { return std::to_string(v); }

// An index array as the renderer reads it: NumPy's asarray of the argument
// (arrays used as they are), one-dimensional, of an integer type.
py::array index_array(py::handle x) {
    // asarray turns lists into arrays; an empty list becomes float64, which is why the type check
    // below lets empty arrays through.
    py::array a = numpy().attr("asarray")(x);
    if (a.ndim() != 1) value_error("index arrays must be one-dimensional");
    const char kind = a.dtype().kind();
    if (a.size() > 0 && kind != 'i' && kind != 'u') {
        index_error("arrays used as indices must be of integer (or boolean) type");
    }
    return a;
}

// The entries of an index array, checked against `size` and wrapped as NumPy
// wraps negative indices.
std::vector<py::ssize_t> checked_indices(const py::array& a, py::ssize_t size, std::vector<int64_t>* raw = nullptr) {
    // out holds one wrapped index per entry; raw, when given, receives the values before wrapping,
    // which inputs needs to test the eye levels.
    std::vector<py::ssize_t> out(static_cast<size_t>(a.size()));
    if (raw) raw->assign(static_cast<size_t>(a.size()), 0);
    if (a.size() == 0) return out;
    // After conversion to int64, uint64 values above the int64 range read as negative, which is
    // what huge detects.
    auto v = ensured(py::array_t<int64_t, py::array::c_style>::ensure(np_contiguous(a, "int64")));
    const char kind = a.dtype().kind();
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        int64_t k = v.data()[i];
        if (raw) (*raw)[static_cast<size_t>(i)] = k;
        // uint64 values past int64 are out of bounds whatever the size.
        const bool huge = kind == 'u' && a.dtype().itemsize() == 8 && k < 0;
        // Negative indices wrap as in NumPy: with size 5, -1 becomes 4, while -6 stays negative
        // and is refused.
        if (!huge && k < 0) k += size;
        if (huge || k < 0 || k >= size) {
            // A huge value is printed as unsigned so the message shows the number that was given.
            const std::string shown = huge ? std::to_string(static_cast<uint64_t>(v.data()[i])) : std::to_string(v.data()[i]);
            index_error("index " + shown + " is out of bounds for axis 0 with size " + dim_text(size));
        }
        out[static_cast<size_t>(i)] = static_cast<py::ssize_t>(k);
    }
    return out;
}

const float* entry(const py::array_t<float, py::array::c_style>& a, py::ssize_t k) {
    // per is the number of floats in one entry of the leading axis; an empty leading axis gives 0
    // and avoids a division by zero. k must already be checked.
    const py::ssize_t per = a.shape(0) == 0 ? 0 : a.size() / a.shape(0);
    return a.data() + k * per;
}

// A crop array (N, 3, h, w) and its mask array (N, k >= 1, h, w) of one paste.
struct Paste {
    // Pointers, not copies: a Paste is valid only while the arrays it was made from exist.
    const py::array_t<float, py::array::c_style>* rgb;
    const py::array_t<float, py::array::c_style>* mask;
    int h = 0, w = 0;
};

Paste paste_arrays(const py::array_t<float, py::array::c_style>& rgb, const py::array_t<float, py::array::c_style>& mask,
                   const char* rgb_name, const char* mask_name) {
    if (rgb.ndim() != 4 || rgb.shape(1) != 3) value_error(std::string(rgb_name) + " must be (N, 3, h, w)");
    // The mask may have any number of channels from 1 up, but must match the crops' height and
    // width.
    if (mask.ndim() != 4 || mask.shape(1) < 1 || mask.shape(2) != rgb.shape(2) || mask.shape(3) != rgb.shape(3)) {
        value_error(std::string(mask_name) + " must be (N, k, h, w) with the crops' h and w");
    }
    return Paste{&rgb, &mask, static_cast<int>(rgb.shape(2)), static_cast<int>(rgb.shape(3))};
}

// A zero-dimensional array counts as having no entries, so any index into it is refused as out of
// bounds.
py::ssize_t first_dim(const py::array_t<float, py::array::c_style>& a) { return a.ndim() == 0 ? 0 : a.shape(0); }

// A grid batch (n, gh, gw, 2) as the warp and the pastes need it.
py::array_t<float, py::array::c_style> grid_batch(const py::object& g, py::ssize_t n, const char* name) {
    py::array a = numpy().attr("asarray")(g);
    // A grid of another type raises RuntimeError with OpenCV-style wording, matching the message
    // warp_cone gives.
    if (a.dtype().kind() != 'f' || a.dtype().itemsize() != 4) {
        runtime_error(std::string("OpenCV: ") + name + ": sampling maps must be float32");
    }
    if (a.ndim() != 4 || a.shape(0) != n || a.shape(3) != 2) {
        value_error(std::string(name) + " must be (n, h, w, 2) for n = " + dim_text(n));
    }
    return as_c_float(a);
}

}  // namespace

Roi roi_of(py::handle roi) {
    // tuple() accepts any iterable; exactly four values, read as y0, y1, x0, x1.
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(roi));
    if (t.size() > 4) value_error("too many values to unpack (expected 4)");
    if (t.size() < 4) value_error("not enough values to unpack (expected 4, got " + std::to_string(t.size()) + ")");
    Roi r;
    r.y0 = py::float_(t[0]).cast<double>();
    r.y1 = py::float_(t[1]).cast<double>();
    r.x0 = py::float_(t[2]).cast<double>();
    r.x1 = py::float_(t[3]).cast<double>();
    return r;
}

void composite_py(py::handle o_, py::handle gm_, py::handle roi_, py::handle rgb_, py::handle mask_) {
    const Roi roi = roi_of(roi_);
    // o must already be an ndarray, because the composite is written into its memory and a
    // converted copy would leave the caller's object unchanged.
    if (!py::isinstance<py::array>(o_)) type_error("_composite: o must be a NumPy array (it is written in place)");
    py::array o = py::reinterpret_borrow<py::array>(o_);
    if (o.dtype().kind() != 'f' || o.dtype().itemsize() != 4) type_error("_composite: o must be float32");
    if (o.ndim() != 3 || o.shape(0) != 3) value_error("_composite: o must be (3, H, W)");
    if (!o.writeable()) value_error("_composite: o is read-only");
    const auto gm = as_c_float(gm_);
    if (gm.ndim() != 3 || gm.shape(0) != o.shape(1) || gm.shape(1) != o.shape(2) || gm.shape(2) != 2) {
        value_error("_composite: gm must be (H, W, 2) of the frame's height and width");
    }
    const auto rgb = as_c_float(rgb_);
    if (rgb.ndim() != 3 || rgb.shape(0) != 3) value_error("_composite: rgb must be (3, h, w)");
    const auto mask = as_c_float(mask_);
    if (mask.ndim() != 3 || mask.shape(0) < 1 || mask.shape(1) != rgb.shape(1) || mask.shape(2) != rgb.shape(2)) {
        value_error("_composite: mask must be (k, h, w) with the crop's h and w");
    }
    FrameView fv;
    fv.data = static_cast<float*>(o.mutable_data());
    fv.s_ch = o.strides(0) / 4;
    fv.s_row = o.strides(1) / 4;
    fv.s_col = o.strides(2) / 4;
    // The strides are bytes; any layout is accepted, non-contiguous included, as long as each
    // stride is a whole number of floats.
    if (o.strides(0) % 4 || o.strides(1) % 4 || o.strides(2) % 4) value_error("_composite: o is not aligned");
    fv.H = static_cast<int>(o.shape(1));
    fv.W = static_cast<int>(o.shape(2));
    composite(fv, gm.data(), roi, rgb.data(), mask.data(), static_cast<int>(rgb.shape(1)),
              static_cast<int>(rgb.shape(2)));
}

Renderer::Renderer(py::handle pk, py::object idn_, py::handle threads) {
    // Both sessions get the same thread count.
    s_mot = ort::Session::open(pk.attr("motion_path"), threads);
    s_lite = ort::Session::open(pk.attr("lite_path"), threads);
    // The type is checked before the cast so a wrong argument raises TypeError with this message.
    if (!py::isinstance<Identity>(idn_)) type_error("Renderer: idn must be an Identity");
    identity = idn_.cast<std::shared_ptr<Identity>>();
    // idn keeps the Python object as well as the shared pointer to its Identity.
    idn = std::move(idn_);

    // The first source image's 12 cone channels as three (H, W, 4) tiles.
    const auto& planes = identity->planes;
    if (planes.ndim() != 4 || planes.shape(0) < 1 || planes.shape(1) != 12) {
        value_error("Renderer: the identity's cone planes must be (N, 12, H, W)");
    }
    const py::ssize_t H = planes.shape(2), W = planes.shape(3);
    const auto src = as_c_float(planes);
    const float* p0 = src.data();
    const size_t hw = static_cast<size_t>(H) * static_cast<size_t>(W);
    // Only source image 0 is used. Tile t interleaves channels 4t to 4t + 3 per pixel, so tile 1
    // holds channels 4, 5, 6 and 7 of each pixel side by side.
    for (int t = 0; t < 3; ++t) {
        py::array_t<float, py::array::c_style> tile({H, W, py::ssize_t{4}});
        float* d = tile.mutable_data();
        for (size_t p = 0; p < hw; ++p) {
            for (int c = 0; c < 4; ++c) d[4 * p + static_cast<size_t>(c)] = p0[static_cast<size_t>(4 * t + c) * hw + p];
        }
        tiles[static_cast<size_t>(t)] = tile;
        planes4.append(tile);
    }

    py::dict r = identity->r;
    // fixed holds the motion session's per-identity feeds; f128 is fed to the generator instead.
    fixed["f32"] = r["g_f32"];
    fixed["x_s"] = r["x_s_t"];
    f128 = r["g_f128"];
    // The roi arrays are kept as tuples of Python floats so run can read them with roi_of.
    auto roi_tuple = [](const py::array_t<float>& a) {
        py::list vals;
        for (py::handle v : py::reinterpret_borrow<py::object>(a)) vals.append(py::float_(py::reinterpret_borrow<py::object>(v)));
        return py::tuple(vals);
    };
    roi_m = roi_tuple(identity->roi_m);
    roi_e = roi_tuple(identity->roi_e);
}

py::dict Renderer::inputs(py::handle xd, py::handle sel, py::handle sL, py::handle sR) const {
    const auto& R = identity->render();
    py::array bank = index_array(sel), left = index_array(sL), right = index_array(sR);
    const py::ssize_t n = bank.size();
    // The three index arrays must have the same length n, the batch size.
    if (left.size() != n || right.size() != n) value_error("sel, sL and sR must hold one entry per frame each");
    const auto& bx = R.b_x;
    const auto& ex = R.e_x;
    if (bx.ndim() != 3 || bx.shape(1) != 21 || bx.shape(2) != 3) value_error("b_x must be (K, 21, 3)");
    if (ex.ndim() != 3 || ex.shape(1) != 21 || ex.shape(2) != 3) value_error("e_x must be (E, 21, 3)");
    // Every index is checked against the first axis of b_x or e_x before anything is copied.
    const auto bi = checked_indices(bank, bx.shape(0));
    std::vector<int64_t> lraw, rraw;
    const auto li = checked_indices(left, ex.shape(0), &lraw);
    const auto ri = checked_indices(right, ex.shape(0), &rraw);

    py::array_t<float, py::array::c_style> xk({n, py::ssize_t{21}, py::ssize_t{3}});
    float* k = xk.mutable_data();
    bool any = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto u = static_cast<size_t>(i);
        // Each frame takes 21 * 3 = 63 floats.
        float* row = k + i * 63;
        const float* b = entry(bx, bi[u]);
        for (int e = 0; e < 63; ++e) row[e] = b[e];
        // Levels compared as given (a negative level counts as not above 0).
        const bool act = lraw[u] > 0 || rraw[u] > 0;
        if (!act) continue;
        any = true;
        const float* le = entry(ex, li[u]);
        const float* re = entry(ex, ri[u]);
        // Only the listed rows change; each side's rows come from its own entry and all other rows
        // stay as the bank gave them.
        for (int kr : kEyeRowsLeft) {
            for (int a = 0; a < 3; ++a) row[3 * kr + a] = le[3 * kr + a];
        }
        for (int kr : kEyeRowsRight) {
            for (int a = 0; a < 3; ++a) row[3 * kr + a] = re[3 * kr + a];
        }
    }
    py::dict feeds;
    feeds["x_d"] = np_contiguous(xd, "float32");
    feeds["xk"] = xk;
    feeds["sel"] = bank;
    feeds["sL"] = left;
    feeds["sR"] = right;
    // eyes is true when any frame is active, and run then pastes both eye crops on every frame of
    // the batch.
    feeds["eyes"] = py::bool_(any);
    return feeds;
}

py::array Renderer::warp_cone(py::handle g512) const {
    // The OpenCV library is loaded before any resize or remap call.
    cv::load();
    py::array g = numpy().attr("asarray")(g512);
    if (g.dtype().kind() != 'f' || g.dtype().itemsize() != 4) runtime_error("OpenCV: remap: sampling maps must be float32");
    if (g.ndim() != 3 || g.shape(2) != 2) value_error("_warp_cone: the grid must be (h, w, 2)");
    const auto gc = as_c_float(g);
    const py::ssize_t h = gc.shape(0), w = gc.shape(1);
    py::array_t<float, py::array::c_style> out({h, w, py::ssize_t{3}});
    ConeTiles ct;
    for (int t = 0; t < 3; ++t) ct.tile[static_cast<size_t>(t)] = tiles[static_cast<size_t>(t)].data();
    ct.H = static_cast<int>(tiles[0].shape(0));
    ct.W = static_cast<int>(tiles[0].shape(1));
    {
        float* op = out.mutable_data();
        const float* gp = gc.data();
        // The GIL is released while warping; out, gc and the tiles own every buffer used and all
        // outlive the call.
        tv::without_gil([&] {
            tv::o2u::warp_cone(ct, gp, static_cast<int>(h), static_cast<int>(w), op);
        });
    }
    // transpose gives a (3, h, w) view of the channels-last result.
    return out.attr("transpose")(2, 0, 1);
}

py::array_t<uint8_t> Renderer::run(py::handle feeds) const {
    cv::load();
    const auto& R = identity->render();
    py::object sel_o = feeds["sel"];
    py::object sL_o = feeds["sL"];
    py::object sR_o = feeds["sR"];
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(sel_o));

    // Motion network, once for the whole batch.
    py::array sel_a = index_array(sel_o);
    // sel is checked against the first axis of b_f32 before rows are gathered.
    const auto sel = checked_indices(sel_a, first_dim(R.b_f32));
    const auto& bf = R.b_f32;
    std::vector<py::ssize_t> bshape(bf.shape(), bf.shape() + bf.ndim());
    // bf32 has b_f32's shape with the leading axis replaced by the batch size.
    bshape[0] = n;
    py::array_t<float, py::array::c_style> bf32(bshape);
    {
        const py::ssize_t per = bf.shape(0) == 0 ? 0 : bf.size() / bf.shape(0);
        float* d = bf32.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) {
            const float* s = entry(bf, sel[static_cast<size_t>(i)]);
            std::copy(s, s + per, d + i * per);
        }
    }
    std::vector<ort::Feed> mf;
    // The fixed identity feeds go first, then the per-call x_d, bf32 and xk.
    for (auto item : fixed) mf.emplace_back(py::str(item.first).cast<std::string>(), py::reinterpret_borrow<py::object>(item.second));
    mf.emplace_back("x_d", feeds["x_d"]);
    mf.emplace_back("bf32", bf32);
    mf.emplace_back("xk", feeds["xk"]);
    std::vector<py::object> mo = s_mot->run(mf);
    if (mo.size() > 5) value_error("too many values to unpack (expected 5)");
    // Exactly five outputs are required, with the messages Python's tuple unpacking gives.
    if (mo.size() < 5) value_error("not enough values to unpack (expected 5, got " + std::to_string(mo.size()) + ")");
    // The outputs are taken by position in this order.
    const py::object &grid64 = mo[0], &occ = mo[1], &z = mo[2], &y0 = mo[3], &gm64 = mo[4];

    // Warp of every frame into wrgb.
    const auto grids = grid_batch(grid64, n, "grid64");
    py::array_t<float, py::array::c_style> wrgb({n, py::ssize_t{3}, py::ssize_t{kFrame}, py::ssize_t{kFrame}});
    {
        ConeTiles ct;
        for (int t = 0; t < 3; ++t) ct.tile[static_cast<size_t>(t)] = tiles[static_cast<size_t>(t)].data();
        ct.H = static_cast<int>(tiles[0].shape(0));
        ct.W = static_cast<int>(tiles[0].shape(1));
        const int gh = static_cast<int>(grids.shape(1)), gw = static_cast<int>(grids.shape(2));
        const float* gp = grids.data();
        float* wp = wrgb.mutable_data();
        tv::without_gil([&] {
            // The scratch buffers are allocated once per call and reused for every frame.
            const size_t px = static_cast<size_t>(kFrame) * kFrame;
            std::vector<float> g512(px * 2), hwc(px * 3);
            for (py::ssize_t b = 0; b < n; ++b) {
                // Each frame's grid is resized bilinearly to 512 by 512, warped to channels-last
                // hwc, then written into planar wrgb.
                cv::resize_linear(gp + b * gh * gw * 2, gh, gw, 2, kFrame, kFrame, g512.data());
                tv::o2u::warp_cone(ct, g512.data(), kFrame, kFrame, hwc.data());
                float* dst = wp + static_cast<size_t>(b) * 3 * px;
                for (size_t p = 0; p < px; ++p) {
                    for (size_t c = 0; c < 3; ++c) dst[c * px + p] = hwc[3 * p + c];
                }
            }
        });
    }

    // Generator, once for the whole batch.
    std::vector<ort::Feed> gf{{"wrgb", wrgb}, {"grid64", grid64}, {"occ", occ}, {"y0", y0}, {"z", z}, {"f128", f128}};
    std::vector<py::object> go = s_lite->run(gf);
    if (go.empty()) value_error("the generator gave no output");
    auto o = ensured(py::array_t<float, py::array::c_style>::ensure(np_contiguous(go[0], "float32")));
    if (o.ndim() != 4 || o.shape(0) != n || o.shape(1) != 3 || o.shape(2) != kFrame || o.shape(3) != kFrame) {
        value_error("the generator output must be (n, 3, 512, 512) for n = " + dim_text(n));
    }

    // Pastes: mouth always, both eyes when the feeds ask for them.
    if (n > 0) {
        const auto gms = grid_batch(gm64, n, "gm64");
        const bool eyes = py::bool_(feeds["eyes"]).cast<bool>();
        const Roi rm = roi_of(roi_m);
        const Roi re = roi_of(roi_e);
        const Paste mouth = paste_arrays(R.b_rgb, R.b_mask, "b_rgb", "b_mask");
        std::vector<py::ssize_t> km = checked_indices(sel_a, first_dim(R.b_rgb));
        // The result is not needed; the call only checks that every sel index also fits b_mask.
        checked_indices(sel_a, first_dim(R.b_mask));
        Paste pl{}, pr{};
        std::vector<py::ssize_t> kl, kr;
        if (eyes) {
            pl = paste_arrays(R.e_rgb, R.e_mL, "e_rgb", "e_mL");
            pr = paste_arrays(R.e_rgb, R.e_mR, "e_rgb", "e_mR");
            py::array la = index_array(sL_o), ra = index_array(sR_o);
            // Lengths are checked again here because run does not require its feeds to come from
            // inputs.
            if (la.size() != n || ra.size() != n) value_error("sel, sL and sR must hold one entry per frame each");
            kl = checked_indices(la, first_dim(R.e_rgb));
            checked_indices(la, first_dim(R.e_mL));
            kr = checked_indices(ra, first_dim(R.e_rgb));
            checked_indices(ra, first_dim(R.e_mR));
        }
        const int gh = static_cast<int>(gms.shape(1)), gw = static_cast<int>(gms.shape(2));
        const float* gp = gms.data();
        float* op = o.mutable_data();
        tv::without_gil([&] {
            const size_t px = static_cast<size_t>(kFrame) * kFrame;
            std::vector<float> gm(px * 2);
            auto paste = [&](float* frame, const Roi& roi, const Paste& p, py::ssize_t k) {
                // The frame is planar, one 512 by 512 plane per channel, inside the generator
                // output o.
                FrameView fv{frame, static_cast<std::ptrdiff_t>(px), kFrame, 1, kFrame, kFrame};
                composite(fv, gm.data(), roi, entry(*p.rgb, k), entry(*p.mask, k), p.h, p.w);
            };
            for (py::ssize_t b = 0; b < n; ++b) {
                const auto u = static_cast<size_t>(b);
                cv::resize_linear(gp + b * gh * gw * 2, gh, gw, 2, kFrame, kFrame, gm.data());
                float* frame = op + u * 3 * px;
                // The mouth is pasted first, then the left and right eye with the same roi, so
                // later pastes lie on top where they overlap.
                paste(frame, rm, mouth, km[u]);
                if (eyes) {
                    paste(frame, re, pl, kl[u]);
                    paste(frame, re, pr, kr[u]);
                }
            }
        });
    }

    // 8-bit frames, channels last.
    py::array_t<uint8_t, py::array::c_style> out({n, py::ssize_t{kFrame}, py::ssize_t{kFrame}, py::ssize_t{3}});
    {
        const float* op = o.data();
        uint8_t* dp = out.mutable_data();
        tv::without_gil([&] {
            const size_t px = static_cast<size_t>(kFrame) * kFrame;
            for (py::ssize_t b = 0; b < n; ++b) {
                const float* f = op + static_cast<size_t>(b) * 3 * px;
                uint8_t* d = dp + static_cast<size_t>(b) * 3 * px;
                for (size_t c = 0; c < 3; ++c) {
                    for (size_t p = 0; p < px; ++p) {
                        float v = f[c * px + p];
                        // Clamp to [-1, 1], then map to [0, 255]: v = 0.5 gives 191.25 and rounds
                        // to 191; v = 0 gives 127.5, which nearbyint rounds to 128 in the default
                        // rounding mode.
                        v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
                        v = v + 1.0f;
                        v = v * 127.5f;
                        v = std::nearbyint(v);
                        v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
                        // NaN passes through the clamps unchanged because every comparison with it
                        // is false, so it is caught here and written as 0.
                        d[3 * p + c] = std::isnan(v) ? uint8_t{0} : static_cast<uint8_t>(v);
                    }
                }
            }
        });
    }
    // The result has shape (n, 512, 512, 3), channels last.
    return out;
}

}  // namespace tv::o2u

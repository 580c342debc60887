/*
 * Computes per-block audio features with two ort sessions taken from a pack-like object.
 * Enc::block asks the audio object for one window of samples ending R blocks past the last
 * requested block, z-scores it and runs the trunk session on it. Each block then takes a linear
 * blend of two neighbouring trunk columns at the position block_position gives, rounded through
 * float16. The head session turns those rows into tokens, and the first 12 tokens of each block
 * are averaged over the row ranges in kGroups, one output vector per group. EncPair opens its own
 * sessions from the same files so it can replace the pack.
 */
#include "o2u/encoders.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pyfmt.h"
#include "o2u/core/constants.h"
#include "o2u/nparray.h"
#include "o2u/numeric.h"

namespace tv::o2u {

namespace {

int64_t as_index(py::handle v) {
    py::object i = steal_or_raise(PyNumber_Index(v.ptr()));
    return i.cast<int64_t>();
}


}  // namespace

// Each graph file is root joined with the relative path stored under j["graphs"][name]; both
// sessions get the same threads value.
EncPair::EncPair(py::handle pk, py::handle threads) {
    py::object p = py::reinterpret_borrow<py::object>(pk);
    py::object join = py::module_::import("os").attr("path").attr("join");
    py::object root = p.attr("root");
    auto file_of = [&](const char* graph) { return join(root, p.attr("j")[py::str("graphs")][py::str(graph)]); };
    s_trunk = ort::Session::open(file_of("enc_trunk"), threads);
    s_head = ort::Session::open(file_of("enc_head"), threads);
    trunk_in = p.attr("trunk_in");
    trunk_out = p.attr("trunk_out");
}

double block_position(int64_t gi, int64_t win_start) {
    const int64_t half = kAlignWindow / 2;
    // f0 is the block where the current anchor starts: 0 for the first kAlignWindow blocks, then a
    // multiple of half one half-window behind gi. If half were 4, gi = 13 would give f0 = (3 - 1)
    // * 4 = 8.
    const int64_t f0 = gi < kAlignWindow ? 0 : (gi / half - 1) * half;  // gi >= TW here: no negative division
    // The anchor's sample offset from the window start, divided by 80, plus kColumnsPerBlock
    // columns for each block past the anchor.
    return static_cast<double>(f0 * kHop - win_start) / 80.0 + static_cast<double>(gi - f0) * kColumnsPerBlock;
}

py::array Enc::block(py::handle aud, py::handle b0_, py::handle B_, py::handle R_) const {
    const int64_t b0 = as_index(b0_);
    const int64_t B = as_index(B_);
    const int64_t R = as_index(R_);
    if (B < 0) value_error("negative dimensions are not allowed");
    // The window ends (b0 + B + R) hops from sample 0: b0 = 10, B = 4 and R = 2 end it at 16 *
    // kHop and start it kEncoderWindow samples earlier.
    const int64_t win_end = (b0 + B + R) * kHop;
    const int64_t win_start = win_end - kEncoderWindow;

    py::object window = py::reinterpret_borrow<py::object>(aud).attr("window")(win_start, win_end);
    py::array z = zscore_native(window);
    py::array z1 = z.attr("reshape")(1, -1);

    auto trunk = ort::Session::wrap(pk.attr("s_trunk"));
    const std::string tin = py::str(pk.attr("trunk_in")).cast<std::string>();
    const std::string tout = py::str(pk.attr("trunk_out")).cast<std::string>();
    std::vector<py::object> touts = trunk->run({{tin, z1}}, {tout});
    if (touts.empty()) value_error("the trunk encoder returned no output");
    // Only the first requested output is used, and [0] takes batch entry 0 of it, leaving
    // channel-major columns (640, LT).
    py::object first = touts[0][py::int_(0)];
    // The cast to float32 only matters for another element type; a float32
    // output is used in place (same values, no copy).
    auto tr = as_c_float(first);
    if (tr.ndim() != 2 || tr.shape(0) != 640) {
        value_error("trunk encoder columns of shape " + tv::py_shape_repr(tv::shape_dims(tr.shape(), tr.ndim())) +
                    " do not fit 640-value block rows");
    }
    const int64_t LT = tr.shape(1);
    const float* trp = tr.data();

    auto rows = new_array<float>({static_cast<py::ssize_t>(B), 640});
    float* rp = rows.mutable_data();
    for (int64_t i = 0; i < B; ++i) {
        const int64_t gi = b0 + i;
        const double p = block_position(gi, win_start);
        const double fl = std::floor(p);
        // Blocks outside the trunk columns (possible only when B + R > 50 or
        // R < 0) are refused rather than read from elsewhere in the window.
        if (!(fl >= 0.0) || fl >= static_cast<double>(LT)) {
            index_error("block " + std::to_string(gi) + " lies outside the " + std::to_string(LT) +
                        " trunk columns of its window");
        }
        const auto i0 = static_cast<int64_t>(fl);
        const double al = p - static_cast<double>(i0);
        // i1 is clamped to the last column, so a block at the last column blends that column with
        // itself. With p = 3.25: i0 = 3, al = 0.25, value = 0.75 * column 3 + 0.25 * column 4.
        const int64_t i1 = std::min(i0 + 1, LT - 1);
        for (int64_t ch = 0; ch < 640; ++ch) {
            const double c0 = static_cast<double>(trp[ch * LT + i0]);
            const double c1 = static_cast<double>(trp[ch * LT + i1]);
            const double v = (1.0 - al) * c0 + al * c1;
            rp[i * 640 + ch] = f16_round(static_cast<float>(v));
        }
    }

    auto head = ort::Session::wrap(pk.attr("s_head"));
    // The head session's input is named "x" and its output "emb"; the rows go in as a (B, 640)
    // float32 array.
    std::vector<py::object> houts = head->run({{"x", rows}}, {"emb"});
    if (houts.empty()) value_error("the head encoder returned no output");
    auto emb = as_c_float(np_asarray(houts[0], "float32"));
    // More than 12 tokens per block are allowed; only tokens 0 to 11 are read, using T as the
    // per-block stride.
    if (emb.ndim() != 3 || emb.shape(0) != B || emb.shape(1) < 12) {
        value_error("head encoder output of shape " + tv::py_shape_repr(tv::shape_dims(emb.shape(), emb.ndim())) +
                    " does not hold 12 tokens per block for " + std::to_string(B) + " blocks");
    }
    const py::ssize_t T = emb.shape(1), D = emb.shape(2);
    // The group axis is fixed at 3 while the vector length D comes from the head output.
    py::array out(py::dtype("float16"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(B), 3, D});
    auto* op = static_cast<uint16_t*>(out.mutable_data());
    const float* ep = emb.data();
    std::vector<float> tok(static_cast<size_t>(12 * D));
    std::vector<float> acc(static_cast<size_t>(D));
    for (int64_t i = 0; i < B; ++i) {
        // Tokens 0-11 of the block, rounded through float16.
        std::copy(ep + i * T * D, ep + i * T * D + 12 * D, tok.begin());
        f16_round_inplace(tok.data(), tok.size());
        for (size_t g = 0; g < kGroups.size(); ++g) {
            const auto [a, b] = kGroups[g];
            // NumPy's float32 mean over axis 0: from +0.0 (so a group of -0.0
            // averages to +0.0), rows added in order, then / count.
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (int r = a; r < b; ++r) {
                const float* row = tok.data() + r * D;
                for (py::ssize_t d = 0; d < D; ++d) acc[static_cast<size_t>(d)] += row[d];
            }
            // The sum is divided once at the end, so a group of rows a..b-1 is averaged in float32
            // exactly as the comment above describes.
            const auto cnt = static_cast<float>(b - a);
            // Output vector (i, g) starts at (i * 3 + g) * D halves.
            uint16_t* dst = op + (i * 3 + static_cast<int64_t>(g)) * D;
            for (py::ssize_t d = 0; d < D; ++d) dst[d] = float_to_half_bits(acc[static_cast<size_t>(d)] / cnt);
        }
    }
    return out;
}

}  // namespace tv::o2u

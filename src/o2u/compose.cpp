/*
 * Turns motion rows into driven 3-D keypoints for one avatar. Each row's rotation vector (columns
 * 63 to 65) becomes a matrix, which is multiplied on the right by the source's base rotation R.
 * The source's 63 keypoint offsets get the row's DRIVEN and EYE_DIMS columns added. The keypoints
 * are then scaled, translated and passed to pk.stitch together with the source keypoints x_s.
 * pose_track builds a 69-column block from only the rotation columns of its rows, runs compose on
 * it, and hands the result to the pose_T it imports first.
 */
#include "o2u/compose.h"

#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/core/constants.h"
#include "o2u/nparray.h"
#include "o2u/numeric.h"

namespace tv::o2u {

namespace {

// This is also the exclusive bound for every driven column index, so a valid index reads both the
// offsets and a motion row, which has at least 66 columns.
constexpr py::ssize_t kOffsets = 63;  // 21 keypoints by 3 axes

// The motion-row columns that compose adds onto the offsets, DRIVEN first.
std::vector<py::ssize_t> driven_columns(py::handle pk) {
    std::vector<py::ssize_t> dims;
    // DRIVEN's indices come before EYE_DIMS's. Duplicates, within one field or across both, are
    // kept, and compose's gather-then-store handles them.
    for (const char* name : {"DRIVEN", "EYE_DIMS"}) {
        py::object field = pk.attr(name);
        // Any array-like field is converted to int64 and flattened by reshape(-1), so a scalar
        // gives one index and a nested list gives a flat one.
        auto idx = ensured(py::array_t<int64_t>::ensure(numpy().attr("asarray")(field).attr("astype")("int64")));
        const auto flat = idx.attr("reshape")(-1).cast<py::array_t<int64_t>>();
        const int64_t* p = flat.data();
        for (py::ssize_t i = 0; i < flat.size(); ++i) {
            // Negative indices are rejected here rather than resolved; the message follows NumPy's
            // IndexError wording.
            if (p[i] < 0 || p[i] >= kOffsets) {
                index_error("index " + std::to_string(p[i]) + " is out of bounds for axis 1 with size 63");
            }
            dims.push_back(static_cast<py::ssize_t>(p[i]));
        }
    }
    return dims;
}

}  // namespace

py::array_t<float> compose(py::handle pk, py::handle src, py::handle m_) {
    py::module_ np = numpy();
    py::array m0 = np.attr("asarray")(m_);
    if (m0.ndim() != 2) index_error("compose: motion rows must form a two-dimensional block");
    const py::ssize_t T = m0.shape(0);
    // kRotCols[2] is 65, so a row needs at least 66 columns; a (T, 65) block fails here.
    if (m0.shape(1) <= kRotCols[2]) {
        index_error("compose: motion rows have " + std::to_string(m0.shape(1)) +
                    " columns; the rotation columns 63 to 65 are missing");
    }
    // The block is read below as row-major doubles through mp[t * width + c].
    const auto m = as_c_double(m0);
    const py::ssize_t width = m.shape(1);
    const double* mp = m.data();

    // Row rotations, each multiplied on the right by the base rotation.
    std::vector<double> rv(static_cast<size_t>(T) * 3);
    for (py::ssize_t t = 0; t < T; ++t) {
        for (int a = 0; a < 3; ++a) rv[static_cast<size_t>(3 * t + a)] = mp[t * width + kRotCols[static_cast<size_t>(a)]];
    }
    py::array_t<double> rot({T, py::ssize_t{3}, py::ssize_t{3}});
    // rot[t] is the 3 by 3 matrix of row t's rotation vector.
    rotvec_to_rotmat_rows(rv.data(), static_cast<size_t>(T), rot.mutable_data());
    // Rn[t] = rot[t] @ R, broadcasting over the T rows.
    py::object Rn = np.attr("matmul")(rot, src["R"]);

    // The avatar's offsets, one row per motion row, plus the driven columns.
    const auto exp = as_c_double(np.attr("asarray")(src["exp"]).attr("reshape")(-1));
    // Any shape holding 63 values is accepted, because exp was flattened first.
    if (exp.size() != kOffsets) value_error("compose: the keypoint offsets must hold 63 values");
    // The driven columns are resolved once per call, not once per row.
    const std::vector<py::ssize_t> dims = driven_columns(pk);
    py::array_t<double> off({T, kOffsets});
    double* op = off.mutable_data();
    std::vector<double> sums(dims.size());
    for (py::ssize_t t = 0; t < T; ++t) {
        double* row = op + t * kOffsets;
        for (py::ssize_t j = 0; j < kOffsets; ++j) row[j] = exp.data()[j];
        // Gather and add first, then store: a column listed twice gets its value once.
        for (size_t j = 0; j < dims.size(); ++j) sums[j] = row[dims[j]] + mp[t * width + dims[j]];
        // Because all sums are taken before any store, a column listed twice gets its motion value
        // added once. For example, column 5 listed twice with exp 1.0 and motion 0.5 stores 1.5,
        // not 2.0.
        for (size_t j = 0; j < dims.size(); ++j) row[dims[j]] = sums[j];
    }

    py::object tt_src = src["t"];
    // Only the first two entries of t are read; the z translation is fixed at 0.
    const double t0 = py::float_(tt_src[py::int_(0)]).cast<double>();
    const double t1 = py::float_(tt_src[py::int_(1)]).cast<double>();
    const double tt[3] = {t0, t1, 0.0};
    const double scale = py::float_(src["scale"]).cast<double>();

    // xd = scale * (kp_c @ Rn + offsets) + tt
    const auto rotated = as_c_double(np.attr("matmul")(src["kp_c"], Rn));
    // kp_c @ Rn must come out as (T, 21, 3); for example, kp_c of shape (21, 3) broadcasts against
    // Rn's T matrices.
    if (rotated.ndim() != 3 || rotated.shape(0) != T || rotated.shape(1) != 21 || rotated.shape(2) != 3) {
        value_error("compose: canonical keypoints must be 21 by 3");
    }
    py::array_t<double> xd({T, py::ssize_t{21}, py::ssize_t{3}});
    double* xp = xd.mutable_data();
    const double* rp = rotated.data();
    // Both buffers are C-ordered with 63 values per row, so flat element e is axis e % 3. For
    // example, e = 5 is keypoint 1, z, and it gets tt[2] = 0.
    for (py::ssize_t e = 0; e < T * kOffsets; ++e) xp[e] = scale * (rp[e] + op[e]) + tt[e % 3];

    // Stitch correction against the source keypoints, one copy per row.
    py::object xs = np.attr("asarray")(src["x_s"]);
    // x_s gains a leading axis and is repeated T times, so stitch sees one source copy per row.
    py::object xs_block = np.attr("repeat")(xs[py::make_tuple(py::none(), py::ellipsis())], T, py::arg("axis") = 0);
    py::object stitched = pk.attr("stitch")(xs_block, xd);
    // The result is always a fresh C-ordered float32 copy, whatever array stitch returns.
    return np.attr("array")(stitched, py::arg("dtype") = "float32", py::arg("order") = "C", py::arg("copy") = true);
}

py::object pose_track(py::handle pk, py::handle idn, py::handle rows_m, const py::object& import_pose_T) {
    // pose_T is imported before any input is checked, so an import failure is raised first.
    py::object pose_T = import_pose_T();
    py::module_ np = numpy();
    py::array rows = np.attr("asarray")(rows_m, py::arg("dtype") = "float64");
    if (rows.ndim() != 2 || rows.shape(1) <= kRotCols[2]) {
        index_error("pose_track: rows need at least 66 columns (the rotation columns 63 to 65)");
    }
    const auto rc = as_c_double(rows);
    const py::ssize_t T = rc.shape(0), width = rc.shape(1);
    // The block has 69 columns; the loop below writes only columns 63 to 65 of each row.
    auto rig = new_array<double>({T, py::ssize_t{69}});
    double* g = rig.mutable_data();
    for (py::ssize_t t = 0; t < T; ++t) {
        for (int c : kRotCols) g[t * 69 + c] = rc.data()[t * width + c];
    }
    py::object src = idn.attr("src");
    // compose reads rig's DRIVEN and EYE_DIMS columns as well as its rotations.
    py::array_t<float> kp = compose(pk, src, rig);
    return pose_T(src["x_s"], kp);
}

}  // namespace tv::o2u

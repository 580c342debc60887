// Keypoint composition: motion rows -> driven 3-D keypoints of an avatar, and
// the rotation-only pose track handed to the full-body module's pose_T.
#pragma once

#include "o2u/py.h"

namespace tv::o2u {

// compose(pk, src, m): (T, 21, 3) float32 driven keypoints. `pk` is read
// through its attributes (DRIVEN, EYE_DIMS, stitch), `src` by item
// (R, exp, t, scale, kp_c, x_s); nothing is modified.
py::array_t<float> compose(py::handle pk, py::handle src, py::handle m);

// pose_track(pk, idn, rows_m): pose_T(idn.src["x_s"], compose(pk, idn.src, rig))
// where rig holds only the rows' rotation columns. `import_pose_T` performs
// the import of pose_T (at every call, before any computation).
py::object pose_track(py::handle pk, py::handle idn, py::handle rows_m, const py::object& import_pose_T);

}  // namespace tv::o2u

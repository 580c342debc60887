// The full-body frame renderer: the motion and generator networks of one
// avatar, its cone tiles, the render feeds of a block of frames, and frame
// generation (warp, generator, pastes, 8-bit conversion).
#pragma once

#include "o2u/py.h"

#include <array>
#include <cstdint>
#include <memory>

#include "o2u/composite.h"
#include "o2u/identity.h"
#include "o2u/ort.h"

namespace tv::o2u {

// roi given as exactly four numbers (y0, y1, x0, x1), each converted with
// float(); other lengths raise ValueError as tuple unpacking does.
Roi roi_of(py::handle roi);

// The module function _composite(o, gm, roi, rgb, mask): `o` is the caller's
// own writeable float32 array (3, H, W), changed in place.
void composite_py(py::handle o, py::handle gm, py::handle roi, py::handle rgb, py::handle mask);

class Renderer {
public:
    Renderer(py::handle pk, py::object idn, py::handle threads);

    // Render feeds of n frames (a new dict: x_d, xk, sel, sL, sR, eyes).
    py::dict inputs(py::handle xd, py::handle sel, py::handle sL, py::handle sR) const;
    // The warped source image of one grid (h, w, 2): float32 (3, h, w), the
    // channel-first view of an (h, w, 3) array.
    py::array warp_cone(py::handle g512) const;
    // Frames of one batch of feeds: new uint8 (n, 512, 512, 3).
    py::array_t<uint8_t> run(py::handle feeds) const;

    ort::SessionPtr s_mot, s_lite;
    py::object idn;                          // the Identity object, by reference
    py::list planes4;                        // the cone tiles, (H, W, 4) each
    py::dict fixed;                          // "f32", "x_s": the identity's own arrays
    py::object f128;
    py::tuple roi_m, roi_e;

private:
    std::shared_ptr<Identity> identity;      // idn, typed
    std::array<py::array_t<float, py::array::c_style>, 3> tiles;  // the same arrays as planes4
};

}  // namespace tv::o2u

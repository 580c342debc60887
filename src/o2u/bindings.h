// The binding functions of talvorin._o2u.host, called in this order by the
// module's definition (module.cpp) so that names are bound in definition order.
#pragma once

#include "o2u/py.h"

namespace tv::o2u {

void bind_module(py::module_& m);    // module.cpp: constants, helpers, Pack, Identity, the rest in order
void bind_motion(py::module_& m);    // bind_motion.cpp: noise sources, encoders, DetS, HeadL
void bind_blink(py::module_& m);     // bind_blink.cpp: Y3COpen, Y3XBOpen
void bind_retrieval(py::module_& m); // bind_blink.cpp: Retr
void bind_compose(py::module_& m);   // bind_render.cpp
void bind_renderer(py::module_& m);  // bind_render.cpp: Renderer, _composite, pose_track

}  // namespace tv::o2u

/*
 * Times a render. RenderClock records when ClockedChunks hands the engine its first audio item and
 * when each frame comes, and stats turns that span into a RenderStats tuple looked up as a module
 * global. The generator and the caller share one clock through a shared pointer.
 */
#include "open/clock.h"

#include <algorithm>

#include "open/pymod.h"

namespace tv::open {

py::object make_render_stats_type() {
    py::object namedtuple = import_module("collections").attr("namedtuple");
    py::list fields;
    for (const char* f : {"frames", "render_seconds", "render_fps"}) fields.append(f);
    return call(namedtuple, "RenderStats", fields, py::arg("module") = "talvorin._open");
}

void RenderClock::frame() {
    t1 = perf_counter();
    ++n;
}

py::object RenderClock::stats() const {
    if (!t0 || !t1 || n == 0) return py::none();
    // Example: 120 frames over 2.0 s give 60.0 fps; the 1e-9 floor keeps the division finite when
    // t0 equals t1.
    double secs = std::max(*t1 - *t0, 1e-9);
    return call(global("RenderStats"), n, secs, static_cast<double>(n) / secs);
}

ClockedChunks::ClockedChunks(std::shared_ptr<RenderClock> clock, py::object it)
    : clock_(std::move(clock)), source_(std::move(it)) {}

void ClockedChunks::release() {
    it_ = py::object();
    source_ = py::none();
}

int ClockedChunks::visit_held(visitproc visit, void* arg) {
    Py_VISIT(source_.ptr());
    Py_VISIT(it_.ptr());
    return 0;
}

py::object ClockedChunks::step(bool /*first*/) {
    if (!it_) it_ = steal_or_raise(into_python(PyObject_GetIter, source_.ptr()));
    py::object item = next_item(it_);
    if (!item) throw py::stop_iteration();
    // Stamped only at the first item actually handed on, so an empty source leaves t0 unset and
    // stats gives None.
    if (!clock_->t0) clock_->t0 = perf_counter();
    return item;
}

py::object expected_frames(py::handle clip, py::handle fps) {
    if (clip.is_none()) return py::none();
    int truth = PyObject_IsTrue(fps.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 0) return py::none();
    py::object bytes_per_frame = import_from("talvorin._session", "BYTES_PER_FRAME");
    py::object rate = import_from("talvorin._session", "FPS");
    // In Python's own arithmetic and order: divide, then multiply, then truncate.
    py::object length = py::int_(py::len(clip));
    // Example: a clip three times BYTES_PER_FRAME * FPS long with fps 30 gives 3.0 * 30, truncated
    // to 90; any result below 1 gives None.
    py::object seconds = length / (bytes_per_frame * rate);
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Long((seconds * py::reinterpret_borrow<py::object>(fps)).ptr()));
    if (!n) throw py::error_already_set();
    if (n >= py::int_(1)) return n;
    return py::none();
}

}  // namespace tv::open

#include "open/avatar.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "open/audio.h"
#include "open/pymod.h"
#include "open/user_errors.h"

namespace tv::open {

namespace {

constexpr const char* kLogLine =
    "talvorin: render %d frames in %.2f s = %.1f fps steady state "
    "(first audio push -> last frame; model load excluded)";

// How long dropping an avatar waits for its engine's close() on the closing
// thread. Above the longest stop of a marlith-2 engine with its default
// bounds (close 5 + term 2 + kill 5 s for the host, then join 5 s for its
// threads), so a drop returns once the close has; a close that outlasts it
// goes on alone on its thread, and the drop returns.
constexpr std::chrono::seconds kDropCloseWait{20};

// A dropped avatar's close on a thread of its own: the engine, and whether
// the close has returned.
struct DropClose {
    py::object engine;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

// The closing thread's whole work, the GIL held: engine.close() (an ordinary
// error swallowed, as a dropped avatar's always is), then its reference to
// the engine let go here: where it is the last one, what the engine holds
// ends on this thread, never on the dropping one.
void close_dropped(DropClose& closing) {
    py::object engine = std::move(closing.engine);
    try {
        call(engine.attr("close"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) e.discard_as_unraisable("releasing an avatar");
    }
    into_python(Py_DecRef, engine.release().ptr());  // finalizers of what it held may run Python code
    std::lock_guard<std::mutex> hold(closing.mutex);
    closing.done = true;
    closing.ended.notify_all();
}

// Runs on a thread of _thread's own, started by the dropping thread without
// a line of Python code run there (threading.Thread's own code, run there,
// would take a Ctrl-C already pending): starts the closing thread, a
// threading.Thread (one the program sees by its name while it runs, and
// which leaves nothing behind in threading's records), or closes the engine
// on this one where none starts.
void start_closing(const std::shared_ptr<DropClose>& closing) {
    bool started = false;
    try {
        py::cpp_function run([closing] { close_dropped(*closing); });
        py::object thread = call(import_from("threading", "Thread"), py::arg("target") = run,
                                 py::arg("name") = "talvorin-avatar-close", py::arg("daemon") = true);
        call(thread.attr("start"));
        started = true;
    } catch (py::error_already_set&) {
        // No thread: closed on this one, below.
    }
    if (!started) close_dropped(*closing);
}

}  // namespace

// ---------------------------------------------------------------- Avatar

Avatar::Avatar(py::object engine_, py::object engine_id_, py::object path_)
    : engine(std::move(engine_)), engine_id(std::move(engine_id_)), path(std::move(path_)), render_stats(py::none()) {}

Avatar::~Avatar() {
    if (engine_closed) return;
    py::error_scope keep;  // an exception in flight stays as it was
    try {
        release_dropped(true);
    } catch (py::error_already_set& e) {
        // What release_quietly lets through (KeyboardInterrupt and the like).
        e.discard_as_unraisable("releasing an avatar");
    } catch (...) {
        // No Python error to report: dropped, as nothing may leave a destructor.
    }
}

void Avatar::release() {
    if (engine_closed) return;
    closed = true;
    try {
        call(engine.attr("close"));
    } catch (py::error_already_set& e) {
        // A close that failed is over; one cut short (a KeyboardInterrupt)
        // is left to the next call, which finishes it.
        if (e.matches(PyExc_Exception)) engine_closed = true;
        throw;
    }
    engine_closed = true;
}

void Avatar::release_quietly() {
    try {
        release();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void Avatar::release_dropped(bool destroying) {
    if (engine_closed) return;
    closed = true;
    if (tv::interpreter_ending() || !close_on_own_thread(destroying)) {
        release_quietly();
        return;
    }
    engine_closed = true;  // the closing thread finishes it, if the wait ran out first
}

bool Avatar::close_on_own_thread(bool let_go) {
    auto closing = std::make_shared<DropClose>();
    closing->engine = engine;
    if (let_go) engine = py::none();
    bool started = false;
    try {
        py::cpp_function start([closing] { start_closing(closing); });
        call(import_from("_thread", "start_new_thread"), start, py::tuple());
        started = true;
    } catch (py::error_already_set&) {
        // No thread (the system refused one): the caller closes it.
    }
    if (!started) {
        engine = std::move(closing->engine);  // the same engine: kept, or given back
        return false;
    }
    without_gil([&] {
        std::unique_lock<std::mutex> hold(closing->mutex);
        closing->ended.wait_for(hold, kDropCloseWait, [&] { return closing->done; });
    });
    return true;
}

namespace {

Avatar* constructed_avatar(PyObject* self) {
    if (!py::detail::is_holder_constructed(self)) return nullptr;
    return &py::cast<Avatar&>(py::handle(self));
}

int avatar_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (Avatar* av = constructed_avatar(self)) {
        Py_VISIT(av->engine.ptr());
        Py_VISIT(av->engine_id.ptr());
        Py_VISIT(av->render_stats.ptr());
    }
    return 0;
}

int avatar_clear(PyObject* self) {
    if (Avatar* av = constructed_avatar(self)) {
        // Runs after __del__ has released the avatar. Whatever is left
        // unreleased here is not closed again later: the fields are gone.
        av->closed = av->engine_closed = true;
        py::object engine = std::move(av->engine), engine_id = std::move(av->engine_id),
                   stats = std::move(av->render_stats);
        av->engine = py::none();
        av->engine_id = py::none();
        av->render_stats = py::none();
    }
    return 0;
}

}  // namespace

void avatar_type_setup(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = avatar_traverse;
    type->tp_clear = avatar_clear;
}

namespace {

// The text of an output path: a str as it is, bytes and path-like values as
// os.fsdecode gives them. Anything else is no path: a TypeError names its type.
py::object out_path(py::handle out_mp4) {
    if (PyUnicode_Check(out_mp4.ptr())) return py::reinterpret_borrow<py::object>(out_mp4);
    py::object os = import_module("os");
    if (PyBytes_Check(out_mp4.ptr()) || PyObject_IsInstance(out_mp4.ptr(), os.attr("PathLike").ptr()) == 1) {
        return call(os.attr("fsdecode"), out_mp4);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object name = py::type::handle_of(out_mp4).attr("__name__");
    raise_message(PyExc_TypeError, joined({py::str("out_mp4 takes the path of the MP4 to write; got "), py::str(name)}));
}

}  // namespace

py::object render(py::object self, py::object audio, py::object out_mp4, py::handle sample_rate) {
    int rate = checked_sample_rate(sample_rate);
    if (out_mp4.is_none()) return py::cast(std::make_unique<RenderFrames>(std::move(self), std::move(audio), rate));
    py::object write = import_from("talvorin.__main__", "_write");
    py::object path = out_path(out_mp4);
    // The writer hears of a rate only when it is not 16 kHz.
    if (rate == kPcmRate) return call(write, self, audio, path);
    return call(write, self, audio, path, py::arg("sample_rate") = rate);
}

py::object live(py::object self, py::handle sample_rate, py::handle rest_frames, py::object encode) {
    int rate = checked_sample_rate(sample_rate);
    py::object live_type = import_from("talvorin._live", "Live");
    return call(live_type, self, rate, py::arg("rest_frames") = rest_frames, py::arg("_encode") = encode);
}

py::str describe(const Avatar& self) {
    py::object path = self.path.is_none() ? py::str("?") : py::repr(self.path);
    py::object family = self.engine_id.is_none() ? py::str("?") : py::str(self.engine_id);
    if (family.equal(py::str("marlith2"))) family = py::str("marlith-2");  // the family's own spelling
    const char* state = self.closed ? "closed" : "open";
    return py::str("<talvorin.Avatar {} ({}), {}>").format(path, family, state);
}

// ---------------------------------------------------------- RenderFrames

RenderFrames::RenderFrames(py::object avatar, py::object audio, int rate)
    : avatar_obj_(std::move(avatar)), avatar_ptr_(&avatar_obj_.cast<Avatar&>()), audio_(std::move(audio)), rate_(rate) {}

// Dropped while suspended at a frame: closed as Python closes a generator.
RenderFrames::~RenderFrames() { close_on_drop(); }

void RenderFrames::release() {
    it_ = py::object();
    gen_ = py::object();
    clock_.reset();
    clip_ = py::object();
    engine_failed_ = py::object();
    engine_unavailable_ = py::object();
    audio_ = py::object();
    avatar_ptr_ = nullptr;
    avatar_obj_ = py::object();
}

int RenderFrames::visit_held(visitproc visit, void* arg) {
    Py_VISIT(avatar_obj_.ptr());
    Py_VISIT(audio_.ptr());
    Py_VISIT(engine_failed_.ptr());
    Py_VISIT(engine_unavailable_.ptr());
    Py_VISIT(clip_.ptr());
    Py_VISIT(gen_.ptr());
    Py_VISIT(it_.ptr());
    return 0;
}

void RenderFrames::start() {
    if (avatar().closed) raise_user_error("Failed", "this avatar is closed");
    engine_failed_ = import_from("talvorin._session", "EngineFailed");
    engine_unavailable_ = import_from("talvorin._session", "EngineUnavailable");
    clip_ = whole_clip(audio_, rate_);
    clock_ = std::make_shared<RenderClock>();
    py::object chunks = py::cast(std::make_unique<ChunkStream>(audio_, clip_, rate_));
    py::object clocked = py::cast(std::make_unique<ClockedChunks>(clock_, chunks));
    gen_ = call(avatar().engine.attr("frames"), clocked);
    delivered_ = 0;
}

py::object RenderFrames::step(bool first) {
    if (first) start();
    py::object frame;
    try {
        python_errors([&] {
            if (!it_) it_ = steal_or_raise(into_python(PyObject_GetIter, gen_.ptr()));
            frame = next_item(it_);
        });
    } catch (py::error_already_set& e) {
        leave_early(e);
    }
    if (frame) {
        ++delivered_;
        clock_->frame();
        return frame;
    }
    try {
        python_errors([&] { after_frames(); });
    } catch (py::error_already_set& e) {
        map_error(e);
    }
    throw py::stop_iteration();
}

py::object RenderFrames::after_frames() {
    Avatar& av = avatar();
    py::object st = clock_->stats();
    av.render_stats = st;
    if (!st.is_none()) {
        call(global("_log").attr("info"), kLogLine, st.attr("frames"), st.attr("render_seconds"),
             st.attr("render_fps"));
    }

    py::object expected = expected_frames(clip_, getattr_or_none(av.engine, "frames_per_second"));
    py::int_ delivered(delivered_);
    py::object floor_ = py::none();
    bool is_short;
    if (expected.is_none()) {
        is_short = delivered_ == 0;
    } else {
        py::object tolerance =
            steal_or_raise(PyNumber_Long((expected * global("_SHORT_FRAC")).ptr()));
        if (tolerance < py::int_(2)) tolerance = py::int_(2);
        floor_ = expected - tolerance;
        is_short = delivered < floor_;
    }
    if (!is_short) return py::none();

    if (delivered_ == 0) {
        raise_refused(
            "Failed",
            py::str("no frames came out of that render \u2014 check that the audio has speech in it, then try again"),
            joined({py::str("engine="), av.engine_id, py::str(" delivered 0 frames")}));
    }
    py::object fps = getattr_or_none(av.engine, "frames_per_second");
    py::object reason = getattr_or_none(av.engine, "stop_reason");
    py::str message = joined({py::str("that render stopped early \u2014 "), delivered,
                              py::str(" frames came out of the "), expected,
                              py::str(" this audio should produce, so the video would be short. Render it again.")});
    py::str detail = joined({py::str("engine="), av.engine_id, py::str(" delivered "), delivered,
                             py::str(" frames, expected >= "), floor_, py::str(" (audio implies "), expected,
                             py::str(" at "), fps.is_none() ? py::object(py::str("?")) : fps, py::str(" fps); the render ended on: "),
                             reason.is_none() ? py::object(py::str("not recorded")) : reason});
    raise_refused("Failed", message, detail);
}

void RenderFrames::leave_early(py::error_already_set e) {
    // The frame phase was left before the engine's frames ran out: abandon
    // the engine's utterance once, then let the same exception go on.
    try {
        call(avatar().engine.attr("interrupt"));
    } catch (py::error_already_set& failed) {
        if (failed.value().ptr() != e.value().ptr())
            PyException_SetContext(failed.value().ptr(), e.value().inc_ref().ptr());
        map_error(failed);
    }
    map_error(std::move(e));
}

void RenderFrames::map_error(py::error_already_set e) {
    py::object replacement;
    try {
        // GeneratorExit, KeyboardInterrupt and the like, and every user error, pass unchanged.
        if (e.matches(PyExc_Exception) && !is_user_error(e)) {
            py::object exc = e.value();
            if (e.matches(engine_unavailable_)) {
                replacement = refuse("NotSupported", py::object(exc.attr("args")[py::int_(0)]),
                                     py::object(exc.attr("detail")));
            } else if (e.matches(engine_failed_)) {
                replacement = refuse("Failed", py::object(exc.attr("args")[py::int_(0)]),
                                     py::object(exc.attr("detail")));
            } else {
                replacement = refuse("Failed", py::str("the render stopped"), exc);
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();  // what the render held goes before its error goes on
    if (!replacement) throw e;
    raise_without_cause(replacement, e.value());
}

void RenderFrames::closing() {
    PyErr_SetNone(PyExc_GeneratorExit);
    py::error_already_set exit_request;
    try {
        leave_early(exit_request);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
    }
}

}  // namespace tv::open

/*
 * Builds the ondrel1 engine and steps its frames. The constructor loads the avatar with
 * talvorin._core's Fixture and wraps it in a Runtime; a load failure becomes InvalidAvatar, with
 * its detail from unusable_detail. FixtureFrames runs that runtime as a Generator. After it pushes
 * a chunk, it pulls frames while ticks_available is above zero, and each frame goes out through
 * channels_reversed. When no ticks remain, it pushes the next non-empty chunk, converted by
 * chunk_samples. It keeps the engine's Python object alive and takes its own reference to the
 * engine's rt at the first step.
 */
#include "open/fixture_engine.h"

#include <pybind11/numpy.h>

#include "open/pymod.h"
#include "open/user_errors.h"

namespace tv::open {

// ---------------------------------------------------------- FixtureEngine

namespace {

// What is wrong with an avatar the runtime refused: a directory got here for
// want of its manifest (an avatar without one is a single ondrel1 file);
// anything else is the runtime's own error.
py::object unusable_detail(py::handle source, py::handle error) {
    py::object path = import_module("os").attr("path");
    bool directory = false;
    try {
        // An ordinary exception from isdir leaves `directory` false, so the runtime's own error is
        // reported unchanged.
        directory = call(path.attr("isdir"), source).cast<bool>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!directory) return py::reinterpret_borrow<py::object>(error);
    return py::str("{} is missing: an avatar directory holds a manifest.json that names its engine "
                   "(without one, an avatar is a single ondrel1 file)")
        .format(call(path.attr("join"), source, "manifest.json"));
}

}  // namespace

FixtureEngine::FixtureEngine(py::object source) {
    py::object core = import_module("talvorin._core");
    py::object loader = import_from("talvorin._loader", "NativeFixtureLoaderMixin");
    py::object family = import_from("talvorin._threads", "ONDREL1");
    py::object default_threads = import_from("talvorin._threads", "default_threads");

    call(loader.attr("_register_default_audio_encoder"));
    py::object threads = call(default_threads, family);
    try {
        fx = call(core.attr("Fixture"), source, py::arg("preferred_ep") = core.attr("EP_AUTO"),
                  py::arg("intra_op_threads") = threads);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are mapped, so KeyboardInterrupt and SystemExit pass through
        // as they are. The runtime's error serves both as the source of the detail and as the
        // cause.
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("InvalidAvatar", py::str("that is not a usable avatar"), unusable_detail(source, e.value()),
                      e.value());
    }
    rt = call(core.attr("Runtime"), fx);
}

void FixtureEngine::interrupt() {
    try {
        call(rt.attr("reset_stream"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void FixtureEngine::close() {
    rt = py::none();
    fx = py::none();
}

// ---------------------------------------------------------- conversions

py::object chunk_samples(py::handle chunk) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes. The Release guard below gives the buffer
    // back on every exit, the ValueError included.
    if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.len % 2 != 0) {
        raise_message(PyExc_ValueError, py::str("16-bit PCM bytes must hold whole samples; got {} bytes")
                                            .format(static_cast<Py_ssize_t>(view.len)));
    }
    size_t n = static_cast<size_t>(view.len) / 2;
    py::array_t<float> out(static_cast<py::ssize_t>(n));
    const uint8_t* src = static_cast<const uint8_t*>(view.buf);
    float* dst = out.mutable_data();
    for (size_t i = 0; i < n; ++i) {
        // Two bytes are read as one signed little-endian sample. For example, 0x00 0x80 gives
        // 0x8000, which is -32768, so -1.0; 0xFF 0x7F gives 32767, so about 0.99997.
        int16_t v = static_cast<int16_t>(static_cast<uint16_t>(src[2 * i]) |
                                         static_cast<uint16_t>(static_cast<uint16_t>(src[2 * i + 1]) << 8));
        dst[i] = static_cast<float>(v) / 32768.0f;  // exact: a power of two
    }
    return out;
}

py::object channels_reversed(py::handle frame) {
    // frame[..., ::-1] is a view with a negative stride on the last axis. The copy with order "C"
    // makes the result contiguous and independent of the runtime's frame.
    py::object reversed = py::reinterpret_borrow<py::object>(frame)[py::make_tuple(
        py::reinterpret_borrow<py::object>(Py_Ellipsis), py::slice(py::none(), py::none(), py::int_(-1)))];
    return call(reversed.attr("copy"), py::arg("order") = "C");
}

// ---------------------------------------------------------- FixtureFrames

FixtureFrames::FixtureFrames(py::object engine, py::object chunks)
    : engine_obj_(std::move(engine)), engine_(&engine_obj_.cast<FixtureEngine&>()), chunks_(std::move(chunks)) {}

void FixtureFrames::release() {
    it_ = rt_ = py::object();
    chunks_ = py::none();
    engine_obj_ = py::object();
    engine_ = nullptr;
}

// Py_VISIT skips null pointers, so this still holds after release() has emptied the fields.
int FixtureFrames::visit_held(visitproc visit, void* arg) {
    Py_VISIT(engine_obj_.ptr());
    Py_VISIT(chunks_.ptr());
    Py_VISIT(it_.ptr());
    Py_VISIT(rt_.ptr());
    return 0;
}

py::object FixtureFrames::step(bool first) {
    if (first) {
        import_module("numpy");
        rt_ = engine_->rt;
        // The chunk iterator is made once, on the first step. Later steps resume from it and from
        // pushed_.
        it_ = steal_or_raise(into_python(PyObject_GetIter, chunks_.ptr()));
    }
    for (;;) {
        if (pushed_) {
            py::object ticks = call(rt_.attr("ticks_available"));
            // A negative result means the comparison raised, so the pending Python error is
            // thrown.
            int more = PyObject_RichCompareBool(ticks.ptr(), py::int_(0).ptr(), Py_GT);
            if (more < 0) throw py::error_already_set();
            if (more) {
                py::object got = call(rt_.attr("pull_frame"));
                // pull_frame may give a tuple, whose second element is the frame; any other result
                // is taken as the frame itself.
                py::object frame = PyTuple_Check(got.ptr()) ? py::object(got[py::int_(1)]) : got;
                return channels_reversed(frame);
            }
            pushed_ = false;
        }
        py::object c = next_item(it_);
        // The iterator ran out. Generator::next then finishes the generator, and release() drops
        // everything held.
        if (!c) throw py::stop_iteration();
        Py_ssize_t size = PyObject_Length(c.ptr());
        if (size < 0) throw py::error_already_set();
        // An empty chunk, b"" for example, never reaches push_audio, and the loop reads the next
        // chunk.
        if (size == 0) continue;  // nothing pushed, nothing pulled
        call(rt_.attr("push_audio"), chunk_samples(c));
        pushed_ = true;
    }
}

}  // namespace tv::open

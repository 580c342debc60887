// Bindings of rendering: the render statistics and clock, the Avatar and its
// render iterator.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "open/audio.h"
#include "open/avatar.h"
#include "open/bindings.h"
#include "open/clock.h"
#include "open/pymod.h"

namespace py = pybind11;

namespace tv::open {

namespace {

// The docstring of Avatar.render; the default it states (16000) is written into the text, while
// the binding takes its default from kPcmRate, so a change to one does not change the other.
constexpr const char* kRenderDoc =
    "render(audio, out_mp4=None, *, sample_rate=16000)\n"
    "\n"
    "Yield the video frames for `audio`, or, with `out_mp4`, write them to an MP4.\n"
    "\n"
    "`audio` is mono speech: bytes of 16-bit samples (whole samples: an even\n"
    "number of bytes), an int16 array or a float32/float64 array in [-1, 1], the path\n"
    "of an audio file, or an iterable of such pieces, each taken only when the avatar\n"
    "needs it.\n"
    "\n"
    "`sample_rate` is the samples per second of the bytes and arrays (16 kHz by\n"
    "default): at another rate they are resampled to 16 kHz with FFmpeg's resampler,\n"
    "the pieces of a stream as one signal (no click or lost sample where they join).\n"
    "An audio file carries its own rate and ignores it.\n"
    "\n"
    "Without `out_mp4`, returns the frame iterator: frames come out as the avatar\n"
    "makes them (RGB images, NumPy uint8 arrays of height x width x 3). Nothing runs\n"
    "until the first frame is asked for; closing or dropping the iterator early stops\n"
    "the render. An avatar renders one audio at a time.\n"
    "\n"
    "With `out_mp4` (the offline route; a str, bytes or path-like value), writes\n"
    "H.264 video (MPEG-4 Part 2 where ffmpeg has no libx264) plus the speech (when\n"
    "the audio is a file path) to that file and returns the number of frames written.\n"
    "\n"
    "Raises (for the iterator, when frames are asked for):\n"
    "    Failed: the avatar is released; the audio file cannot be read (\"could not\n"
    "        read that audio\", the file and the reason in `detail`; \"could not start\n"
    "        the ffmpeg program at ...\" when the ffmpeg found cannot run); samples\n"
    "        that cannot be resampled (\"could not resample that audio\"); the render\n"
    "        stopped or came out short; no frames came out (empty audio, or for some\n"
    "        avatars audio without speech: \"no frames came out of that render \u2014\n"
    "        ...\"); another render of this marlith-2 avatar is still running;\n"
    "        the MP4 cannot be written.\n"
    "    NotSupported: the avatar's engine cannot run on this machine.\n"
    "    FileNotFoundError: there is no audio file at that path.\n"
    "    TypeError, ValueError: audio of a kind this does not take (a stereo array,\n"
    "        NaN samples, bytes of odd length); for a piece of a stream the render\n"
    "        stops with Failed, and this error is its `detail`. TypeError also for an\n"
    "        `out_mp4` that is not a path. At the call: TypeError for a `sample_rate`\n"
    "        that is not an int (a bool too), ValueError for one that is not positive.";

// The docstring of Avatar.live; the private `_encode` keyword that the binding also accepts is not
// described in it.
constexpr const char* kLiveDoc =
    "live(sample_rate=16000, *, rest_frames=False)\n"
    "\n"
    "Open a live render of this avatar: a talvorin.Live that takes speech as it comes\n"
    "(push, apush), and gives each frame as soon as it is made, with the audio it shows.\n"
    "\n"
    "`sample_rate` is the samples per second of the pushed audio (bytes of 16-bit\n"
    "samples, or int16 / float32 / float64 arrays), resampled as render's is. With\n"
    "`rest_frames`, frames of the avatar at rest keep the video going at the avatar's\n"
    "frame rate while nobody speaks.\n"
    "\n"
    "Raises TypeError or ValueError for a `sample_rate` that is not a positive int, and\n"
    "Failed when the avatar is closed.";

}  // namespace

// Registers the statistics type, the clock and its chunk generator, then Avatar and its frame
// generator; each generator class is registered before the method that returns it.
void bind_render(py::module_& m) {
    // Render statistics and clock.
    m.attr("RenderStats") = make_render_stats_type();
    // The chunk generator that RenderClock.chunks returns, given the generator type setup and
    // protocol like the other generators.
    py::class_<ClockedChunks> clocked(m, "_ClockedChunks", py::custom_type_setup(generator_type_setup<ClockedChunks>));
    generator_protocol(clocked);
    // The shared_ptr holder lets one clock be held by Python and by C++ at once: chunks hands the
    // clock's own shared_ptr to ClockedChunks, and RenderFrames keeps a shared_ptr of its own.
    py::class_<RenderClock, std::shared_ptr<RenderClock>> clock(m, "_RenderClock");
    clock.def(py::init<>())
        .def_readwrite("_t0", &RenderClock::t0)
        .def_readwrite("_t1", &RenderClock::t1)
        .def_readwrite("_n", &RenderClock::n)
        .def(
            "chunks",
            [](std::shared_ptr<RenderClock> self, py::object it) {
                // The clock's shared_ptr is moved into the generator, so the clock stays alive for
                // as long as the Python object or the generator holds it.
                return std::make_unique<ClockedChunks>(std::move(self), std::move(it));
            },
            py::arg("it"))
        .def("frame", &RenderClock::frame)
        .def("stats", &RenderClock::stats);
    // The tuple names the same three attributes that the def_readwrite calls above expose.
    clock.attr("__slots__") = py::make_tuple("_t0", "_t1", "_n");

    // Avatar and its render iterator.
    py::class_<RenderFrames> frames(m, "_RenderFrames", py::custom_type_setup(generator_type_setup<RenderFrames>));
    // Adds the generator methods to _RenderFrames, the type that _render_frames returns.
    generator_protocol(frames);

    // avatar_type_setup is applied through custom_type_setup while the heap type is being built,
    // before any method is added.
    py::class_<Avatar> avatar(m, "Avatar", "An open avatar.  Get one from :func:`talvorin.open`.",
                              py::custom_type_setup(avatar_type_setup));
    // The Python constructor takes only engine and engine_id, so `path` keeps its None default and
    // _path reads None on an Avatar built this way; _path is read-only, while _closed and
    // _render_stats can be assigned.
    avatar.def(py::init<py::object, py::object>(), py::arg("engine"), py::arg("engine_id"))
        .def_readwrite("_engine", &Avatar::engine)
        .def_readwrite("_engine_id", &Avatar::engine_id)
        .def_readwrite("_closed", &Avatar::closed)
        .def_readwrite("_render_stats", &Avatar::render_stats)
        .def_readonly("_path", &Avatar::path)
        .def_property_readonly(
            "render_stats", [](const Avatar& self) { return self.render_stats; },
            "The RenderStats of the last render whose frames ran out, or None.")
        .def("render", &render, py::arg("audio"), py::arg("out_mp4") = py::none(), py::kw_only(),
             py::arg("sample_rate") = kPcmRate, kRenderDoc)
        .def("live", &live, py::arg("sample_rate") = kPcmRate, py::kw_only(), py::arg("rest_frames") = false,
             py::arg("_encode") = py::none(), kLiveDoc)
        .def("__repr__", &describe)
        .def(
            "_render_frames",
            [](py::object self, py::object audio, py::handle sample_rate) {
                // checked_sample_rate runs at the call, so a bad sample_rate raises immediately,
                // even though the render itself does nothing until the first frame is asked for.
                return std::make_unique<RenderFrames>(std::move(self), std::move(audio), checked_sample_rate(sample_rate));
            },
            py::arg("audio"), py::kw_only(), py::arg("sample_rate") = kPcmRate)
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](Avatar& self, const py::args&) {
                // Leaving a `with` block releases the avatar whatever arguments Python passes;
                // returning false lets any exception from the block propagate.
                self.release();
                return false;
            })
        .def("__del__", [](Avatar& self) { self.release_dropped(); })
        .def("_release", &Avatar::release);
    // The tuple lists the five underscore attributes exposed above; the read-only render_stats
    // property is not among them.
    avatar.attr("__slots__") = py::make_tuple("_engine", "_engine_id", "_closed", "_render_stats", "_path");
}

}  // namespace tv::open

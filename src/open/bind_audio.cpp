// Bindings of audio intake: the PCM conversions, the lazy chunk source and
// the frame count a whole clip should give.
#include <pybind11/pybind11.h>

#include "open/audio.h"
#include "open/audio_formats.h"
#include "open/bindings.h"
#include "open/clock.h"
#include "open/pymod.h"

namespace py = pybind11;

namespace tv::open {

namespace {

// The share of a clip's expected frames a render may fall short by (at least
// two frames) before it counts as stopped early.
constexpr double kShortFrac = 0.02;

}  // namespace

void bind_audio(py::module_& m) {
    py::class_<ChunkStream> chunk_stream(m, "_ChunkStream", py::custom_type_setup(generator_type_setup<ChunkStream>));
    generator_protocol(chunk_stream);
    m.def("_pcm", &pcm, py::arg("obj"), "_pcm(obj) -> bytes\n\nOne audio value as one PCM chunk.");
    m.def("_decode", &decode, py::arg("path"),
          "_decode(path) -> bytes\n\nThe audio file at `path` decoded in process.");
    m.def(
        "_whole_clip",
        [](py::handle audio, py::handle sample_rate) { return whole_clip(audio, checked_sample_rate(sample_rate)); },
        py::arg("audio"), py::arg("sample_rate") = kPcmRate,
        "_whole_clip(audio, sample_rate=16000)\n\nThe PCM chunk of a whole clip, or None for a stream.");
    m.def(
        "_chunks",
        [](py::object audio, py::object clip, py::handle sample_rate) {
            return std::make_unique<ChunkStream>(audio, clip, checked_sample_rate(sample_rate));
        },
        py::arg("audio"), py::arg("clip") = py::none(), py::arg("sample_rate") = kPcmRate,
        "_chunks(audio, clip=None, sample_rate=16000)\n\nThe PCM chunks of `audio`, taken lazily.");

    m.attr("_SHORT_FRAC") = kShortFrac;
    // The audio ffmpeg's bounds, read at each run: a test lowers them.
    m.attr("_AUDIO_STALL_S") = kAudioStallS;
    m.attr("_AUDIO_TOTAL_S") = kAudioTotalS;
    m.attr("_AUDIO_MAX_BYTES") = kAudioMaxBytes;
    // The containers an audio file is read as, for every program run on one.
    m.attr("_AUDIO_FORMATS") = kAudioDemuxers;
    m.attr("_LOCAL_PROTOCOLS") = kLocalProtocols;
    m.def("_expected_frames", &expected_frames, py::arg("clip"), py::arg("fps"),
          "_expected_frames(clip, fps)\n\nThe frames a whole clip should produce at `fps`, or None.");
}

}  // namespace tv::open

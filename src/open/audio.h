// Audio intake: every accepted form of audio becomes PCM chunks, bytes of
// 16 kHz mono signed 16-bit little-endian samples. A whole clip is one chunk;
// a stream is one chunk per item, taken and converted only when asked for.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "open/generator.h"

namespace tv::open {

namespace py = pybind11;

// _pcm(obj): one audio value to one PCM chunk.
py::bytes pcm(py::handle obj);

// _decode(path): the file decoded in process by talvorin._ffdecode; a
// non-empty chunk, or Failed "could not read that audio".
py::bytes decode(py::handle path);

// _whole_clip(audio): the whole clip's chunk, or None for a stream.
py::object whole_clip(py::handle audio);

// The ffmpeg command line for the file at `url` (open/paths.h, file_url).
std::vector<std::string> ffmpeg_args(const std::string& url, int sample_rate);

// How long the ffmpeg program that decodes an audio file may go without
// writing a byte (of audio or of its report) before it is ended and the
// audio refused ("could not read that audio", "ffmpeg gave no audio for
// 60 s"): the value _AUDIO_STALL_S has as the module loads, read again at
// each run.
constexpr int kAudioStallS = 60;


// _chunks(audio, clip=None): the lazy chunk source.
class ChunkStream : public Generator {
public:
    ChunkStream(py::object audio, py::object clip);

protected:
    py::object step(bool first) override;
    void release() override;
    int visit_held(visitproc visit, void* arg) override;

private:
    py::object audio_;
    py::object clip_;
    py::object it_;
};

}  // namespace tv::open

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

// _pcm(obj) takes a file (a path, or an os.PathLike whose type has a callable
// `fileno`: a file already opened, read from that descriptor and never by
// its name) by opening it once and having every reader read that descriptor.

// _decode(path): the file decoded in process by talvorin._ffdecode; a
// non-empty chunk, or Failed "could not read that audio".
py::bytes decode(py::handle path);

// The rate of PCM chunks (_SAMPLE_RATE): samples at it are taken as they are.
constexpr int kPcmRate = 16000;

// render's sample_rate: the samples per second of the audio's samples (bytes
// and arrays; a file carries its own rate), a positive int (any value with
// __index__ but a bool). TypeError for what is no int, ValueError for 0, a
// negative rate or one past INT_MAX; either names sample_rate and the value.
int checked_sample_rate(py::handle value);

// _whole_clip(audio, sample_rate=16000): the whole clip's chunk, or None for
// a stream. Samples at another rate than 16 kHz are resampled to it by
// FFmpeg's resampler (talvorin._ffdecode, loaded then): Failed "could not
// resample that audio" when that fails.
py::object whole_clip(py::handle audio, int rate = kPcmRate);

// The ffmpeg command line for the file at `url`.
std::vector<std::string> ffmpeg_args(const std::string& url, int sample_rate);

// The bounds of the ffmpeg program that decodes an audio file, each read from
// the module at each run (a test lowers them). It is ended, and the audio
// refused ("could not read that audio", the cause in `detail`), when it
// writes no byte (of audio or of its report) for kAudioStallS seconds
// (_AUDIO_STALL_S: "ffmpeg gave no audio for 60 s"), when it has not
// finished kAudioTotalS seconds after its start (_AUDIO_TOTAL_S: "ffmpeg had
// not finished after 600 s"), or when it gives more than kAudioMaxBytes
// bytes of samples (_AUDIO_MAX_BYTES, about 9.3 hours at 16 kHz; the
// in-process decoder keeps the same bound). Of its report, the first 64 KiB
// and the last 16 KiB are kept.
constexpr int kAudioStallS = 60;
constexpr int kAudioTotalS = 600;
constexpr long long kAudioMaxBytes = 1LL << 30;

// _chunks(audio, clip=None, sample_rate=16000): the lazy chunk source. At
// another rate than 16 kHz, the samples of a stream's items go through one
// resampler, whose state carries over from item to item (the chunks are
// those of the items joined), and what it still holds comes at the end, or
// before an item that is a file (which carries its own rate).
class ChunkStream : public Generator {
public:
    ChunkStream(py::object audio, py::object clip, int rate = kPcmRate);

protected:
    py::object step(bool first) override;
    void release() override;
    int visit_held(visitproc visit, void* arg) override;

private:
    py::object audio_;
    py::object clip_;
    py::object it_;
    int rate_;
    bool resampling_ = false;
    py::object resampler_;  // talvorin._ffdecode.Resampler, once an item needs it
};

}  // namespace tv::open

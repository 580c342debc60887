// In-process decoding of an audio file with FFmpeg's libraries: the first
// audio stream of the container, resampled while it is decoded to packed
// signed 16-bit mono samples at the asked rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SwrContext;

namespace tv::open::ffdecode {

// `url` is handed to libavformat as it is (the caller passes "file:" plus an
// absolute path); only the file protocol and the single-file container
// demuxers of open/audio_formats.h are allowed. Returns the samples as
// little-endian bytes, possibly empty; raises tv::PyError on any failure,
// ValueError among them when the samples would pass `max_bytes`.
std::string decode_s16_mono(const std::string& url, int sample_rate, size_t max_bytes = SIZE_MAX);

// Packed signed 16-bit mono samples from one rate to another, in pieces: the
// resampler's state carries over from one piece to the next, so the pieces of
// a signal give the samples the whole signal gives, and flush() gives what is
// still held at the end (its filter delay). S samples in give
// ceil(S * out_rate / in_rate) samples out in all: the last ones flush()
// gives are cut, or silence added, to that count. Plain code: no Python.
class MonoResampler {
public:
    MonoResampler(int in_rate, int out_rate);
    ~MonoResampler();
    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    // `n` bytes of samples (whole samples: `n` even) in, what is ready out.
    std::string feed(const char* data, size_t n);
    // The samples still held; the resampler is then spent.
    std::string flush();

private:
    SwrContext* swr_ = nullptr;
    int in_rate_, out_rate_;
    bool flushed_ = false;
    unsigned long long in_samples_ = 0, out_samples_ = 0;
};

}  // namespace tv::open::ffdecode

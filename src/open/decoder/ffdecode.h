// In-process decoding of an audio file with FFmpeg's libraries: the first
// audio stream of the container, resampled while it is decoded to packed
// signed 16-bit mono samples at the asked rate.
#pragma once

#include <string>

namespace tv::open::ffdecode {

// `url` is handed to libavformat as it is (the caller passes "file:" plus an
// absolute path); only the file protocol and the single-file container
// demuxers of open/audio_formats.h are allowed. Returns the samples as
// little-endian bytes, possibly empty; raises tv::PyError on any failure.
std::string decode_s16_mono(const std::string& url, int sample_rate);

}  // namespace tv::open::ffdecode

// talvorin._ffdecode: in-process audio decoding with FFmpeg's libraries.
// Kept apart from talvorin._open so that FFmpeg is loaded only when a file
// has to be decoded and the ffmpeg program is missing.
#include <pybind11/pybind11.h>

extern "C" {
#include <libavutil/log.h>
}

#include "common/py_errors.h"
#include "open/decoder/ffdecode.h"
#include "open/pymod.h"

namespace py = pybind11;

PYBIND11_MODULE(_ffdecode, m) {
    py::options options;
    options.disable_function_signatures();
    tv::register_error_translator();
    av_log_set_level(AV_LOG_ERROR);
    m.def(
        "decode",
        [](const py::bytes& url, int sample_rate) {
            std::string u = url;
            // Released as _open releases it (pymod.h: a daemon thread still
            // decoding when the program ends parks instead of unwinding).
            std::string out = tv::open::without_gil([&] { return tv::open::ffdecode::decode_s16_mono(u, sample_rate); });
            return py::bytes(out);
        },
        py::arg("url"), py::arg("sample_rate"),
        "decode(url, sample_rate) -> bytes\n\n"
        "The first audio stream of the file at `url` (bytes, \"file:\" and an absolute path)\n"
        "as 16-bit little-endian mono samples at `sample_rate`.");
}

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
using tv::open::ffdecode::MonoResampler;

PYBIND11_MODULE(_ffdecode, m) {
    py::options options;
    options.disable_function_signatures();
    tv::register_error_translator();
    av_log_set_level(AV_LOG_ERROR);
    m.def(
        "decode",
        [](const py::bytes& url, int sample_rate, size_t max_bytes) {
            std::string u = url;
            // Released as _open releases it (pymod.h: a daemon thread still
            // decoding when the program ends parks instead of unwinding).
            std::string out = tv::open::without_gil(
                [&] { return tv::open::ffdecode::decode_s16_mono(u, sample_rate, max_bytes); });
            return py::bytes(out);
        },
        py::arg("url"), py::arg("sample_rate"), py::arg("max_bytes") = SIZE_MAX,
        "decode(url, sample_rate[, max_bytes]) -> bytes\n\n"
        "The first audio stream of the file at `url` (bytes, \"file:\" and an absolute path)\n"
        "as 16-bit little-endian mono samples at `sample_rate`; ValueError once the samples\n"
        "pass `max_bytes` (no bound when it is not given).");
    py::class_<MonoResampler>(m, "Resampler",
                              "Resampler(in_rate, out_rate): 16-bit mono samples from one rate to another,\n"
                              "fed in pieces; the state carries over from piece to piece.")
        .def(py::init<int, int>(), py::arg("in_rate"), py::arg("out_rate"))
        .def(
            "feed",
            [](MonoResampler& self, const py::bytes& data) {
                // The bytes object is held by the call and cannot change:
                // its buffer is read with the GIL released.
                const char* p = PyBytes_AS_STRING(data.ptr());
                size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
                std::string out = tv::open::without_gil([&] { return self.feed(p, n); });
                return py::bytes(out);
            },
            py::arg("data"), "feed(data) -> bytes\n\nThe samples of `data` resampled, as far as they are ready.")
        .def(
            "flush", [](MonoResampler& self) { return py::bytes(tv::open::without_gil([&] { return self.flush(); })); },
            "flush() -> bytes\n\nThe samples still held; nothing more may be fed.");
}

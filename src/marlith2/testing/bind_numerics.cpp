// Test bindings of the host's numerics: the sliding PCM buffer, the tempo
// stage, the colour correction and the RGB888 conversion. Arrays cross
// without copies where the numerics read or write the caller's memory.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/numpy_view.h"
#include "marlith2/color.h"
#include "marlith2/constants.h"
#include "marlith2/pcm_buffer.h"
#include "marlith2/rgb.h"
#include "marlith2/testing/bindings.h"
#include "marlith2/wsola.h"

namespace py = pybind11;

namespace {

// Called on every use; Python caches imported modules, so calls after the first are a lookup.
py::module_ numpy() { return py::module_::import("numpy"); }

// A plain integer: int (or a subclass), never bool, float or a NumPy scalar.
bool is_plain_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// A Python int clamped into int64 (the buffer's indices never come close).
int64_t clamp_int64(py::handle v) {
    int overflow = 0;
    // Out of range, this sets overflow to +1 or -1 instead of raising, so 2**70 clamps to
    // LLONG_MAX and -2**70 to LLONG_MIN.
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    // -1 is both a valid result and the error sentinel, so only a pending Python error separates a
    // failure, such as a non-int argument, from a real -1.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// A writeable NumPy view of the buffer's values [from, to), kept alive by a
// share of its storage.
py::array pcm_view(const tv::m2::SlidingPcm& b, int64_t from, int64_t to) {
    // A one-element buffer lives for the whole process, so a buffer that has no storage yet still
    // gives a valid empty view with an owner to hold.
    static std::shared_ptr<float[]> none(new float[1]);
    const auto& s = b.storage();
    if (!s) return tv::numpy_view<float>(none.get(), {0}, none, tv::ViewAccess::Writeable);
    // from and to are offsets into the storage, not absolute sample numbers: live passes
    // start..end, and storage passes 0..capacity.
    return tv::numpy_view<float>(s.get() + from, {to - from}, s, tv::ViewAccess::Writeable);
}

// ---- colour correction ----

using CCPtr = std::shared_ptr<tv::m2::ColorCorrect>;

// A parsed-JSON-like Python value (dict, list, tuple, str, int, float, bool,
// None, NumPy arrays and scalars) as a JSON value.
tv::m2::Json to_json(py::handle v) {
    if (v.is_none()) return nullptr;
    // bool is tested before int because Python's bool is an int subclass; without this order True
    // would become the integer 1.
    if (PyBool_Check(v.ptr())) return v.cast<bool>();
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        // Ints that fit int64 stay signed. For example, 2**63 overflows here, fits uint64 and is
        // stored unsigned, while 2**64 or -2**63-1 fail both and fall through to a double.
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow) return static_cast<int64_t>(x);
        unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
        if (!PyErr_Occurred()) return static_cast<uint64_t>(u);
        // Clears the OverflowError left by the unsigned attempt before converting through float();
        // an int too large even for a double makes float() raise.
        PyErr_Clear();
        return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    }
    if (PyFloat_Check(v.ptr())) return v.cast<double>();
    if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
    if (PyDict_Check(v.ptr())) {
        tv::m2::Json o = tv::m2::Json::object();
        for (auto item : py::reinterpret_borrow<py::dict>(v)) {
            // A dict with a non-str key, such as an int, is rejected with TypeError rather than
            // having its key turned into text.
            if (!PyUnicode_Check(item.first.ptr())) tv::type_error("keys must be str");
            o[item.first.cast<std::string>()] = to_json(item.second);
        }
        return o;
    }
    // Tuples become JSON arrays just as lists do; each element is converted recursively.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        tv::m2::Json a = tv::m2::Json::array();
        for (auto e : v) a.push_back(to_json(e));
        return a;
    }
    // NumPy arrays and scalars go through tolist(), which yields plain Python ints, floats, bools
    // and nested lists; the result is then converted by the cases above.
    if (py::isinstance(v, numpy().attr("ndarray")) || py::isinstance(v, numpy().attr("generic")))
        return to_json(v.attr("tolist")());
    // Anything else, such as a set or bytes, raises TypeError naming the Python type.
    tv::type_error(std::string("unsupported value of type ") + Py_TYPE(v.ptr())->tp_name);
}

const tv::m2::ColorCorrect* cc_arg(py::handle cc) {
    // None means no colour correction; any other object must be a bound ColorCorrect or the cast
    // raises, and the pointer is valid only while that Python object lives.
    if (cc.is_none()) return nullptr;
    return &cc.cast<const tv::m2::ColorCorrect&>();
}

py::object cc_result(const tv::m2::ColorParse& r) {
    // Returns (ColorCorrect or None, message), so a failed or empty parse still reports its
    // message to the test.
    if (!r.cc) return py::make_tuple(py::none(), r.message);
    return py::make_tuple(py::cast(r.cc), r.message);
}

// ---- RGB conversion ----

// One frame as the conversion sees it; anything that cannot be converted
// carries the error its conversion raises. `keep` holds the arrays used.
tv::m2::DecoderFrame frame_of(py::handle obj, std::vector<py::object>& keep) {
    tv::m2::DecoderFrame f;
    // fail stores a PyError of the given kind in f.error and returns f as it stands; px_to_rgb888
    // rethrows at once, while the chunk paths pass the frame on.
    auto fail = [&](tv::PyKind kind, const std::string& text) {
        f.error = std::make_exception_ptr(tv::PyError(kind, text));
        return f;
    };
    py::module_ np = numpy();
    if (!py::isinstance(obj, np.attr("ndarray")))
        return fail(tv::PyKind::TypeError,
                    std::string("decoder frame must be a NumPy array, not ") + Py_TYPE(obj.ptr())->tp_name);
    py::array a = py::reinterpret_borrow<py::array>(obj);
    const char kind = a.dtype().kind();
    // float32 and float64 arrays are used as they are, with whatever strides they have; no copy is
    // made.
    if (a.dtype().is(py::dtype::of<float>())) {
        f.type = tv::m2::FrameType::F32;
    } else if (a.dtype().is(py::dtype::of<double>())) {
        f.type = tv::m2::FrameType::F64;
    } else if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
        // Scaling by 255.0 makes these float64 (float16 is widened too).
        a = np.attr("asarray")(a, py::arg("dtype") = np.attr("float64"));
        f.type = tv::m2::FrameType::F64;
    } else {
        return fail(tv::PyKind::TypeError, "decoder frame of real numbers required");
    }
    // The dimension checks come after the dtype check, so an array that has both a bad dtype and a
    // bad shape reports the dtype.
    if (a.ndim() != 3) return fail(tv::PyKind::ValueError, "axes don't match array");
    if (a.shape(0) != 3) return fail(tv::PyKind::ValueError, "decoder frame of shape (3, H, W) required");
    // Shape and byte strides are copied as NumPy gives them, so non-contiguous views such as
    // transposes reach the converter without a copy.
    for (int d = 0; d < 3; ++d) {
        f.shape[d] = a.shape(d);
        f.strides[d] = a.strides(d);
    }
    f.writeable = a.writeable();
    // The const is cast away whatever the array's flags; f.writeable tells the consumer whether
    // the memory may be written.
    f.data = const_cast<void*>(a.data());
    // When the dtype was converted, the float64 copy exists only in `a`, so it must be held in
    // keep or data would dangle once this function returns.
    keep.push_back(a);
    return f;
}

std::vector<tv::m2::DecoderFrame> frames_of(py::handle px, std::vector<py::object>& keep) {
    const size_t n = py::len(px);
    std::vector<tv::m2::DecoderFrame> frames;
    frames.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        // Items are fetched by integer index, so px may be any sequence with len and [], such as a
        // list, a tuple or a 4-D array whose items are 3-D views.
        py::object item = px[py::int_(k)];
        // Each fetched item is held as well, because indexing an array creates a new view object
        // that would otherwise be freed while its pointer is still in use.
        keep.push_back(item);
        frames.push_back(frame_of(item, keep));
    }
    return frames;
}

// A writeable C-contiguous uint8 array of (n, FH, FW, 3) that we may fill.
uint8_t* rgb_chunk_arg(py::array u8, size_t& n) {
    // Checks run in the order dtype, then layout, then shape. On success n receives the frame
    // count from axis 0, and the returned pointer addresses the whole array.
    if (!u8.dtype().is(py::dtype::of<uint8_t>())) tv::type_error("uint8 array required");
    if (!(u8.flags() & py::array::c_style) || !u8.writeable())
        tv::value_error("writeable C-contiguous array required");
    if (u8.ndim() != 4 || u8.shape(1) != tv::m2::kFrameHeight || u8.shape(2) != tv::m2::kFrameWidth || u8.shape(3) != 3)
        tv::value_error("array of shape (n, 720, 416, 3) required");
    n = static_cast<size_t>(u8.shape(0));
    return static_cast<uint8_t*>(u8.mutable_data());
}

}  // namespace

void tv::m2::testing::bind_numerics(pybind11::module_& m) {
    // ---- sliding PCM buffer ----
    // Python sees the buffer under its own name, _SlidingPCM.
    py::class_<tv::m2::SlidingPcm>(m, "_SlidingPCM")
        .def(py::init([](py::object minimum_capacity) {
                 // Only a true int above zero passes: bool, float and NumPy integers are rejected,
                 // and a value beyond int64 is clamped to LLONG_MAX and passed on.
                 if (!is_plain_int(minimum_capacity) || clamp_int64(minimum_capacity) <= 0)
                     tv::value_error("positive capacity required");
                 // The unique_ptr is handed to pybind11, which takes ownership under the class's
                 // default holder.
                 return std::make_unique<tv::m2::SlidingPcm>(clamp_int64(minimum_capacity));
             }),
             py::arg("minimum_capacity") = tv::m2::SlidingPcm::kDefaultMinimumCapacity)
        .def_property_readonly("live", [](const tv::m2::SlidingPcm& b) { return pcm_view(b, b.start(), b.end()); })
        .def_property_readonly("storage", [](const tv::m2::SlidingPcm& b) { return pcm_view(b, 0, b.capacity()); })
        .def("append",
             [](tv::m2::SlidingPcm& b, py::object pcm) {
                 py::module_ np = numpy();
                 // asarray copies only when the dtype is not already float32. The stride is passed
                 // in bytes, so a strided float32 view such as x[::2] is read in place.
                 py::array a = np.attr("asarray")(pcm, py::arg("dtype") = np.attr("float32"));
                 // An empty input returns before the dimension check, so even an empty 2-D array
                 // is accepted as a no-op.
                 if (a.size() == 0) return;
                 if (a.ndim() != 1) tv::value_error("one-dimensional PCM required");
                 b.append(a.data(), static_cast<size_t>(a.shape(0)), a.strides(0));
             })
        .def("discard_before",
             [](tv::m2::SlidingPcm& b, py::object absolute_sample) {
                 // Rejects bools, floats and negative offsets; an offset beyond int64 is clamped
                 // to LLONG_MAX before it reaches discard_before.
                 if (!is_plain_int(absolute_sample) || clamp_int64(absolute_sample) < 0)
                     tv::value_error("nonnegative absolute sample offset required");
                 b.discard_before(clamp_int64(absolute_sample));
             })
        .def("counters",
             [](const tv::m2::SlidingPcm& b) {
                 const tv::m2::PcmCounters c = b.counters();
                 // The counters are copied into a plain dict so tests can compare whole snapshots
                 // with ==.
                 py::dict d;
                 d["live_samples"] = c.live_samples;
                 d["backing_bytes"] = c.backing_bytes;
                 d["peak_backing_bytes"] = c.peak_backing_bytes;
                 d["input_samples_copied"] = c.input_samples_copied;
                 d["retained_samples_moved"] = c.retained_samples_moved;
                 d["aliased_samples_snapshotted"] = c.aliased_samples_snapshotted;
                 d["allocations"] = c.allocations;
                 d["absolute_base"] = c.absolute_base;
                 d["absolute_fed"] = c.absolute_fed;
                 return d;
             })
        .def_property_readonly("minimum_capacity", &tv::m2::SlidingPcm::minimum_capacity)
        .def_property_readonly("start", &tv::m2::SlidingPcm::start)
        .def_property_readonly("end", &tv::m2::SlidingPcm::end)
        .def_property_readonly("base", &tv::m2::SlidingPcm::base)
        .def_property_readonly("fed", &tv::m2::SlidingPcm::fed)
        .def_property_readonly("appended_samples", &tv::m2::SlidingPcm::appended_samples)
        .def_property_readonly("moved_samples", &tv::m2::SlidingPcm::moved_samples)
        .def_property_readonly("allocations", &tv::m2::SlidingPcm::allocations)
        .def_property_readonly("aliased_samples_snapshotted", &tv::m2::SlidingPcm::aliased_samples_snapshotted)
        .def_property_readonly("peak_capacity", &tv::m2::SlidingPcm::peak_capacity);

    // ---- tempo stage ----
    m.def(
        "tempo_wsola",
        [](py::object x, double factor) {
            py::module_ np = numpy();
            // A float32 NumPy array keeps its dtype and is only made contiguous; anything else,
            // including a Python list of floats, becomes contiguous float64, and the tempo_wsola
            // overload is chosen from the resulting dtype.
            py::array a = py::isinstance<py::array>(x) && py::array(x).dtype().is(py::dtype::of<float>())
                              ? py::array(np.attr("ascontiguousarray")(x))
                              : py::array(np.attr("ascontiguousarray")(x, py::arg("dtype") = np.attr("float64")));
            if (a.ndim() != 1) tv::value_error("one-dimensional samples required");
            const size_t n = static_cast<size_t>(a.shape(0));
            // The output length is computed while the GIL is still held so the NumPy output can be
            // allocated before the numerics run.
            const int64_t n_out = tv::m2::wsola_out_len(static_cast<int64_t>(n), factor);
            py::array_t<float> out(n_out);
            float* dst = out.mutable_data();
            const bool f32 = a.dtype().is(py::dtype::of<float>());
            const void* src = a.data();
            {
                // The GIL is released only around the numerics, which touch raw pointers alone;
                // src stays valid because `a` is held until the function returns.
                py::gil_scoped_release nogil;
                if (f32)
                    tv::m2::tempo_wsola(static_cast<const float*>(src), n, factor, dst);
                else
                    tv::m2::tempo_wsola(static_cast<const double*>(src), n, factor, dst);
            }
            return out;
        },
        py::arg("x"), py::arg("factor") = 1.25);
    // Builds a binding that maps a scalar double->float function over any array-like and keeps its
    // shape: a 2x3 list gives a 2x3 float32 array. Both arrays are contiguous, so flat index i
    // lines up in input and output.
    auto elementwise = [](float (*fn)(double)) {
        return [fn](py::object d) {
            py::module_ np = numpy();
            py::array_t<double> a = np.attr("ascontiguousarray")(d, py::arg("dtype") = np.attr("float64"));
            std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
            py::array_t<float> out(shape);
            const double* s = a.data();
            float* o = out.mutable_data();
            for (py::ssize_t i = 0; i < a.size(); ++i) o[i] = fn(s[i]);
            return out;
        };
    };
    m.def("_wsola_to_buf", elementwise(&tv::m2::_wsola_to_buf), py::arg("d"));
    m.def("_wsola_from_buf", elementwise(&tv::m2::_wsola_from_buf), py::arg("v"));

    // ---- colour correction ----
    py::class_<tv::m2::ColorCorrect, CCPtr>(m, "ColorCorrect", py::is_final())
        .def(py::init([](std::string kind, py::object lut, py::object gain, py::object bias, std::string source) {
                 py::module_ np = numpy();
                 auto cc = std::make_shared<tv::m2::ColorCorrect>();
                 cc->kind = std::move(kind);
                 cc->source = std::move(source);
                 if (!lut.is_none()) {
                     // The table is converted to contiguous uint8 and must be exactly 3x256, so
                     // the 768 copied bytes are row-major, one channel of 256 entries after
                     // another.
                     py::array_t<uint8_t> t = np.attr("ascontiguousarray")(lut, py::arg("dtype") = np.attr("uint8"));
                     if (t.ndim() != 2 || t.shape(0) != 3 || t.shape(1) != 256)
                         tv::value_error("'lut' of shape (3, 256) required");
                     cc->lut.emplace();
                     std::memcpy(cc->lut->data(), t.data(), 768);
                 }
                 // gain and bias must each hold exactly three values, converted to float32;
                 // passing None leaves that optional empty.
                 auto triple = [&](py::object v, const char* name) {
                     py::array_t<float> t = np.attr("ascontiguousarray")(v, py::arg("dtype") = np.attr("float32"));
                     if (t.ndim() != 1 || t.shape(0) != 3)
                         tv::value_error(std::string("'") + name + "' of shape (3,) required");
                     return tv::m2::ColorCorrect::Triple{t.data()[0], t.data()[1], t.data()[2]};
                 };
                 if (!gain.is_none()) cc->gain = triple(gain, "gain");
                 if (!bias.is_none()) cc->bias = triple(bias, "bias");
                 return cc;
             }),
             py::arg("kind"), py::kw_only(), py::arg("lut") = py::none(), py::arg("gain") = py::none(),
             py::arg("bias") = py::none(), py::arg("source") = "")
        .def_property_readonly("kind", [](const tv::m2::ColorCorrect& c) { return c.kind; })
        .def_property_readonly("source", [](const tv::m2::ColorCorrect& c) { return c.source; })
        .def_property_readonly("lut",
                               [](py::object self) -> py::object {
                                   // The view borrows the object's own table and names self as its
                                   // owner, so the array keeps the ColorCorrect alive; it is
                                   // read-only, so tests cannot change the correction through it.
                                   const auto& c = self.cast<const tv::m2::ColorCorrect&>();
                                   if (!c.lut) return py::none();
                                   return tv::numpy_view(c.lut->data(), {3, 256}, self, tv::ViewAccess::ReadOnly);
                               })
        .def_property_readonly("gain",
                               [](py::object self) -> py::object {
                                   const auto& c = self.cast<const tv::m2::ColorCorrect&>();
                                   // Same pattern as lut: a read-only three-element view owned by
                                   // self, or None when gain is absent.
                                   if (!c.gain) return py::none();
                                   return tv::numpy_view(c.gain->data(), {3}, self, tv::ViewAccess::ReadOnly);
                               })
        .def_property_readonly("bias",
                               [](py::object self) -> py::object {
                                   const auto& c = self.cast<const tv::m2::ColorCorrect&>();
                                   if (!c.bias) return py::none();
                                   return tv::numpy_view(c.bias->data(), {3}, self, tv::ViewAccess::ReadOnly);
                               })
        .def("apply",
             [](const tv::m2::ColorCorrect& c, py::array rgb) {
                 // Only uint8 is accepted, with no conversion. The last axis must have length 3,
                 // so both (H, W, 3) and (N, 3) work.
                 if (!rgb.dtype().is(py::dtype::of<uint8_t>())) tv::type_error("uint8 array required");
                 if (rgb.ndim() < 1 || rgb.shape(rgb.ndim() - 1) != 3)
                     tv::value_error("array whose last axis holds the three channels required");
                 // A contiguous copy is made only when needed, so apply sees packed RGB triples.
                 // pixels is size/3; for example 720*416*3 bytes give 299520 pixels.
                 py::array_t<uint8_t> in = numpy().attr("ascontiguousarray")(rgb);
                 std::vector<py::ssize_t> shape(in.shape(), in.shape() + in.ndim());
                 // The result is always a new array, and the input is only read.
                 py::array_t<uint8_t> out(shape);
                 const uint8_t* s = in.data();
                 uint8_t* o = out.mutable_data();
                 const size_t pixels = static_cast<size_t>(in.size() / 3);
                 {
                     py::gil_scoped_release nogil;
                     c.apply(s, o, pixels);
                 }
                 return out;
             })
        .def("describe", &tv::m2::ColorCorrect::describe);

    m.def(
        "parse_color_correct",
        [](py::object raw, std::string source) {
            // The type of raw picks the parser: None, bytes or bytearray, str and dict each go to
            // a different entry point, and every other type raises TypeError.
            if (raw.is_none()) return cc_result(tv::m2::parse_color_correct(std::nullopt, source));
            if (PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr())) {
                // bytearray is copied through its buffer pointer and length, so both byte types
                // end up as the same std::string.
                std::string bytes = PyBytes_Check(raw.ptr()) ? std::string(raw.cast<py::bytes>())
                                                             : std::string(PyByteArray_AsString(raw.ptr()),
                                                                           PyByteArray_Size(raw.ptr()));
                return cc_result(tv::m2::parse_color_correct(bytes, source));
            }
            if (PyUnicode_Check(raw.ptr()))
                return cc_result(tv::m2::parse_color_correct_text(raw.cast<std::string>(), source));
            // A dict goes through the strict to_json above, so non-str keys and unsupported values
            // raise TypeError before parsing.
            if (PyDict_Check(raw.ptr())) return cc_result(tv::m2::parse_color_correct_json(to_json(raw), source));
            tv::type_error(std::string("the JSON object must be str, bytes or bytearray, not ") +
                           Py_TYPE(raw.ptr())->tp_name);
        },
        py::arg("raw"), py::arg("source") = "");
    m.def("color_descriptor", [](py::object cc) -> py::object {
        // None, or a correction for which color_descriptor returns nothing, gives None; otherwise
        // kind and sha256 are returned as a dict.
        auto d = tv::m2::color_descriptor(cc_arg(cc));
        if (!d) return py::none();
        py::dict out;
        out["kind"] = d->kind;
        out["sha256"] = d->sha256;
        return out;
    });
    m.def("color_descriptor_json", [](py::object cc) -> py::object {
        // Same descriptor, returned as the JSON text that to_json().dump() produces.
        auto d = tv::m2::color_descriptor(cc_arg(cc));
        if (!d) return py::none();
        return py::str(d->to_json().dump());
    });
    m.def("_color_enabled", &tv::m2::_color_enabled);

    // ---- RGB888 conversion ----
    m.def(
        "px_to_rgb888",
        [](py::object px_chw, py::object cc) {
            std::vector<py::object> keep;
            tv::m2::DecoderFrame f = frame_of(px_chw, keep);
            // A single frame raises its stored error at once, before any output is allocated.
            if (f.error) std::rethrow_exception(f.error);
            const tv::m2::ColorCorrect* c = cc_arg(cc);
            // Output size comes from the frame's height and width; a (3, 720, 416) frame gives
            // 720*416*3 = 898560 bytes.
            const size_t size = static_cast<size_t>(f.shape[1] * f.shape[2] * 3);
            // An uninitialised bytes object is allocated and filled in place. reinterpret_steal
            // takes over the new reference, so it is released if a later step throws.
            PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size));
            if (!b) throw py::error_already_set();
            py::bytes out = py::reinterpret_steal<py::bytes>(b);
            uint8_t* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b));
            {
                // The GIL is released for the conversion; keep holds any converted float64 copy
                // until the function returns.
                py::gil_scoped_release nogil;
                tv::m2::px_to_rgb888(f, c, dst);
            }
            return out;
        },
        py::arg("px_chw"), py::arg("cc") = py::none());
    m.def("rgb_threads", &tv::m2::rgb_threads);
    m.def("rgb_default_threads", &tv::m2::rgb_default_threads, py::arg("cpus"));
    m.def(
        "px_to_rgb888_chunk",
        [](py::object px, py::object cc, py::object threads) {
            const size_t n = py::len(px);
            // The output is sized from len(px) and the fixed frame size, not from the shapes of
            // the frames themselves.
            py::array_t<uint8_t> u8({static_cast<py::ssize_t>(n), py::ssize_t{tv::m2::kFrameHeight}, py::ssize_t{tv::m2::kFrameWidth},
                                     py::ssize_t{3}});
            // threads goes through int(), so a value such as 2.0 is accepted, and values beyond
            // int64 are clamped.
            const int64_t nt = clamp_int64(py::int_(threads));
            const tv::m2::ColorCorrect* c = cc_arg(cc);
            std::vector<py::object> keep;
            // Bad frames are not raised here; their errors stay in frames for px_to_rgb888_chunk
            // to handle.
            std::vector<tv::m2::DecoderFrame> frames = frames_of(px, keep);
            uint8_t* dst = u8.mutable_data();
            {
                py::gil_scoped_release nogil;
                tv::m2::px_to_rgb888_chunk(frames, c, nt, dst);
            }
            return u8;
        },
        py::arg("px"), py::arg("cc") = py::none(), py::arg("threads") = 1);
    m.def(
        "_rgb_convert_range",
        [](py::object px, py::array u8, py::object lo_, py::object hi_, py::object cc) {
            size_t rows = 0;
            uint8_t* dst = rgb_chunk_arg(u8, rows);
            const int64_t lo = clamp_int64(py::int_(lo_)), hi = clamp_int64(py::int_(hi_));
            const int64_t n = static_cast<int64_t>(py::len(px));
            // lo must be nonnegative and, when hi > lo, hi must not exceed len(px) or the array's
            // rows. If hi <= lo the range is empty and passes whatever hi is.
            if (lo < 0 || (hi > lo && (hi > n || hi > static_cast<int64_t>(rows))))
                tv::index_error("frame range " + std::to_string(lo) + " to " + std::to_string(hi) +
                                " outside the chunk");
            const tv::m2::ColorCorrect* c = cc_arg(cc);
            std::vector<py::object> keep;
            std::vector<tv::m2::DecoderFrame> frames = frames_of(px, keep);
            {
                py::gil_scoped_release nogil;
                // max(lo, hi) turns a reversed range into the empty range [lo, lo); for example
                // lo=2, hi=1 converts nothing.
                tv::m2::_rgb_convert_range(frames, dst, static_cast<size_t>(lo), static_cast<size_t>(std::max(lo, hi)),
                                       c);
            }
        },
        py::arg("px"), py::arg("u8"), py::arg("lo"), py::arg("hi"), py::arg("cc"));
    // Returns only max_workers of the pool obtained for n, so tests can see the worker count that
    // results from a requested size.
    m.def("_rgb_pool", [](int n) { return tv::m2::_rgb_pool(n).max_workers(); }, py::arg("n"));
    m.def("_rgb_pool_size", []() -> py::object {
        tv::m2::RgbPool* p = tv::m2::rgb_pool_if_created();
        // A null pool pointer is reported as None; otherwise the pool's max_workers is returned.
        if (!p) return py::none();
        return py::int_(p->max_workers());
    });
    m.def("_rgb_has_scratch", &tv::m2::rgb_thread_has_scratch);
    m.def("_rgb_kernel_level", &tv::m2::rgb_kernel_level, py::arg("level") = -1);
    m.def("rgb_sample_byte", &tv::m2::rgb_sample_byte);
}

#include "open/audio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "common/errors.h"
#include "open/audio_formats.h"
#include "open/child.h"
#include "open/pymod.h"
#include "open/user_errors.h"

namespace tv::open {

namespace {

constexpr const char* kUnreadable = "could not read that audio";
constexpr const char* kArrayType = "audio arrays must be int16, or float32/float64 in [-1, 1]; got ";
constexpr const char* kNotMono = "audio arrays must be mono (one channel); got shape ";
constexpr const char* kNaN = "audio holds NaN samples";
constexpr const char* kValueType =
    "audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, or an "
    "iterable of those; got ";

// An array of an accepted dtype whose samples cannot be taken as they are (not
// mono, or NaN among them). Thrown as a C++ exception so that _whole_clip's
// guard, which takes a refused dtype as "not a clip", lets it through: such an
// array is refused as a whole clip and as one item of a stream alike.
struct ArrayRefused {
    PyObject* type;
    py::object message;
    [[noreturn]] void raise() const { raise_message(type, message); }
};

bool is_samples(PyObject* o) { return PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o); }

bool is_path(PyObject* o) {
    if (PyUnicode_Check(o)) return true;
    py::object pathlike = py::module_::import("os").attr("PathLike");
    int r = PyObject_IsInstance(o, pathlike.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The file-system bytes of a str or bytes path; false when a str cannot be
// encoded (no file can have such a name).
bool fs_bytes(py::handle path, std::string& out) {
    if (PyBytes_Check(path.ptr())) {
        out = py::reinterpret_borrow<py::bytes>(path);
        return true;
    }
    PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
    if (!b) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = py::reinterpret_steal<py::bytes>(b);
    return true;
}

// os.path.isfile: an existing regular file, symbolic links followed.
bool is_regular_file(const std::string& fs) {
    if (fs.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(fs.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first `limit` characters of bytes decoded as UTF-8, bad sequences replaced.
py::object decoded_head(const std::string& data, Py_ssize_t limit) {
    py::object text = steal_or_throw(
        PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "replace"));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    return steal_or_throw(PyUnicode_Substring(text.ptr(), 0, n < limit ? n : limit));
}

int sample_rate() { return global("_SAMPLE_RATE").cast<int>(); }

// Lets Ctrl-C stop a wait for the child: runs the interpreter's signal
// handlers, whose exception ends the wait.
void check_signals() {
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::bytes pcm_file(py::handle obj) {
    py::object path = steal_or_throw(PyOS_FSPath(obj.ptr()));
    py::object shown = PyBytes_Check(path.ptr()) ? py::module_::import("os").attr("fsdecode")(path) : path;
    std::string fs;
    if (!fs_bytes(path, fs) || !is_regular_file(fs)) {
        raise_message(PyExc_FileNotFoundError, steal_or_throw(PyUnicode_Concat(py::str("no audio at ").ptr(), shown.ptr())));
    }
    std::vector<std::string> args = ffmpeg_args(python_errors([&] { return file_url(fs); }), sample_rate());
    ChildOutput run;
    bool no_ffmpeg = false;  // no ffmpeg program on this machine
    try {
        run = python_errors([&] {
            py::gil_scoped_release unlocked;
            return run_captured(args, check_signals);
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        no_ffmpeg = true;
    }
    if (no_ffmpeg) return decode(path);
    if (!run.exited_ok()) raise_refused("Failed", py::str(kUnreadable), decoded_head(run.err, 300));
    return py::bytes(run.out.data(), run.out.size());
}

class BufferView {
public:
    explicit BufferView(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS) < 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const void* data() const { return view_.buf; }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_;
};

template <class F>
bool convert(const F* in, size_t n, int16_t* out);

py::bytes pcm_floats(py::module_& np, py::handle array, bool single) {
    py::object flat = np.attr("ascontiguousarray")(array);
    BufferView view(flat);
    size_t n = view.size() / (single ? sizeof(float) : sizeof(double));
    py::object out = steal_or_throw(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * 2)));
    auto* dst = reinterpret_cast<int16_t*>(PyBytes_AS_STRING(out.ptr()));
    bool has_nan;
    {
        py::gil_scoped_release unlocked;
        has_nan = single ? convert(static_cast<const float*>(view.data()), n, dst)
                         : convert(static_cast<const double*>(view.data()), n, dst);
    }
    if (has_nan) throw ArrayRefused{PyExc_ValueError, py::str(kNaN)};
    return py::reinterpret_steal<py::bytes>(out.release());
}

// One channel: a vector, or a matrix with one row or one column.
void check_mono(py::handle array) {
    py::tuple shape = array.attr("shape");
    size_t ndim = shape.size();
    if (ndim == 1) return;
    if (ndim == 2 && (shape[0].cast<Py_ssize_t>() == 1 || shape[1].cast<Py_ssize_t>() == 1)) return;
    throw ArrayRefused{PyExc_TypeError, py::str(kNotMono) + py::repr(shape)};
}

py::bytes pcm_array(py::module_& np, py::handle array) {
    py::object dtype = array.attr("dtype");
    py::object make = np.attr("dtype");
    bool int16 = dtype.equal(make("int16"));
    bool single = !int16 && dtype.equal(make("float32"));
    bool dbl = !int16 && !single && dtype.equal(make("float64"));
    if (!int16 && !single && !dbl) raise_message(PyExc_TypeError, py::str(kArrayType) + py::str(dtype));
    check_mono(array);
    if (int16) return array.attr("tobytes")();
    return pcm_floats(np, array, single);
}

// NumPy, or nothing when loading it fails with an ordinary exception.
bool load_numpy(py::module_& np) {
    try {
        np = py::module_::import("numpy");
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Returns whether any sample was NaN (each such sample gives 0).
template <class F>
bool convert(const F* in, size_t n, int16_t* out) {
    bool has_nan = false;
    for (size_t i = 0; i < n; ++i) {
        F x = in[i];
        if (x != x) {
            out[i] = 0;
            has_nan = true;
            continue;
        }
        F v = x < F(-1) ? F(-1) : (x > F(1) ? F(1) : x);
        F scaled = v * F(32767);
        out[i] = static_cast<int16_t>(scaled);
    }
    return has_nan;
}

}  // namespace

void floats_to_pcm(const float* in, size_t n, int16_t* out) { convert(in, n, out); }
void floats_to_pcm(const double* in, size_t n, int16_t* out) { convert(in, n, out); }

std::vector<std::string> ffmpeg_args(const std::string& url, int rate) {
    // The whitelists come before -i so that they govern the input: it can only
    // be a local file, read by a single-file container demuxer (no playlist or
    // image sequence that would read other files).
    return {"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file",
            "-format_whitelist", kAudioDemuxers, "-i", url,
            "-ar", std::to_string(rate), "-ac", "1", "-f", "s16le", "-"};
}

std::string file_url(const std::string& fs_path) {
    if (!fs_path.empty() && fs_path[0] == '/') return "file:" + fs_path;
    std::string cwd(PATH_MAX, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) os_error(errno);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return "file:" + cwd + fs_path;
}

namespace {

// _pcm's conversion; an array refused for its samples throws ArrayRefused.
py::bytes pcm_value(py::handle obj) {
    PyObject* o = obj.ptr();
    if (is_samples(o)) return py::reinterpret_steal<py::bytes>(steal_or_throw(PyBytes_FromObject(o)).release());
    if (is_path(o)) return pcm_file(obj);
    py::module_ np;
    if (load_numpy(np)) {
        int r = PyObject_IsInstance(o, np.attr("ndarray").ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) return pcm_array(np, obj);
    }
    raise_message(PyExc_TypeError, py::str(kValueType) + py::str(py::type::handle_of(obj).attr("__name__")));
}

}  // namespace

py::bytes pcm(py::handle obj) {
    try {
        return pcm_value(obj);
    } catch (const ArrayRefused& refused) {
        refused.raise();
    }
}

py::bytes decode(py::handle path) {
    py::object mod;
    try {
        mod = py::module_::import("talvorin._ffdecode");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kUnreadable), e.value(), e.value());
    }
    try {
        py::object fspath = steal_or_throw(PyOS_FSPath(path.ptr()));
        std::string fs = PyBytes_Check(fspath.ptr())
                             ? std::string(py::reinterpret_borrow<py::bytes>(fspath))
                             : std::string(py::reinterpret_steal<py::bytes>(
                                   steal_or_throw(PyUnicode_EncodeFSDefault(fspath.ptr())).release()));
        py::object url = py::bytes(python_errors([&] { return file_url(fs); }));
        py::object out = mod.attr("decode")(url, sample_rate());
        if (py::len(out) == 0) raise_message(PyExc_ValueError, py::str("no audio in that file"));
        return py::reinterpret_steal<py::bytes>(out.release());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kUnreadable), e.value(), e.value());
    }
}

py::object whole_clip(py::handle audio) {
    PyObject* o = audio.ptr();
    if (is_samples(o) || is_path(o)) return pcm(audio);
    try {
        // An array of a dtype that is refused is no clip (it may still be a
        // stream of its elements); ArrayRefused is no Python error and
        // passes this guard: a stereo array or NaN samples fail the clip.
        py::module_ np = py::module_::import("numpy");
        int r = PyObject_IsInstance(o, np.attr("ndarray").ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) return pcm_value(audio);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const ArrayRefused& refused) {
        refused.raise();
    }
    PyObject* it = PyObject_GetIter(o);
    if (it) {
        Py_DECREF(it);
        return py::none();
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return pcm(audio);
}

ChunkStream::ChunkStream(py::object audio, py::object clip) : audio_(std::move(audio)), clip_(std::move(clip)) {}

void ChunkStream::finish() {
    state_ = State::Finished;
    it_ = py::object();
    audio_ = py::none();
    clip_ = py::none();
}

void ChunkStream::close() {
    refuse_if_running(running_);
    finish();
}

py::object ChunkStream::next() {
    if (state_ == State::Finished) throw py::stop_iteration();
    RunningGuard guard(running_);
    try {
        if (state_ == State::NotStarted) {
            if (clip_.is_none()) clip_ = whole_clip(audio_);
            if (!clip_.is_none()) {
                py::object clip = clip_;
                finish();
                return clip;
            }
            it_ = steal_or_throw(PyObject_GetIter(audio_.ptr()));
            state_ = State::Stream;
        }
        PyObject* item = PyIter_Next(it_.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            finish();
            throw py::stop_iteration();
        }
        py::object held = py::reinterpret_steal<py::object>(item);
        return pcm(held);
    } catch (...) {
        finish();
        throw;
    }
}

}  // namespace tv::open

#include "open/audio.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>

#include "common/errors.h"
#include "open/audio_formats.h"
#include "open/child.h"
#include "open/paths.h"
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
// array is refused as a whole clip and as one item of a stream alike. It is
// the one failure of _open's Python-facing code that does not travel as a
// py::error_already_set (pymod.h), and it stays in this file: pcm() and
// whole_clip() catch it and raise the Python exception it names.
struct ArrayRefused {
    PyObject* type;
    py::object message;
    [[noreturn]] void raise() const { raise_message(type, message); }
};

bool is_samples(PyObject* o) { return PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o); }

bool is_path(PyObject* o) {
    if (PyUnicode_Check(o)) return true;
    py::object pathlike = import_module("os").attr("PathLike");
    int r = PyObject_IsInstance(o, pathlike.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// os.path.isfile: an existing regular file, symbolic links followed.
bool is_regular_file(const std::string& fs) {
    struct stat st;
    return ::stat(fs.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the file at `fs` is when it is there and no regular file (symbolic
// links followed), in the words the avatar's refusal uses; nullptr when it is a
// regular file or nothing is there.
const char* not_a_file(const std::string& fs) {
    struct stat st;
    if (::stat(fs.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    return "not a regular file";
}

// The first `limit` characters of bytes decoded as UTF-8, bad sequences replaced.
py::object decoded_head(const std::string& data, Py_ssize_t limit) {
    py::object text = steal_or_raise(
        PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "replace"));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    return steal_or_raise(PyUnicode_Substring(text.ptr(), 0, n < limit ? n : limit));
}

// One line of ffmpeg's report without its surrounding blanks and a leading
// "[component @ 0x...] " tag.
std::string report_line(std::string line) {
    size_t b = line.find_first_not_of(" \t\r");
    size_t e = line.find_last_not_of(" \t\r");
    line = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
    if (!line.empty() && line[0] == '[') {
        size_t close = line.find("] ");
        if (close != std::string::npos && line.find(" @ ") < close) line = line.substr(close + 2);
    }
    return line;
}

// Why ffmpeg could not read the file at `url`, from its report: the line about
// the input itself when there is one ("<url>: Invalid data found when
// processing input"), else the first decoding error, else its last line; an
// output without streams means the file has no audio stream.
std::string ffmpeg_reason(const std::string& url, const std::string& err, int wait_status) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = report_line(err.substr(start, end - start));
        if (!line.empty() && line.rfind("Last message repeated", 0) != 0) lines.push_back(std::move(line));
        start = end + 1;
    }
    for (const auto& line : lines) {
        if (line.find("does not contain any stream") != std::string::npos) return "no audio stream in that file";
    }
    std::string prefix = url + ": ";
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size()) return line.substr(prefix.size());
    }
    for (const auto& line : lines) {
        if (line.rfind("Error while decoding", 0) == 0) return line;
    }
    if (!lines.empty()) return lines.back();
    if (WIFSIGNALED(wait_status)) return "ffmpeg was killed by signal " + std::to_string(WTERMSIG(wait_status));
    return "ffmpeg exited with status " + std::to_string(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);
}

// The detail of ffmpeg's refusal: "<path>: <reason>", then the first 300
// characters of its report.
py::object ffmpeg_detail(py::handle shown, const std::string& url, const ChildOutput& run) {
    py::object reason = decoded_head(ffmpeg_reason(url, run.err, run.wait_status), 1000);
    py::str first = py::str("{}: {}").format(shown, reason);
    if (run.err.empty()) return first;
    return py::str("{}\n{}").format(first, decoded_head(run.err, 300));
}

int sample_rate() { return global("_SAMPLE_RATE").cast<int>(); }

// The bound, in seconds, of ffmpeg's silence: _AUDIO_STALL_S (kAudioStallS as
// the module loads), read at each run so that a test can shorten it. Any real
// number: one of 0 or less gives up at once, infinity waits without bound;
// TypeError for what is not a number, ValueError for NaN.
double audio_stall_s() { return seconds_setting("_AUDIO_STALL_S", global("_AUDIO_STALL_S")); }

// "60 s", "0.5 s": seconds as the writer's details give them (to a tenth).
std::string seconds_text(double seconds) {
    char* text = PyOS_double_to_string(std::round(seconds * 10.0) / 10.0, 'g', 6, 0, nullptr);
    if (!text) throw py::error_already_set();
    std::string shown = std::string(text) + " s";
    PyMem_Free(text);
    return shown;
}

// The detail of an ffmpeg that gave nothing for the bound: "<path>: ffmpeg
// gave no audio for 60 s", then the first 300 characters of its report.
py::object stall_detail(py::handle shown, const ChildOutput& run, double stall_s) {
    py::str first = py::str("{}: ffmpeg gave no audio for {}").format(shown, py::str(seconds_text(stall_s)));
    if (run.err.empty()) return first;
    return py::str("{}\n{}").format(first, decoded_head(run.err, 300));
}

// Runs ffmpeg with `args` to its end, the GIL released while it runs. A
// signal that cuts a wait short runs the interpreter's handlers (with the
// GIL), whose exception ends the run; an ffmpeg that writes nothing for
// `stall_s` seconds is ended (`stalled`). Either way no child is left.
ChildOutput run_ffmpeg(const std::vector<std::string>& args, double stall_s, bool& stalled) {
    CapturedRun run(args);
    for (;;) {
        CapturedRun::Wait got = without_gil([&] { return run.wait(stall_s); });
        if (got != CapturedRun::Wait::interrupted) {
            stalled = got == CapturedRun::Wait::stalled;
            return std::move(run.output);
        }
        answer_signals();
    }
}

py::bytes pcm_file(py::handle obj) {
    py::object path = steal_or_raise(PyOS_FSPath(obj.ptr()));
    py::str shown = shown_path(path);
    std::string fs;
    bool named = fs_name(path, fs);
    if (!named || !is_regular_file(fs)) {
        // Something that is there but no file (a FIFO, /dev/stdin, a directory)
        // is named for what it is; FileNotFoundError all the same, since no
        // audio file is there.
        const char* kind = named ? not_a_file(fs) : nullptr;
        if (kind != nullptr) {
            raise_message(PyExc_FileNotFoundError,
                          py::str("{} is {}, not an audio file").format(shown, py::str(kind)));
        }
        raise_message(PyExc_FileNotFoundError, steal_or_raise(PyUnicode_Concat(py::str("no audio at ").ptr(), shown.ptr())));
    }
    std::string url = python_errors([&] { return file_url(fs); });
    std::vector<std::string> args = ffmpeg_args(url, sample_rate());
    double stall_s = audio_stall_s();
    ChildOutput run;
    bool no_ffmpeg = false;  // no ffmpeg program on this machine
    bool stalled = false;
    try {
        run = python_errors([&] { return run_ffmpeg(args, stall_s, stalled); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        no_ffmpeg = true;
    }
    if (no_ffmpeg) return decode(path);
    if (stalled) raise_refused("Failed", py::str(kUnreadable), stall_detail(shown, run, stall_s));
    if (!run.exited_ok()) raise_refused("Failed", py::str(kUnreadable), ffmpeg_detail(shown, url, run));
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
    py::object flat = call(np.attr("ascontiguousarray"), array);
    BufferView view(flat);
    size_t n = view.size() / (single ? sizeof(float) : sizeof(double));
    py::object out = steal_or_raise(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * 2)));
    auto* dst = reinterpret_cast<int16_t*>(PyBytes_AS_STRING(out.ptr()));
    bool has_nan = without_gil([&] {
        return single ? convert(static_cast<const float*>(view.data()), n, dst)
                      : convert(static_cast<const double*>(view.data()), n, dst);
    });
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
    bool int16 = dtype.equal(call(make, "int16"));
    bool single = !int16 && dtype.equal(call(make, "float32"));
    bool dbl = !int16 && !single && dtype.equal(call(make, "float64"));
    if (!int16 && !single && !dbl) raise_message(PyExc_TypeError, py::str(kArrayType) + py::str(dtype));
    check_mono(array);
    if (int16) return call(array.attr("tobytes"));
    return pcm_floats(np, array, single);
}

// NumPy, or nothing when loading it fails with an ordinary exception.
bool load_numpy(py::module_& np) {
    try {
        np = import_module("numpy");
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Float samples to int16: clip to [-1, 1], multiply by 32767 in the samples'
// own precision, truncate toward zero. Returns whether any sample was NaN
// (each such sample gives 0; _pcm refuses an array that holds one).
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

std::vector<std::string> ffmpeg_args(const std::string& url, int rate) {
    // The whitelists come before -i so that they govern the input: it can only
    // be a local file, read by a single-file container demuxer (no playlist or
    // image sequence that would read other files).
    return {"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", kLocalProtocols,
            "-format_whitelist", kAudioDemuxers, "-i", url,
            "-ar", std::to_string(rate), "-ac", "1", "-f", "s16le", "-"};
}

namespace {

// A caller's bytes as a chunk: they must hold whole 16-bit samples.
py::bytes whole_samples(py::object data) {
    Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
    if (n % 2 != 0) {
        raise_message(PyExc_ValueError,
                      py::str("16-bit PCM bytes must hold whole samples; got {} bytes").format(n));
    }
    return py::reinterpret_steal<py::bytes>(data.release());
}

// A NumPy scalar of a dtype an array may have (one sample where an array of
// them was meant, as the elements of a list or of a refused array are).
bool is_sample_scalar(py::module_& np, py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), np.attr("generic").ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) return false;
    py::object dtype = obj.attr("dtype");
    py::object make = np.attr("dtype");
    return dtype.equal(call(make, "int16")) || dtype.equal(call(make, "float32")) || dtype.equal(call(make, "float64"));
}

// _pcm's conversion; an array refused for its samples throws ArrayRefused.
py::bytes pcm_value(py::handle obj) {
    PyObject* o = obj.ptr();
    if (is_samples(o)) return whole_samples(steal_or_raise(PyBytes_FromObject(o)));
    if (is_path(o)) return pcm_file(obj);
    py::module_ np;
    py::object given = py::type::handle_of(obj).attr("__name__");
    if (load_numpy(np)) {
        int r = PyObject_IsInstance(o, np.attr("ndarray").ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) return pcm_array(np, obj);
        if (is_sample_scalar(np, obj)) given = py::str("a NumPy {} scalar; pass an array").format(given);
    }
    raise_message(PyExc_TypeError, py::str(kValueType) + py::str(given));
}

}  // namespace

py::bytes pcm(py::handle obj) {
    try {
        return pcm_value(obj);
    } catch (const ArrayRefused& refused) {
        refused.raise();
    }
}

namespace {

// The detail of a failed in-process decoding: "<path>: <reason>", the reason
// being the text of the error `e` (its class name when it has none).
py::object decode_detail(py::handle path, py::handle e, const char* context = nullptr) {
    py::object shown;
    try {
        shown = shown_path(steal_or_raise(PyOS_FSPath(path.ptr())));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        shown = py::repr(path);
    }
    py::str reason = py::str(e);
    if (py::len(reason) == 0) reason = py::str(py::type::handle_of(e).attr("__name__"));
    if (context) reason = py::str("{}: {}").format(context, reason);
    return py::str("{}: {}").format(shown, reason);
}

}  // namespace

py::bytes decode(py::handle path) {
    py::object mod;
    try {
        mod = import_module("talvorin._ffdecode");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kUnreadable),
                      decode_detail(path, e.value(), "FFmpeg's libraries could not be loaded"), e.value());
    }
    try {
        std::string fs = fs_bytes(path);
        py::object url = py::bytes(python_errors([&] { return file_url(fs); }));
        py::object out = call(mod.attr("decode"), url, sample_rate());
        if (py::len(out) == 0) raise_message(PyExc_ValueError, py::str("no audio in that file"));
        return py::reinterpret_steal<py::bytes>(out.release());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kUnreadable), decode_detail(path, e.value()), e.value());
    }
}

py::object whole_clip(py::handle audio) {
    PyObject* o = audio.ptr();
    if (is_samples(o) || is_path(o)) return pcm(audio);
    try {
        // An array of a dtype that is refused is no clip (it may still be a
        // stream of its elements); ArrayRefused is no Python error and
        // passes this guard: a stereo array or NaN samples fail the clip.
        py::module_ np = import_module("numpy");
        int r = PyObject_IsInstance(o, np.attr("ndarray").ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) return pcm_value(audio);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const ArrayRefused& refused) {
        refused.raise();
    }
    PyObject* it = into_python(PyObject_GetIter, o);
    if (it) {
        Py_DECREF(it);
        return py::none();
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return pcm(audio);
}

ChunkStream::ChunkStream(py::object audio, py::object clip) : audio_(std::move(audio)), clip_(std::move(clip)) {}

void ChunkStream::release() {
    it_ = py::object();
    audio_ = py::none();
    clip_ = py::none();
}

int ChunkStream::visit_held(visitproc visit, void* arg) {
    Py_VISIT(audio_.ptr());
    Py_VISIT(clip_.ptr());
    Py_VISIT(it_.ptr());
    return 0;
}

py::object ChunkStream::step(bool first) {
    if (first) {
        if (clip_.is_none()) clip_ = whole_clip(audio_);
        if (!clip_.is_none()) {
            py::object clip = clip_;
            finish();
            return clip;
        }
        it_ = steal_or_raise(into_python(PyObject_GetIter, audio_.ptr()));
    }
    py::object item = next_item(it_);
    if (!item) throw py::stop_iteration();
    return pcm(item);
}

}  // namespace tv::open

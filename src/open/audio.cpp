#include "open/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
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

// What a file of mode `mode` is when it is no regular file, in the words the
// audio's refusal uses; nullptr for a regular file.
const char* not_a_file(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

[[noreturn]] void refuse_kind(py::handle shown, const char* kind) {
    // FileNotFoundError all the same: no audio file is there.
    raise_message(PyExc_FileNotFoundError, py::str("{} is {}, not an audio file").format(shown, py::str(kind)));
}

[[noreturn]] void refuse_missing(py::handle shown) {
    raise_message(PyExc_FileNotFoundError, steal_or_raise(PyUnicode_Concat(py::str("no audio at ").ptr(), shown.ptr())));
}

// An audio file opened for reading, once: everything that reads it reads
// this descriptor (the ffmpeg program as its descriptor 3, the in-process
// decoder through /proc/self/fd), never its name again.
struct AudioFile {
    UniqueFd fd;
    py::object shown;   // the path as a user reads it
    std::string named;  // its file-system bytes, for ffmpeg's report (empty when it has none)
};

// An os.PathLike whose type has a callable `fileno`: a file its caller has
// already opened, read from that descriptor and never by its name.
bool is_opened_file(py::handle obj) {
    PyObject* fileno = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "fileno");
    if (!fileno) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    bool callable = PyCallable_Check(fileno) != 0;
    Py_DECREF(fileno);
    return callable;
}

// The audio file `obj` names (a path, or an opened file), opened, or its
// refusal: FileNotFoundError when nothing is there or what is there is no
// regular file (a FIFO, a device, a directory: named for what it is, and,
// given by name, never opened, so a FIFO without a writer holds nothing up);
// Failed "could not read that audio" when it cannot be opened.
AudioFile open_audio(py::handle obj) {
    AudioFile file;
    py::object path = steal_or_raise(PyOS_FSPath(obj.ptr()));
    file.shown = shown_path(path);
    bool named = fs_name(path, file.named);
    if (!named) file.named.clear();
    struct stat st;
    if (is_opened_file(obj)) {
        int given = into_python(PyObject_AsFileDescriptor, obj.ptr());  // its fileno()
        if (given < 0) throw py::error_already_set();
        int fd = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) python_errors([&] { os_error(errno); });
        file.fd = UniqueFd(fd);
    } else {
        if (!named || ::stat(file.named.c_str(), &st) != 0) refuse_missing(file.shown);
        if (const char* kind = not_a_file(st.st_mode)) refuse_kind(file.shown, kind);
        int fd = ::open(file.named.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == ENOENT) refuse_missing(file.shown);
            raise_refused("Failed", py::str(kUnreadable),
                          py::str("{}: {}").format(file.shown, py::str(std::strerror(err))));
        }
        file.fd = UniqueFd(fd);
    }
    if (::fstat(file.fd.get(), &st) != 0) python_errors([&] { os_error(errno); });
    // What was opened decides: a name swapped for a FIFO after the look above
    // is refused all the same.
    if (const char* kind = not_a_file(st.st_mode)) refuse_kind(file.shown, kind);
    // (O_NONBLOCK stays: nothing reads through this open file description;
    // each reader opens the descriptor's file anew.)
    return file;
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
// The lines of ffmpeg's report that say something, without its repeat notes.
std::vector<std::string> report_lines(const std::string& err) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = report_line(err.substr(start, end - start));
        if (!line.empty() && line.rfind("Last message repeated", 0) != 0) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string ffmpeg_reason(const std::string& url, const std::vector<std::string>& lines, int wait_status) {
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
// characters of its report when it says more than the reason's own line.
py::object ffmpeg_detail(py::handle shown, const std::string& url, const ChildOutput& run) {
    std::vector<std::string> lines = report_lines(run.err);
    std::string why = ffmpeg_reason(url, lines, run.wait_status);
    py::str first = py::str("{}: {}").format(shown, decoded_head(why, 1000));
    bool more = false;
    for (const auto& line : lines) more = more || (line != why && line != url + ": " + why);
    if (!more) return first;
    return py::str("{}\n{}").format(first, decoded_head(run.err, 300));
}

int sample_rate() { return global("_SAMPLE_RATE").cast<int>(); }

// The bound, in seconds, of ffmpeg's silence: _AUDIO_STALL_S (kAudioStallS as
// the module loads), read at each run so that a test can shorten it. Any real
// number: one of 0 or less gives up at once, infinity waits without bound;
// TypeError for what is not a number, ValueError for NaN. _AUDIO_TOTAL_S, the
// bound of the whole run, is read the same way.
double audio_stall_s() { return seconds_setting("_AUDIO_STALL_S", global("_AUDIO_STALL_S")); }
double audio_total_s() { return seconds_setting("_AUDIO_TOTAL_S", global("_AUDIO_TOTAL_S")); }

// The bytes of samples a file may give: _AUDIO_MAX_BYTES (kAudioMaxBytes as
// the module loads), read at each decoding; a non-negative int.
size_t audio_max_bytes() {
    py::object value = global("_AUDIO_MAX_BYTES");
    unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<size_t>(n);
}

// "60 s", "0.5 s": seconds as the writer's details give them (to a tenth).
std::string seconds_text(double seconds) {
    char* text = PyOS_double_to_string(std::round(seconds * 10.0) / 10.0, 'g', 6, 0, nullptr);
    if (!text) throw py::error_already_set();
    std::string shown = std::string(text) + " s";
    PyMem_Free(text);
    return shown;
}

// The detail of an ffmpeg given up on: "<path>: <why>", then the first 300
// characters of its report.
py::object given_up_detail(py::handle shown, const ChildOutput& run, const std::string& why) {
    py::str first = py::str("{}: {}").format(shown, py::str(why));
    if (run.err.empty()) return first;
    return py::str("{}\n{}").format(first, decoded_head(run.err, 300));
}

// How a run of ffmpeg went: its output, and how the wait for it ended.
struct FfmpegRun {
    ChildOutput output;
    CapturedRun::Wait end;
};

// Runs the program at `program` with `args` to its end, the GIL released
// while it runs, the audio file `fd` its descriptor 3. A signal that cuts a
// wait short runs the interpreter's handlers (with the GIL), whose exception
// ends the run; a bound overrun ends the program. Either way no child is left.
FfmpegRun run_ffmpeg(const std::string& program, const std::vector<std::string>& args, int fd,
                     const RunBounds& bounds) {
    CapturedRun run(program, args, fd);
    for (;;) {
        CapturedRun::Wait got = without_gil([&] { return run.wait(bounds); });
        if (got != CapturedRun::Wait::interrupted) return {std::move(run.output), got};
        answer_signals();
    }
}

// The Failed of an ffmpeg program that is there but cannot be started, in
// the MP4 writer's words: "could not start the ffmpeg program at PROGRAM:
// cause".
[[noreturn]] void refuse_start(const std::string& program, int err, py::handle detail) {
    std::string cause;
    if (err == ENOENT) {
        cause = "the interpreter its #! line names is missing";  // the program itself is there
    } else {
        cause = std::strerror(err);
        if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    }
    py::str message = py::str("could not start the ffmpeg program at {}: {}").format(fs_text(program), py::str(cause));
    raise_refused("Failed", message, detail);
}

// `text` with every `from` replaced by `to`.
std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

py::bytes decode_file(const AudioFile& file);

py::bytes pcm_file(py::handle obj) {
    AudioFile file = open_audio(obj);
    ProgramSearch ffmpeg = find_program("ffmpeg");
    if (ffmpeg.found.empty()) {
        // A file named ffmpeg that this user may not run is refused as the
        // writer refuses it; with none at all, FFmpeg's libraries decode.
        if (!ffmpeg.unrunnable.empty()) refuse_start(ffmpeg.unrunnable, EACCES, py::none());
        return decode_file(file);
    }
    const std::string url = "file:/dev/fd/3";  // the file opened above, whatever its name leads to now
    std::vector<std::string> args = ffmpeg_args(url, sample_rate());
    RunBounds bounds{audio_stall_s(), audio_total_s(), audio_max_bytes()};
    FfmpegRun run;
    try {
        run = python_errors([&] { return run_ffmpeg(ffmpeg.found, args, file.fd.get(), bounds); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object err = e.value().attr("errno");
        if (err.is_none() || e.value().attr("filename").is_none()) throw;  // not the start
        refuse_start(ffmpeg.found, err.cast<int>(), py::repr(e.value()));
    }
    // ffmpeg's report names the file by the name it was given: it reads as
    // the file's own name.
    ChildOutput& out = run.output;
    if (!file.named.empty()) out.err = replaced_all(std::move(out.err), url, file.named);
    const std::string& shown_url = file.named.empty() ? url : file.named;
    using Wait = CapturedRun::Wait;
    switch (run.end) {
        case Wait::stalled:
            raise_refused("Failed", py::str(kUnreadable),
                          given_up_detail(file.shown, out, "ffmpeg gave no audio for " + seconds_text(bounds.stall_s)));
        case Wait::overtime:
            raise_refused("Failed", py::str(kUnreadable),
                          given_up_detail(file.shown, out,
                                          "ffmpeg had not finished after " + seconds_text(bounds.total_s)));
        case Wait::flooded:
            raise_refused("Failed", py::str(kUnreadable),
                          given_up_detail(file.shown, out,
                                          "ffmpeg gave more than " + std::to_string(bounds.out_max) +
                                              " bytes of samples, the most one file may give"));
        default:
            break;
    }
    if (!out.exited_ok()) raise_refused("Failed", py::str(kUnreadable), ffmpeg_detail(file.shown, shown_url, out));
    return py::bytes(out.out.data(), out.out.size());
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

// The detail of a failed in-process decoding: "<path>: <reason>" (`shown`:
// the path as a user reads it), the reason
// being the text of the error `e` (its class name when it has none).
py::object decode_detail(py::handle shown, py::handle e, const char* context = nullptr) {
    py::str reason = py::str(e);
    if (py::len(reason) == 0) reason = py::str(py::type::handle_of(e).attr("__name__"));
    if (context) reason = py::str("{}: {}").format(context, reason);
    return py::str("{}: {}").format(shown, reason);
}

py::bytes decode_file(const AudioFile& file) {
    py::object mod;
    try {
        mod = import_module("talvorin._ffdecode");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kUnreadable),
                      decode_detail(file.shown, e.value(), "FFmpeg's libraries could not be loaded"), e.value());
    }
    try {
        // The descriptor's own file, whatever its name leads to now.
        py::bytes url("file:/proc/self/fd/" + std::to_string(file.fd.get()));
        py::object out = call(mod.attr("decode"), url, sample_rate(), audio_max_bytes());
        if (py::len(out) == 0) raise_message(PyExc_ValueError, py::str("no audio in that file"));
        return py::reinterpret_steal<py::bytes>(out.release());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kUnreadable), decode_detail(file.shown, e.value()), e.value());
    }
}

}  // namespace

py::bytes decode(py::handle path) { return decode_file(open_audio(path)); }

int checked_sample_rate(py::handle value) {
    PyObject* v = value.ptr();
    PyObject* index = PyBool_Check(v) ? nullptr : PyNumber_Index(v);
    if (!index) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_message(PyExc_TypeError,
                      py::str("sample_rate must be an int, the samples per second; got {!r}").format(value));
    }
    py::object held = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    long long rate = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (rate == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && rate <= 0)) {
        raise_message(PyExc_ValueError, py::str("sample_rate must be positive; got {!r}").format(value));
    }
    if (overflow > 0 || rate > INT_MAX) {
        raise_message(PyExc_ValueError, py::str("sample_rate must be at most {}; got {!r}").format(INT_MAX, value));
    }
    return static_cast<int>(rate);
}

namespace {

constexpr const char* kNotResampled = "could not resample that audio";

// A resampler of talvorin._ffdecode from `rate` to the rate of PCM chunks;
// Failed "could not resample that audio" when FFmpeg's libraries cannot be
// loaded.
py::object new_resampler(int rate) {
    py::object mod;
    try {
        mod = import_module("talvorin._ffdecode");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kNotResampled),
                      decode_detail(py::str("{} Hz audio").format(rate), e.value(), "FFmpeg's libraries could not be loaded"),
                      e.value());
    }
    try {
        return call(mod.attr("Resampler"), rate, sample_rate());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kNotResampled), decode_detail(py::str("{} Hz audio").format(rate), e.value()),
                      e.value());
    }
}

// resampler.feed(chunk) (or, with no chunk, resampler.flush()); a failure is
// Failed "could not resample that audio".
py::object resampled(py::handle resampler, py::handle chunk) {
    try {
        if (!chunk) return call(resampler.attr("flush"));
        return call(resampler.attr("feed"), chunk);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refused("Failed", py::str(kNotResampled), py::str(e.value()), e.value());
    }
}

// A whole clip's chunk of samples at `rate`, at the rate of PCM chunks.
py::object at_pcm_rate(py::object chunk, int rate) {
    if (rate == sample_rate()) return chunk;
    py::object resampler = new_resampler(rate);
    py::object head = resampled(resampler, chunk);
    py::object tail = resampled(resampler, py::handle());
    return steal_or_raise(PyNumber_Add(head.ptr(), tail.ptr()));
}

}  // namespace

py::object whole_clip(py::handle audio, int rate) {
    PyObject* o = audio.ptr();
    if (is_path(o)) return pcm(audio);  // a file carries its own rate
    if (is_samples(o)) return at_pcm_rate(pcm(audio), rate);
    py::object clip;
    try {
        // An array of a dtype that is refused is no clip (it may still be a
        // stream of its elements); ArrayRefused is no Python error and
        // passes this guard: a stereo array or NaN samples fail the clip.
        py::module_ np = import_module("numpy");
        int r = PyObject_IsInstance(o, np.attr("ndarray").ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) clip = pcm_value(audio);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const ArrayRefused& refused) {
        refused.raise();
    }
    if (clip) return at_pcm_rate(clip, rate);
    PyObject* it = into_python(PyObject_GetIter, o);
    if (it) {
        Py_DECREF(it);
        return py::none();
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return at_pcm_rate(pcm(audio), rate);
}

ChunkStream::ChunkStream(py::object audio, py::object clip, int rate)
    : audio_(std::move(audio)), clip_(std::move(clip)), rate_(rate) {}

void ChunkStream::release() {
    it_ = py::object();
    resampler_ = py::object();
    audio_ = py::none();
    clip_ = py::none();
}

int ChunkStream::visit_held(visitproc visit, void* arg) {
    Py_VISIT(audio_.ptr());
    Py_VISIT(clip_.ptr());
    Py_VISIT(it_.ptr());
    Py_VISIT(resampler_.ptr());
    return 0;
}

py::object ChunkStream::step(bool first) {
    if (first) {
        if (clip_.is_none()) clip_ = whole_clip(audio_, rate_);
        if (!clip_.is_none()) {
            py::object clip = clip_;
            finish();
            return clip;
        }
        resampling_ = rate_ != sample_rate();
        it_ = steal_or_raise(into_python(PyObject_GetIter, audio_.ptr()));
    }
    py::object item = next_item(it_);
    if (!item) {
        // The end of the items: what the resampler still holds comes last.
        if (resampler_) {
            py::object held = resampled(resampler_, py::handle());
            resampler_ = py::object();
            if (PyBytes_GET_SIZE(held.ptr()) > 0) return held;
        }
        throw py::stop_iteration();
    }
    if (!resampling_) return pcm(item);
    if (is_path(item.ptr())) {
        // A file carries its own rate: it follows what the resampler still
        // held of the items before it, and a later item starts afresh.
        py::object chunk = pcm(item);
        if (!resampler_) return chunk;
        py::object held = resampled(resampler_, py::handle());
        resampler_ = py::object();
        return steal_or_raise(PyNumber_Add(held.ptr(), chunk.ptr()));
    }
    py::object chunk = pcm(item);
    if (!resampler_) resampler_ = new_resampler(rate_);
    return resampled(resampler_, chunk);
}

}  // namespace tv::open

#include "o2u/cv.h"

#include <Python.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/py_exit.h"

namespace tv::o2u::cv {

namespace {

using RemapFn = int (*)(const float*, int, int, int, const float*, const float*, int, int, int, float*, char*, int);
using ResizeFn = int (*)(const float*, int, int, int, int, int, float*, char*, int);

constexpr const char* kLibName = "libtalvorin_o2u_cv.so";

std::mutex g_mu;
RemapFn g_remap = nullptr;
ResizeFn g_resize = nullptr;

// The interpreter's end and the calls in progress. A daemon thread may be in
// the renderer's work without the GIL when the program ends: it runs on
// (without_gil parks it only when it asks for the GIL back) while exit()
// runs the C++ destructors of OpenCV and of its thread pool's library, and a
// call into OpenCV made then uses what they have torn down (a crash). So the
// interpreter's last step (a Py_AtExit function, run before exit() tears
// anything down) marks the end, and waits for the calls in progress, at most
// kExitWait; a call that would start after the mark parks its thread
// instead. Both sides are sequentially consistent: either the call sees the
// mark, or the end sees the call.
constexpr std::chrono::seconds kExitWait{1};
std::atomic<bool> g_ending{false};
std::atomic<int> g_calls{0};
bool g_exit_hooked = false;

void wait_for_calls_at_exit() {
    g_ending.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (g_calls.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One call into OpenCV, counted while it runs.
class Call {
public:
    Call() {
        g_calls.fetch_add(1);
        if (g_ending.load()) {
            g_calls.fetch_sub(1);
            tv::park();  // only a daemon thread gets here: the finalizing one runs no Python code by then
        }
    }
    ~Call() { g_calls.fetch_sub(1); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

// The directory of the shared object this code is linked into (the module).
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

[[noreturn]] void cv_failed(const char* err) { runtime_error(std::string("OpenCV: ") + err); }

}  // namespace

void load() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_exit_hooked) {
        Py_AtExit(wait_for_calls_at_exit);  // with the GIL, as every caller of load holds it
        g_exit_hooked = true;
    }
    if (g_remap && g_resize) return;
    const std::string path = own_directory() + kLibName;
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        tv::raise(tv::PyKind::ImportError,
                  std::string("cannot load OpenCV (") + path + "): " + (why ? why : "unknown error"));
    }
    auto remap = reinterpret_cast<RemapFn>(dlsym(h, "tv_o2u_cv_remap"));
    auto resize = reinterpret_cast<ResizeFn>(dlsym(h, "tv_o2u_cv_resize"));
    if (!remap || !resize) {
        dlclose(h);
        tv::raise(tv::PyKind::ImportError, "cannot load OpenCV (" + path + "): entry points missing");
    }
    g_remap = remap;
    g_resize = resize;
}

void remap_linear(const float* src, int sh, int sw, int cn, const float* mapx, const float* mapy, int dh, int dw,
                  Border border, float* dst) {
    if (dh == 0 || dw == 0) return;
    char err[1024] = {0};
    Call call;
    if (g_remap(src, sh, sw, cn, mapx, mapy, dh, dw, border == Border::Replicate ? 1 : 0, dst, err,
                static_cast<int>(sizeof err)) != 0) {
        cv_failed(err);
    }
}

void resize_linear(const float* src, int sh, int sw, int cn, int dh, int dw, float* dst) {
    char err[1024] = {0};
    Call call;
    if (g_resize(src, sh, sw, cn, dh, dw, dst, err, static_cast<int>(sizeof err)) != 0) cv_failed(err);
}

}  // namespace tv::o2u::cv

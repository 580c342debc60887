#include "o2u/cv.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "common/errors.h"

namespace tv::o2u::cv {

namespace {

using RemapFn = int (*)(const float*, int, int, int, const float*, const float*, int, int, int, float*, char*, int);
using ResizeFn = int (*)(const float*, int, int, int, int, int, float*, char*, int);

constexpr const char* kLibName = "libtalvorin_o2u_cv.so";

std::mutex g_mu;
RemapFn g_remap = nullptr;
ResizeFn g_resize = nullptr;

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
    if (g_remap(src, sh, sw, cn, mapx, mapy, dh, dw, border == Border::Replicate ? 1 : 0, dst, err,
                static_cast<int>(sizeof err)) != 0) {
        cv_failed(err);
    }
}

void resize_linear(const float* src, int sh, int sw, int cn, int dh, int dw, float* dst) {
    char err[1024] = {0};
    if (g_resize(src, sh, sw, cn, dh, dw, dst, err, static_cast<int>(sizeof err)) != 0) cv_failed(err);
}

}  // namespace tv::o2u::cv

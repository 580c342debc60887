#include "marlith2/rgb.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/pyfmt.h"
#include "marlith2/cpu_budget.h"
#include "marlith2/elog.h"

namespace m2 {
namespace {

// ---- per-thread planar scratch ----

thread_local std::unique_ptr<uint8_t[]> t_planar;

uint8_t* planar_scratch() {
    if (!t_planar) t_planar.reset(new uint8_t[RGB_FRAME_BYTES]);  // contents unset
    return t_planar.get();
}

template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline T clip255(T v) {
    // As NumPy's clip: NaN and -0.0 pass through.
    if (v < T(0)) v = T(0);
    if (v > T(255)) v = T(255);
    return v;
}

// In-place path: scale and clip the writeable float32 frame in its own
// memory, cast into the planar scratch, then interleave into `dst` through
// the table (when there is one).
void convert_in_place(const DecoderFrame& f, uint8_t* planar, uint8_t* dst, const uint8_t* lut) {
    char* base = static_cast<char*>(f.data);
    const int64_t s0 = f.strides[0], s1 = f.strides[1], s2 = f.strides[2];
    const bool dense = s2 == 4 && reinterpret_cast<uintptr_t>(base) % alignof(float) == 0 && s1 % 4 == 0 &&
                       s0 % 4 == 0;
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < FH; ++y) {
            char* row = base + c * s0 + y * s1;
            uint8_t* out = planar + (static_cast<size_t>(c) * FH + y) * FW;
            if (dense) {
                float* p = reinterpret_cast<float*>(row);
                for (int x = 0; x < FW; ++x) {
                    const float v = clip255(p[x] * 255.0f);
                    p[x] = v;
                    out[x] = rgb_byte_of_scaled(v);
                }
            } else {
                for (int x = 0; x < FW; ++x) {
                    char* e = row + x * s2;
                    const float v = clip255(load<float>(e) * 255.0f);
                    std::memcpy(e, &v, sizeof v);
                    out[x] = rgb_byte_of_scaled(v);
                }
            }
        }
    }
    const uint8_t* r = planar;
    const uint8_t* g = planar + HWPX;
    const uint8_t* b = planar + 2 * HWPX;
    if (lut) {
        const uint8_t* t0 = lut;
        const uint8_t* t1 = lut + 256;
        const uint8_t* t2 = lut + 512;
        for (int i = 0; i < HWPX; ++i) {
            dst[3 * i] = t0[r[i]];
            dst[3 * i + 1] = t1[g[i]];
            dst[3 * i + 2] = t2[b[i]];
        }
    } else {
        for (int i = 0; i < HWPX; ++i) {
            dst[3 * i] = r[i];
            dst[3 * i + 1] = g[i];
            dst[3 * i + 2] = b[i];
        }
    }
}

template <class T>
void general_frame(const DecoderFrame& f, uint8_t* out) {
    const char* base = static_cast<const char*>(f.data);
    const int64_t h = f.shape[1], w = f.shape[2];
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const T s = load<T>(base + c * f.strides[0] + y * f.strides[1] + x * f.strides[2]);
                out[(y * w + x) * 3 + c] = rgb_byte_of_scaled(clip255(s * T(255)));
            }
}

// ---- the worker pool ----

class ThreadPool final : public RgbPool {
public:
    explicit ThreadPool(int max_workers) : max_(max_workers) {}

    // Starts every worker with all signals blocked (signals belong to the
    // main thread). On failure the workers already started are told to end.
    void start() {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            for (int k = 0; k < max_; ++k) {
                std::thread t([this, k] { run(k); });
                t.detach();
            }
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            {
                std::lock_guard<std::mutex> g(mu_);
                stopping_ = true;
            }
            cv_.notify_all();
            tv::runtime_error("can't start new thread");
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    int max_workers() const override { return max_; }

    void submit(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> g(mu_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

private:
    void run(int k) {
        const std::string name = "m2-rgb_" + std::to_string(k);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> g(mu_);
                cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopping
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();  // tasks catch their own errors
        }
    }

    const int max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
};

// The pool and its lock. The pool is a heap object that is never deleted:
// its workers live until the process ends, and no destructor at exit (the
// host ends with std::_Exit after its clean-up) may touch it.
std::mutex _RGB_POOL_LOCK;
RgbPool* _RGB_POOL = nullptr;

// One chunk's tasks: the caller waits until all have ended.
struct ChunkTasks {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    std::vector<std::exception_ptr> errors;

    void done(size_t idx, std::exception_ptr e) {
        std::lock_guard<std::mutex> g(mu);
        errors[idx] = e;
        if (--pending == 0) cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [this] { return pending == 0; });
    }
};

}  // namespace

bool rgb_thread_has_scratch() { return static_cast<bool>(t_planar); }

void px_to_rgb888(const DecoderFrame& x, const ColorCorrect* cc, uint8_t* out) {
    if (x.error) std::rethrow_exception(x.error);
    if (x.shape[0] != 3) tv::value_error("decoder frame of shape (3, H, W) required");
    if (x.type == FrameType::F32)
        general_frame<float>(x, out);
    else
        general_frame<double>(x, out);
    if (cc) cc->apply(out, out, static_cast<size_t>(x.shape[1] * x.shape[2]));
}

void _rgb_convert_range(std::span<const DecoderFrame> px, uint8_t* u8, std::size_t lo, std::size_t hi,
                        const ColorCorrect* cc) {
    uint8_t* planar = planar_scratch();
    const uint8_t* lut = (cc && cc->is_lut()) ? cc->table().data() : nullptr;
    for (std::size_t k = lo; k < hi; ++k) {
        const DecoderFrame& x = px[k];
        uint8_t* dst = u8 + k * RGB_FRAME_BYTES;
        if (x.in_place()) {
            convert_in_place(x, planar, dst, lut);
            if (cc && !lut) cc->apply(dst, dst, HWPX);
        } else {
            if (x.error) std::rethrow_exception(x.error);
            const int64_t size = x.shape[0] * x.shape[1] * x.shape[2];
            if (x.shape[0] != 3 || size != static_cast<int64_t>(RGB_FRAME_BYTES))
                tv::value_error("cannot reshape array of size " + std::to_string(size) + " into shape (" +
                                std::to_string(FH) + "," + std::to_string(FW) + ",3)");
            px_to_rgb888(x, cc, dst);
        }
    }
}

void px_to_rgb888_chunk(std::span<const DecoderFrame> px, const ColorCorrect* cc, int64_t threads, uint8_t* u8) {
    const int64_t n = static_cast<int64_t>(px.size());
    const int64_t nt = std::min(n, std::max<int64_t>(1, threads));
    if (nt <= 1) {
        _rgb_convert_range(px, u8, 0, px.size(), cc);
        return;
    }
    RgbPool& pool = _rgb_pool(static_cast<int>(std::min<int64_t>(nt, INT_MAX)));
    const int64_t step = (n + nt - 1) / nt;
    const size_t n_tasks = static_cast<size_t>((n + step - 1) / step);

    ChunkTasks tasks;
    tasks.errors.resize(n_tasks);
    std::exception_ptr submit_error;
    for (size_t t = 0; t < n_tasks; ++t) {
        const size_t lo = t * step, hi = std::min<size_t>(lo + step, n);
        try {
            {
                std::lock_guard<std::mutex> g(tasks.mu);
                ++tasks.pending;
            }
            pool.submit([&tasks, t, px, u8, lo, hi, cc] {
                std::exception_ptr err;
                try {
                    _rgb_convert_range(px, u8, lo, hi, cc);
                } catch (...) {
                    err = std::current_exception();
                }
                tasks.done(t, err);
            });
        } catch (...) {
            std::lock_guard<std::mutex> g(tasks.mu);
            --tasks.pending;
            submit_error = std::current_exception();
            break;
        }
    }
    // Every submitted task refers to this frame's state: wait for all of them.
    tasks.wait();
    if (submit_error) std::rethrow_exception(submit_error);
    for (auto& e : tasks.errors)
        if (e) std::rethrow_exception(e);
}

RgbPool& _rgb_pool(int n) {
    std::lock_guard<std::mutex> g(_RGB_POOL_LOCK);
    if (!_RGB_POOL) {
        auto* pool = new ThreadPool(std::max(1, n));  // never deleted
        pool->start();  // on failure the pool stays unset; the next chunk tries again
        _RGB_POOL = pool;
    }
    return *_RGB_POOL;
}

RgbPool* rgb_pool_if_created() {
    std::lock_guard<std::mutex> g(_RGB_POOL_LOCK);
    return _RGB_POOL;
}

int rgb_threads() {
    const std::string name(RGB_THREADS_ENV);
    const char* raw = std::getenv(name.c_str());
    const std::string v = tv::py_strip(raw ? raw : "");
    if (!v.empty()) {
        size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
        const bool neg = v[0] == '-';
        bool digits = i < v.size();
        for (size_t k = i; k < v.size(); ++k) digits = digits && v[k] >= '0' && v[k] <= '9';
        if (digits) {
            if (neg) return 1;
            long long value = 0;
            for (size_t k = i; k < v.size(); ++k) {
                value = value * 10 + (v[k] - '0');
                if (value > INT_MAX) return INT_MAX;  // no upper limit beyond what an int holds
            }
            return std::max<int>(1, static_cast<int>(value));
        }
        _elog(name + "=" + tv::py_repr(v) + " is not an integer \u2014 using the default");
    }
    return rgb_default_threads(effective_cpu_count());
}

int rgb_default_threads(int cpus) { return std::max(1, std::min(8, cpus / 3)); }

}  // namespace m2

#include "marlith2/rgb.h"

#include <pthread.h>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TV_RGB_X86 1
#include <immintrin.h>
#endif
#include <signal.h>

#include <algorithm>
#include <atomic>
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
#include "marlith2/pyint.h"

namespace tv::m2 {
namespace {

// ---- per-thread planar scratch ----

thread_local std::unique_ptr<uint8_t[]> t_planar;

uint8_t* planar_scratch() {
    if (!t_planar) t_planar.reset(new uint8_t[kRgbFrameBytes]);  // contents unset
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

// ---- in-place path kernels ----
//
// Scaling a run of float32 samples in their own memory: v = s * 255, clipped
// (NaN and -0.0 pass through, as NumPy's clip leaves them), stored back, and
// the byte of each clipped value (NaN gives 0). The vector forms compute
// exactly that: max(0, v) and min(255, v) keep v when it is NaN (the second
// operand wins), as the comparisons of clip255 do; truncation turns NaN into
// 0x80000000, which the saturating packs turn into the byte 0; every other
// clipped value truncates to its integer part. Tables and interleaving are
// pure byte moves. Every form gives the same bytes; the widest one the CPU
// has is used.

void scale_portable(float* p, uint8_t* out, int x, int n) {
    for (; x < n; ++x) {
        const float v = clip255(p[x] * 255.0f);
        p[x] = v;
        out[x] = rgb_byte_of_scaled(v);
    }
}

void table_portable(uint8_t* p, const uint8_t* t, int x, int n) {
    for (; x < n; ++x) p[x] = t[p[x]];
}

void interleave_portable(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* o, int x, int n) {
    for (; x < n; ++x) {
        uint8_t* px = o + static_cast<size_t>(x) * 3;
        px[0] = r[x];
        px[1] = g[x];
        px[2] = b[x];
    }
}

#if defined(TV_RGB_X86)
void scale_sse2(float* p, uint8_t* out, int n) {
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        __m128i q[4];
        for (int k = 0; k < 4; ++k) {
            __m128 v = _mm_mul_ps(_mm_loadu_ps(p + x + 4 * k), top);
            v = _mm_max_ps(zero, v);
            v = _mm_min_ps(top, v);
            _mm_storeu_ps(p + x + 4 * k, v);
            q[k] = _mm_cvttps_epi32(v);
        }
        const __m128i lo = _mm_packs_epi32(q[0], q[1]), hi = _mm_packs_epi32(q[2], q[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
    scale_portable(p, out, x, n);
}

__attribute__((target("avx2"))) void scale_avx2(float* p, uint8_t* out, int n) {
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);  // undoes the per-lane packs
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        __m256i q[4];
        for (int k = 0; k < 4; ++k) {
            __m256 v = _mm256_mul_ps(_mm256_loadu_ps(p + x + 8 * k), top);
            v = _mm256_max_ps(zero, v);
            v = _mm256_min_ps(top, v);
            _mm256_storeu_ps(p + x + 8 * k, v);
            q[k] = _mm256_cvttps_epi32(v);
        }
        const __m256i lo = _mm256_packs_epi32(q[0], q[1]), hi = _mm256_packs_epi32(q[2], q[3]);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
    }
    scale_portable(p, out, x, n);
}

// A 256-entry byte table, 64 bytes at a time: two 128-entry permutes and a
// choice by the index's top bit.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void table_vbmi(uint8_t* p, const uint8_t* t, int n) {
    const __m512i t0 = _mm512_loadu_si512(t), t1 = _mm512_loadu_si512(t + 64);
    const __m512i t2 = _mm512_loadu_si512(t + 128), t3 = _mm512_loadu_si512(t + 192);
    int x = 0;
    for (; x + 64 <= n; x += 64) {
        const __m512i i = _mm512_loadu_si512(p + x);
        const __m512i lo = _mm512_permutex2var_epi8(t0, i, t1);
        const __m512i hi = _mm512_permutex2var_epi8(t2, i, t3);
        _mm512_storeu_si512(p + x, _mm512_mask_blend_epi8(_mm512_movepi8_mask(i), lo, hi));
    }
    table_portable(p, t, x, n);
}

__attribute__((target("ssse3"))) inline __m128i mix3(__m128i R, __m128i G, __m128i B, __m128i mr, __m128i mg,
                                                     __m128i mb) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(R, mr), _mm_shuffle_epi8(G, mg)), _mm_shuffle_epi8(B, mb));
}

// Sixteen pixels (48 bytes) at a time.
__attribute__((target("ssse3"))) void interleave_ssse3(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                                       uint8_t* o, int n) {
    const __m128i r0 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
    const __m128i g0 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
    const __m128i b0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i r1 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
    const __m128i g1 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
    const __m128i b1 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
    const __m128i r2 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
    const __m128i g2 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
    const __m128i b2 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
    // The frame goes out of cache to its reader: when the output is aligned,
    // stream it past the cache (no read of the lines it overwrites).
    const bool stream = reinterpret_cast<uintptr_t>(o) % 16 == 0;
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i R = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
        const __m128i G = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
        const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        __m128i* dst = reinterpret_cast<__m128i*>(o + static_cast<size_t>(x) * 3);
        const __m128i w0 = mix3(R, G, B, r0, g0, b0), w1 = mix3(R, G, B, r1, g1, b1), w2 = mix3(R, G, B, r2, g2, b2);
        if (stream) {
            _mm_stream_si128(dst, w0);
            _mm_stream_si128(dst + 1, w1);
            _mm_stream_si128(dst + 2, w2);
        } else {
            _mm_storeu_si128(dst, w0);
            _mm_storeu_si128(dst + 1, w1);
            _mm_storeu_si128(dst + 2, w2);
        }
    }
    if (stream) _mm_sfence();
    interleave_portable(r, g, b, o, x, n);
}
#endif

// The widest kernels the CPU has, or fewer when lowered for a comparison.
std::atomic<int> g_isa{-1};

int detected_isa() {
#if defined(TV_RGB_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx2"))
        return 3;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3")) return 2;
    return 1;  // SSE2 is part of x86-64
#else
    return 0;
#endif
}

int isa() {
    int v = g_isa.load(std::memory_order_relaxed);
    if (v < 0) {
        v = detected_isa();
        g_isa.store(v, std::memory_order_relaxed);
    }
    return v;
}

void scale_run(float* p, uint8_t* out, int n, int level) {
#if defined(TV_RGB_X86)
    if (level >= 2) return scale_avx2(p, out, n);
    if (level >= 1) return scale_sse2(p, out, n);
#endif
    scale_portable(p, out, 0, n);
}

void table_run(uint8_t* p, const uint8_t* t, int n, int level) {
#if defined(TV_RGB_X86)
    if (level >= 3) return table_vbmi(p, t, n);
#endif
    table_portable(p, t, 0, n);
}

void interleave_run(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* o, int n, int level) {
#if defined(TV_RGB_X86)
    if (level >= 2) return interleave_ssse3(r, g, b, o, n);
#endif
    interleave_portable(r, g, b, o, 0, n);
}

void scale_strided(char* row, int64_t step, uint8_t* out, int n) {
    for (int x = 0; x < n; ++x) {
        char* e = row + x * step;
        const float v = clip255(load<float>(e) * 255.0f);
        std::memcpy(e, &v, sizeof v);
        out[x] = rgb_byte_of_scaled(v);
    }
}

// In-place path: scale and clip the writeable float32 frame in its own
// memory while casting it into the planar scratch, plane by plane; put the
// channel tables (if any) through the scratch; interleave it into `dst`.
void convert_in_place(const DecoderFrame& f, uint8_t* planar, uint8_t* dst, const uint8_t* tables) {
    const int level = isa();
    char* base = static_cast<char*>(f.data);
    const int64_t s0 = f.strides[0], s1 = f.strides[1], s2 = f.strides[2];
    const bool aligned = reinterpret_cast<uintptr_t>(base) % alignof(float) == 0 && s1 % 4 == 0 && s0 % 4 == 0;
    const bool dense = aligned && s2 == 4 && s1 == 4 * kFrameWidth && s0 == int64_t{4} * kFramePixels;
    for (int c = 0; c < 3; ++c) {
        uint8_t* plane = planar + static_cast<size_t>(c) * kFramePixels;
        if (dense) {
            scale_run(reinterpret_cast<float*>(base + c * s0), plane, kFramePixels, level);
        } else {
            for (int y = 0; y < kFrameHeight; ++y) {
                char* row = base + c * s0 + y * s1;
                uint8_t* out = plane + static_cast<size_t>(y) * kFrameWidth;
                if (aligned && s2 == 4)
                    scale_run(reinterpret_cast<float*>(row), out, kFrameWidth, level);
                else
                    scale_strided(row, s2, out, kFrameWidth);
            }
        }
        if (tables) table_run(plane, tables + 256 * c, kFramePixels, level);
    }
    interleave_run(planar, planar + kFramePixels, planar + 2 * kFramePixels, dst, kFramePixels, level);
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
std::mutex rgb_pool_lock;
RgbPool* rgb_pool_instance = nullptr;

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
    // The correction as channel tables, decided once for the range: the
    // table itself, or what apply makes of each channel value.
    ColorCorrect::Lut tables;
    if (cc) cc->channel_tables(tables);
    for (std::size_t k = lo; k < hi; ++k) {
        const DecoderFrame& x = px[k];
        uint8_t* dst = u8 + k * kRgbFrameBytes;
        if (x.in_place()) {
            convert_in_place(x, planar, dst, cc ? tables.data() : nullptr);
        } else {
            if (x.error) std::rethrow_exception(x.error);
            const int64_t size = x.shape[0] * x.shape[1] * x.shape[2];
            if (x.shape[0] != 3 || size != static_cast<int64_t>(kRgbFrameBytes))
                tv::value_error("cannot reshape array of size " + std::to_string(size) + " into shape (" +
                                std::to_string(kFrameHeight) + "," + std::to_string(kFrameWidth) + ",3)");
            px_to_rgb888(x, cc, dst);
        }
    }
}

int rgb_kernel_level(int level) {
    const int best = detected_isa();
    if (level >= 0) g_isa.store(std::min(level, best), std::memory_order_relaxed);
    return isa();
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
    std::lock_guard<std::mutex> g(rgb_pool_lock);
    if (!rgb_pool_instance) {
        auto* pool = new ThreadPool(std::max(1, n));  // never deleted
        pool->start();  // on failure the pool stays unset; the next chunk tries again
        rgb_pool_instance = pool;
    }
    return *rgb_pool_instance;
}

RgbPool* rgb_pool_if_created() {
    std::lock_guard<std::mutex> g(rgb_pool_lock);
    return rgb_pool_instance;
}

int rgb_threads() {
    const std::string name(kRgbThreadsEnv);
    const char* raw = std::getenv(name.c_str());
    const std::string v = tv::py_strip(raw ? raw : "");
    if (!v.empty()) {
        bool over = false;
        if (const auto value = tv::m2::py_parse_int(v, &over)) {
            // No upper limit beyond what an int holds.
            return static_cast<int>(std::clamp<long long>(*value, 1, INT_MAX));
        }
        _elog(name + "=" + tv::py_repr(v) + " is not an integer \u2014 using the default");
    }
    return rgb_default_threads(effective_cpu_count());
}

int rgb_default_threads(int cpus) { return std::max(1, std::min(8, cpus / 3)); }

}  // namespace tv::m2

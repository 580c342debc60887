/*
 * Keeps a stream's samples in one contiguous float array where [start_, end_) are live and base_
 * is the absolute index of start_. append first copies any input that overlaps the storage, then
 * makes room either by sliding the live samples to the front or by reallocating to at least
 * double, and copies the input with its stride. discard_before moves start_ and base_ forward
 * together and reallocates smaller once at most a quarter of the capacity is live. The counters
 * record copies, moves and allocations.
 */
#include "marlith2/pcm_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/errors.h"

namespace tv::m2 {

SlidingPcm::SlidingPcm(int64_t minimum_capacity) : minimum_capacity_(minimum_capacity) {
    if (minimum_capacity <= 0) tv::value_error("positive capacity required");
}

// Half-open byte ranges overlap when each starts before the other ends; a buffer with no storage
// overlaps nothing.
bool SlidingPcm::may_share_memory(const char* lo, const char* hi) const {
    if (capacity_ == 0 || !storage_) return false;
    const char* s_lo = reinterpret_cast<const char*>(storage_.get());
    const char* s_hi = s_lo + capacity_ * static_cast<int64_t>(sizeof(float));
    return lo < s_hi && s_lo < hi;
}

void SlidingPcm::append(const void* data, std::size_t count, std::ptrdiff_t stride_bytes) {
    if (count == 0) return;
    const char* p = static_cast<const char*>(data);
    const int64_t n = static_cast<int64_t>(count);
    const bool contiguous = stride_bytes == static_cast<std::ptrdiff_t>(sizeof(float));

    // The byte range the input spans; an overlap with the storage means the
    // input may be a view of it, so take its values before anything moves.
    const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(n - 1) * stride_bytes;
    // With a negative stride the first sample has the highest address: n=3 with stride -4 gives
    // span -8, so lo=p-8 and hi=p+4.
    const char* lo = p + std::min<std::ptrdiff_t>(0, span);
    const char* hi = p + std::max<std::ptrdiff_t>(0, span) + sizeof(float);
    std::vector<float> snapshot;
    if (may_share_memory(lo, hi)) {
        snapshot.resize(count);
        if (contiguous) {
            std::memcpy(snapshot.data(), p, count * sizeof(float));
        } else {
            for (int64_t k = 0; k < n; ++k) std::memcpy(&snapshot[k], p + k * stride_bytes, sizeof(float));
        }
        aliased_samples_snapshotted_ += n;
        p = reinterpret_cast<const char*>(snapshot.data());
        stride_bytes = sizeof(float);
    }

    const int64_t live = end_ - start_;
    // Example: capacity 100, start 60, end 90, n=20 leaves 10 free at the tail; live is 30 and 100
    // ≥ 50, so the 30 samples slide to the front.
    if (capacity_ - end_ < n) {
        if (capacity_ >= live + n) {
            std::memmove(storage_.get(), storage_.get() + start_, static_cast<size_t>(live) * sizeof(float));
            moved_samples_ += live;
            start_ = 0;
            end_ = live;
        } else {
            // The first append allocates minimum_capacity_ unless n is larger; later growth at
            // least doubles.
            _allocate(std::max({live + n, 2 * capacity_, minimum_capacity_}));
        }
    }

    float* dst = storage_.get() + end_;
    if (stride_bytes == static_cast<std::ptrdiff_t>(sizeof(float))) {
        std::memcpy(dst, p, count * sizeof(float));
    } else {
        for (int64_t k = 0; k < n; ++k) std::memcpy(dst + k, p + k * stride_bytes, sizeof(float));
    }
    end_ += n;
    fed_ += n;
    appended_samples_ += n;
}

void SlidingPcm::discard_before(int64_t absolute_sample) {
    if (absolute_sample < 0) tv::value_error("nonnegative absolute sample offset required");
    // An offset already dropped clamps to zero and one past the end drops every live sample, so
    // base_ never passes the absolute end.
    const int64_t drop = std::min(std::max<int64_t>(absolute_sample - base_, 0), end_ - start_);
    start_ += drop;
    base_ += drop;
    const int64_t live = end_ - start_;
    // Example: capacity 204800 with 40000 live (at most a quarter) reallocates to 80000; the new
    // size is never below the minimum.
    if (capacity_ > minimum_capacity_ && live <= capacity_ / 4)
        _allocate(std::max(2 * live, minimum_capacity_));
}

void SlidingPcm::_allocate(int64_t capacity) {
    const int64_t live = end_ - start_;
    // Allocate first: a failure leaves every field as it was.
    std::shared_ptr<float[]> fresh(new float[static_cast<size_t>(capacity)]);
    if (live > 0) std::memcpy(fresh.get(), storage_.get() + start_, static_cast<size_t>(live) * sizeof(float));
    moved_samples_ += live;
    storage_ = std::move(fresh);
    capacity_ = capacity;
    start_ = 0;
    end_ = live;
    allocations_ += 1;
    peak_capacity_ = std::max(peak_capacity_, capacity);
}

PcmCounters SlidingPcm::counters() const {
    // The byte fields are sample counts times 4, the size of a float32.
    return PcmCounters{
        end_ - start_,
        4 * capacity_,
        4 * peak_capacity_,
        appended_samples_,
        moved_samples_,
        aliased_samples_snapshotted_,
        allocations_,
        base_,
        fed_,
    };
}

}  // namespace tv::m2

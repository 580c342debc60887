// The audio of one stream, held for the streaming renderer: samples appended
// at the end in pieces of any size, addressed by their absolute index since
// the start of the stream, and dropped from the front once no chunk reads
// them again. The retained samples stay contiguous in one float32 array that
// grows geometrically, is compacted in place where it can be, and shrinks
// when it has become mostly empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tv::m2 {

struct PcmCounters {
    int64_t live_samples;
    int64_t backing_bytes;
    int64_t peak_backing_bytes;
    int64_t input_samples_copied;
    int64_t retained_samples_moved;
    int64_t aliased_samples_snapshotted;
    int64_t allocations;
    int64_t absolute_base;
    int64_t absolute_fed;
};

class SlidingPcm {
public:
    static constexpr int64_t kDefaultMinimumCapacity = 51200;

    // ValueError "positive capacity required" unless minimum_capacity > 0.
    explicit SlidingPcm(int64_t minimum_capacity = kDefaultMinimumCapacity);

    // Appends n float32 samples read from `data`, `stride_bytes` apart (any
    // layout, negative strides included). An input that may share memory with
    // the storage is copied first, so a former `live()` view is appended with
    // its values as they were at the call. Allocation happens before anything
    // moves: running out of memory leaves the buffer as it was.
    void append(const void* data, std::size_t n, std::ptrdiff_t stride_bytes = sizeof(float));
    void append(const float* data, std::size_t n) { append(data, n, static_cast<std::ptrdiff_t>(sizeof(float))); }

    // Drops every retained sample whose absolute index is below
    // `absolute_sample`; ValueError "nonnegative absolute sample offset
    // required" when it is negative. Shrinks a mostly empty buffer.
    void discard_before(int64_t absolute_sample);

    PcmCounters counters() const;

    // The retained samples: live_samples() values from live_data(). Valid
    // until the next append or discard_before.
    const float* live_data() const { return storage_.get() + start_; }
    float* live_data() { return storage_.get() + start_; }
    int64_t live_samples() const { return end_ - start_; }

    // The backing array; shared so that views handed out keep it alive after
    // the buffer has replaced it.
    const std::shared_ptr<float[]>& storage() const { return storage_; }
    int64_t capacity() const { return capacity_; }

    int64_t minimum_capacity() const { return minimum_capacity_; }
    int64_t start() const { return start_; }
    int64_t end() const { return end_; }
    int64_t base() const { return base_; }
    int64_t fed() const { return fed_; }
    int64_t appended_samples() const { return appended_samples_; }
    int64_t moved_samples() const { return moved_samples_; }
    int64_t allocations() const { return allocations_; }
    int64_t aliased_samples_snapshotted() const { return aliased_samples_snapshotted_; }
    int64_t peak_capacity() const { return peak_capacity_; }

private:
    // Moves the retained samples into a new array of `capacity` samples.
    void _allocate(int64_t capacity);
    bool may_share_memory(const char* lo, const char* hi) const;

    int64_t minimum_capacity_;
    std::shared_ptr<float[]> storage_;
    int64_t capacity_ = 0;
    int64_t start_ = 0;
    int64_t end_ = 0;
    int64_t base_ = 0;
    int64_t fed_ = 0;
    int64_t appended_samples_ = 0;
    int64_t moved_samples_ = 0;
    int64_t allocations_ = 0;
    int64_t aliased_samples_snapshotted_ = 0;
    int64_t peak_capacity_ = 0;
};

}  // namespace tv::m2

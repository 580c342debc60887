// The render-stream protocol's wire operations: messages from standard input,
// the READY line, frame records and flush end markers to standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv::m2 {

inline constexpr uint32_t kStepFlush = 0xFFFFFFFFu;
inline constexpr uint32_t kStepReset = 0xFFFFFFFEu;
inline constexpr uint32_t kMaxStepSamples = 1u << 24;
inline constexpr int32_t kFlushEnd = -1;

// The descriptor that carries the protocol's output: standard output as the
// process got it (1 unless the program moved it aside at start-up).
int protocol_output_fd();
void set_protocol_output_fd(int fd);

// The byte stream under standard input.
class ByteReader {
public:
    explicit ByteReader(int fd) : fd_(fd) {}
    // read_exact: fills n bytes, or returns false when the input ended first
    // (what arrived of the short message is dropped). Retries on EINTR; a read
    // error of the stream itself raises OSError.
    bool read_exact(void* dst, size_t n);

private:
    int fd_;
};

// A buffered byte writer under standard output; bytes reach the peer on flush.
class ByteWriter {
public:
    explicit ByteWriter(int fd, size_t capacity = size_t{1} << 16);
    void write(const void* data, size_t n);
    void flush();

private:
    int fd_;
    std::vector<char> buf_;
    size_t used_ = 0;
};

// write_frame: the index as int32 little-endian, then the frame's bytes; no flush.
void write_frame(ByteWriter& out, int32_t idx, const uint8_t* rgb, size_t n);

// One batch of frame records written piece by piece as its parts are made:
// each record goes into the writer at once, and the batch ends with one flush
// when it held any record. A record is anything with `index`, `data()` and
// `size()`.
class RecordBatch {
public:
    explicit RecordBatch(ByteWriter& out) : out_(out) {}
    template <class Records>
    void write(const Records& frames) {
        for (const auto& f : frames) {
            write_frame(out_, static_cast<int32_t>(f.index), f.data(), f.size());
            any_ = true;
        }
    }
    void finish() {
        if (any_) out_.flush();
    }

private:
    ByteWriter& out_;
    bool any_ = false;
};

// emit: every record in order, then one flush when there was any.
template <class Records>
void emit(ByteWriter& out, const Records& frames) {
    RecordBatch batch(out);
    batch.write(frames);
    batch.finish();
}

// The colour correction as the READY line describes it.
struct ColorInfo {
    std::string kind;    // "lut" or "gain_bias"
    std::string sha256;  // 64 lowercase hex digits
};

// "READY " + compact JSON {fps,width,height,sample_rate,color} + "\n".
std::string ready_line(const std::optional<ColorInfo>& color);

}  // namespace tv::m2

/*
 * Implements the render-stream wire operations: exact reads from the input descriptor, buffered
 * writes, frame records and the READY line. ByteWriter keeps bytes in its buffer until it is full
 * or flush is called. write_frame never flushes, so callers such as RecordBatch and emit flush
 * once per batch. The output descriptor is process-wide state that set_protocol_output_fd
 * replaces.
 */
#include "marlith2/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/files.h"
#include "marlith2/constants.h"

namespace tv::m2 {

namespace {
// Stays 1 until set_protocol_output_fd moves it.
int g_protocol_output_fd = 1;
}

int protocol_output_fd() { return g_protocol_output_fd; }

void set_protocol_output_fd(int fd) { g_protocol_output_fd = fd; }

bool ByteReader::read_exact(void* dst, size_t n) {
    if (n == 0) return true;
    // Any count short of n is reported as false.
    return tv::read_up_to(fd_, dst, n) == n;
}

ByteWriter::ByteWriter(int fd, size_t capacity) : fd_(fd), buf_(capacity) {}

void ByteWriter::write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    // Fits in the space left: copied, with no system call.
    if (used_ + n <= buf_.size()) {
        std::memcpy(buf_.data() + used_, p, n);
        used_ += n;
        return;
    }
    // Buffered bytes go out first, so the stream keeps the order of the write calls.
    if (used_ > 0) {
        tv::write_all(fd_, std::string_view(buf_.data(), used_));
        used_ = 0;
    }
    // With the default capacity of 65536, a 200000-byte frame bypasses the buffer, and so does a
    // payload of exactly 65536 bytes.
    if (n >= buf_.size()) {
        tv::write_all(fd_, std::string_view(p, n));  // large payloads go out straight from the caller's memory
        return;
    }
    std::memcpy(buf_.data(), p, n);
    used_ = n;
}

void ByteWriter::flush() {
    if (used_ > 0) {
        tv::write_all(fd_, std::string_view(buf_.data(), used_));
        used_ = 0;
    }
}

void write_frame(ByteWriter& out, int32_t idx, const uint8_t* rgb, size_t n) {
    uint8_t le[4];
    uint32_t u = static_cast<uint32_t>(idx);
    // kFlushEnd (-1) gives FF FF FF FF, and 258 gives 02 01 00 00.
    for (int k = 0; k < 4; ++k) le[k] = static_cast<uint8_t>(u >> (8 * k));
    out.write(le, 4);
    out.write(rgb, n);
}

std::string ready_line(const std::optional<ColorInfo>& color) {
    nlohmann::ordered_json hello;
    // ordered_json keeps insertion order, so the line always reads fps, width, height,
    // sample_rate, color.
    hello["fps"] = kFps;
    hello["width"] = kFrameWidth;
    hello["height"] = kFrameHeight;
    hello["sample_rate"] = kSampleRate;
    if (color) {
        nlohmann::ordered_json c;
        c["kind"] = color->kind;
        c["sha256"] = color->sha256;
        hello["color"] = c;
    } else {
        hello["color"] = nullptr;
    }
    // Compact separators; every character outside ASCII as \uXXXX.
    return "READY " + hello.dump(-1, ' ', true) + "\n";
}

}  // namespace tv::m2

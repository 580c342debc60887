// SHA-256 and MD5 digests as lowercase hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

std::string sha256_hex(std::string_view bytes);
// Streams the file in blocks of `block` bytes; OSError kinds on failure.
std::string sha256_file_hex(const std::string& path, size_t block = size_t{4} << 20);

std::array<uint8_t, 16> md5_bytes(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

}  // namespace tv

// Constants of the full-body module and the seed helpers offered to its caller.
#pragma once

#include "o2u/py.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tv::o2u {

inline constexpr int64_t HOP = 640;     // audio samples per block (one motion row per block)
inline constexpr int64_t C = 4;         // blocks per token
inline constexpr int64_t SWIN = 32000;  // samples in the audio encoder's window
inline constexpr int64_t TW = 200;      // blocks per alignment window; anchors every TW / 2
inline constexpr double SP8 = 8.030150753768844;  // trunk columns per block (the double nearest 1598/199)
inline constexpr std::array<std::pair<int, int>, 3> GROUPS{{{0, 4}, {4, 8}, {8, 12}}};
inline constexpr std::array<int64_t, 14> TBINS{0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000};
inline constexpr double PI = 3.141592653589793;  // math.pi
inline constexpr double RAD2DEG = 180.0 / PI;    // 57.29577951308232
inline constexpr int64_t BURN = 200;             // burn-in draws per AR(2) noise channel
inline constexpr std::array<int, 3> ROT{63, 64, 65};  // rotation-vector columns of a motion row
inline constexpr int64_t LEGACY_TRUNK_CROP_R = 5;     // trunk crop radius of a pack that names none
inline constexpr std::array<int, 2> ROWS_L{11, 13};   // left-eye keypoint rows taken from the eye bank
inline constexpr std::array<int, 2> ROWS_R{15, 16};   // right-eye keypoint rows taken from the eye bank
inline constexpr int64_t AR2_BLOCK = 1024;            // rows per AR(2) noise block (AR2Noise.BLOCK)

// The first four bytes of the MD5 digest of `bytes`, read big-endian.
uint32_t md5_u32(std::string_view bytes);

// The Python-facing seed helpers. `s.encode()` is called on the argument
// itself, so anything but text fails as it would in Python (bytes and numbers
// have no encode; a lone surrogate cannot be encoded).
uint32_t md5_seed(py::handle s);      // _md5
uint32_t item_seed(py::handle key);   // _md5(key) mod 2**31
uint32_t seed_of(py::handle tag, py::handle key);  // _md5(f"{tag}:{key}")

}  // namespace tv::o2u

// Constants of the full-body module. The module publishes most of them under
// their Python names (the name in parentheses), bound in module.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace tv::o2u {

inline constexpr int64_t kHop = 640;             // (HOP) audio samples per block, one motion row per block
inline constexpr int64_t kBlocksPerToken = 4;    // (C) blocks per token
inline constexpr int64_t kEncoderWindow = 32000; // (SWIN) samples in the audio encoder's window
inline constexpr int64_t kAlignWindow = 200;     // (TW) blocks per alignment window; anchors every kAlignWindow / 2
// (SP8) trunk columns per block, the double nearest 1598/199.
inline constexpr double kColumnsPerBlock = 8.030150753768844;
// (GROUPS) the trunk encoder's layer groups, [first, last) each.
inline constexpr std::array<std::pair<int, int>, 3> kGroups{{{0, 4}, {4, 8}, {8, 12}}};
// (TBINS) edges of the onset-gap bins, as the module first publishes them.
inline constexpr std::array<int64_t, 14> kOnsetGapBins{0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000};
inline constexpr int64_t kBurnIn = 200;           // (BURN) burn-in draws per AR(2) noise channel
inline constexpr std::array<int, 3> kRotCols{63, 64, 65};  // (ROT) rotation-vector columns of a motion row
inline constexpr int64_t kLegacyTrunkCropR = 5;   // (LEGACY_TRUNK_CROP_R) trunk crop radius of a pack that names none
inline constexpr std::array<int, 2> kEyeRowsLeft{11, 13};   // (ROWS_L) left-eye keypoint rows taken from the eye bank
inline constexpr std::array<int, 2> kEyeRowsRight{15, 16};  // (ROWS_R) right-eye keypoint rows taken from the eye bank
inline constexpr int64_t kAr2Block = 1024;        // (AR2Noise.BLOCK) rows per AR(2) noise block

}  // namespace tv::o2u

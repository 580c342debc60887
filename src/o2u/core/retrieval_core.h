// Bank-frame choice with hysteresis, free of Python: given each frame's
// distances to every bank frame, the nearest bank frame, unless the previous
// choice is within a factor `hyst` of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tv::o2u {

// D holds n rows of K distances (row-major); out receives n bank indices.
// prev may be negative (counted from the end, as NumPy indexes); one outside
// [-K, K) raises IndexError, K == 0 with n > 0 raises ValueError. Returns the
// last choice (prev unchanged for n == 0); nothing is written back on error.
std::optional<int64_t> choose_bank_frames(std::span<const double> D, int64_t K, double hyst,
                                          std::optional<int64_t> prev, std::span<int64_t> out);

}  // namespace tv::o2u

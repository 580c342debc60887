// The host's decision whether this process corrects the colours of its frames.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "marlith2/color.h"

namespace tv::m2 {

// The correction (or none) and the line that reports the outcome.
std::pair<std::shared_ptr<ColorCorrect>, std::string> load_color_correct(const std::string& bundle);

}  // namespace tv::m2

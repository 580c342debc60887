// The reader of "color.json": JSON as Python's json.loads reads it. Beyond
// strict JSON it accepts the literals NaN, Infinity and -Infinity, and a
// number too large for a float64 reads as infinity; a leading byte-order mark
// makes the text unparsable. Errors are ValueError with Python's wording
// ("Expecting value: line 1 column 1 (char 0)"), positions in characters.
#pragma once

#include <string_view>

#include "marlith2/json.h"

namespace tv::m2 {

tv::m2::Json parse_color_json(std::string_view text);

}  // namespace tv::m2

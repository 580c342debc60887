// JSON reading with the system's rules: the text must be UTF-8 without a byte
// order mark (a BOM makes it unparsable, as it does for Python's json.loads on
// text), and object keys keep their document order.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tv::m2 {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that any JSON reader of the
// system accepts; deeper text is unreadable. Copying, comparing and writing a
// parsed value recurse once per level, so every value read stays well inside
// a small thread stack (Python's own reader gives up near 1,000 levels).
inline constexpr int kJsonMaxDepth = 512;

// Parses `text`; raises ValueError (Python's JSONDecodeError is a ValueError)
// with a short reason when it is not one JSON document or nests deeper than
// kJsonMaxDepth.
Json parse_json(std::string_view text);

}  // namespace tv::m2

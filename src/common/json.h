// JSON reading with the system's rules: the text must be UTF-8 without a byte
// order mark (a BOM makes it unparsable, as it does for Python's json.loads on
// text), and object keys keep their document order.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tv {

using Json = nlohmann::ordered_json;

// Parses `text`; raises ValueError (Python's JSONDecodeError is a ValueError)
// with a short reason when it is not one JSON document.
Json parse_json(std::string_view text);

}  // namespace tv

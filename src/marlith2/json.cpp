#include "marlith2/json.h"

#include "common/errors.h"

namespace tv::m2 {

Json parse_json(std::string_view text) {
    // nlohmann's reader skips a leading BOM silently; Python's does not.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        value_error("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    // The reader itself keeps its open containers on the heap; the bound is
    // for what is done with the value afterwards. `depth` counts the
    // containers already open around the one that starts.
    auto limit = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kJsonMaxDepth)
            value_error("invalid JSON: nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limit);
    } catch (const nlohmann::json::parse_error& e) {
        value_error(std::string("invalid JSON: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        // e.g. a number too large for a double ("1e400"): still unreadable text.
        value_error(std::string("invalid JSON: ") + e.what());
    }
}

}  // namespace tv::m2

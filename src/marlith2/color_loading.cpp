/*
 * Decides for one bundle whether frames are colour-corrected: the environment switch comes first,
 * then the bundle's colour member is read under a size cap and parsed, and the result is the
 * correction or null together with one log line saying DISABLED, NOT APPLIED or APPLIED.
 */
#include "marlith2/color_loading.h"

#include "marlith2/bundle.h"
#include "marlith2/constants.h"

namespace tv::m2 {

std::pair<std::shared_ptr<ColorCorrect>, std::string> load_color_correct(const std::string& bundle) {
    const std::string prefix(kColorLogPrefix);
    if (!_color_enabled()) {
        return {nullptr, prefix + " DISABLED by " + std::string(kColorEnv) +
                             "=0 \u2014 the frames are the RAW model output and will NOT match a live session's "
                             "colours. This switch exists to isolate the renderer for measurement; it is not a "
                             "serving mode."};
    }
    Member raw = _member_bytes(bundle, {std::string(kColorMember)}, kJsonMemberMax);
    std::optional<std::string> bytes;
    if (raw) bytes = std::move(raw.bytes);
    // A member over kJsonMemberMax is refused by its length without being parsed; when raw is
    // false, bytes stays unset, which parse_color_correct takes as no member.
    ColorParse parsed = raw.too_long ? color_json_too_long(*raw.too_long, kJsonMemberMax)
                                     : parse_color_correct(bytes, bundle + "!" + std::string(kColorMember));
    if (!parsed.cc) {
        return {nullptr, prefix + " NOT APPLIED \u2014 " + parsed.message +
                             ". The frames are the raw model output. A container carries the correction only if its "
                             "producer packed one, so this says nothing about whether the identity HAS one; it is "
                             "not an error and the render proceeds."};
    }
    std::string line = prefix + " APPLIED \u2014 " + parsed.cc->describe();
    return {std::move(parsed.cc), std::move(line)};
}

}  // namespace tv::m2

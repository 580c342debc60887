// The JSON readers over any text: color.json as the colour loading reads and
// validates it (with the correction applied, described and hashed when it is
// accepted), and the host's common JSON reader with what the int8 selection
// and the shared-encoder policy do with a parsed manifest (compare, copy,
// write back).
#include <array>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "marlith2/color.h"
#include "marlith2/json.h"
#include "marlith2/q8gd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        tv::m2::ColorParse parsed = tv::m2::parse_color_correct(text, "fuzz!color.json");
        if (parsed.cc) {
            std::array<uint8_t, 3 * 256> rgb;
            for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i);
            parsed.cc->apply(rgb.data(), rgb.data(), rgb.size() / 3);
            (void)parsed.cc->describe();
            (void)tv::m2::color_descriptor(parsed.cc.get());
        }
    } catch (const tv::PyError& e) {
        fuzz::expected(e);
    }

    try {
        tv::m2::Json manifest = tv::m2::parse_json(text);
        tv::m2::Json copy = manifest;
        (void)copy.dump();
        tv::m2::Q8Bound bound = tv::m2::_q8gd_bound(manifest);
        (void)bound;
        (void)tv::m2::_q8gd_runtime_ok(manifest, std::string("1.0.0"));
    } catch (const tv::PyError& e) {
        fuzz::expected(e);
    }
    return 0;
}

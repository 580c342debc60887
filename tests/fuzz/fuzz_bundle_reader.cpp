// The bundle reader over one file of any content: container table, zip
// archive, listing, member reads with the bounds the host uses, model members
// found and streamed as the host stages them, and the JSON members read as
// the host reads them.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "marlith2/bundle.h"
#include "marlith2/color.h"
#include "marlith2/json.h"

namespace {

// Model members have no length bound in the host; here they get one, so that
// a fuzzed archive cannot ask for more memory than the fuzzer allows.
constexpr uint64_t kModelBound = uint64_t{1} << 20;

// Thrown by the model sink once a streamed member passes kModelBound.
struct Enough {};

template <class F>
void attempt(F f) {
    try {
        f();
    } catch (const tv::PyError& e) {
        fuzz::expected(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::InputFile file;
    const std::string& path = file.write(data, size);

    attempt([&] { tv::m2::_qva_toc(path); });
    attempt([&] { tv::m2::_listing(path); });
    attempt([&] { tv::m2::_member_bytes(path, {"canon.bin", "canon.f32"}, 74880 * 4); });
    attempt([&] { tv::m2::_member_bytes(path, {"combined_litert.tflite", "identity.tflite"}, kModelBound); });
    attempt([&] { tv::m2::_member_present(path, {"shared-enc.tflite", "combined_litert.tflite"}); });
    for (uint64_t room : {tv::m2::kAnyLength, kModelBound}) {
        attempt([&] {
            // Model members as the host stages them: judged by their declared
            // size against the room given, then streamed piece by piece.
            uint64_t seen = 0;
            try {
                tv::m2::_member_stream(
                    path, {"combined_litert.tflite", "identity.tflite"},
                    [&](std::string_view piece) {
                        if ((seen += piece.size()) > kModelBound) throw Enough{};
                    },
                    tv::m2::SinkRoom{room, "free in the fuzzer"});
            } catch (const Enough&) {
            }
        });
    }
    attempt([&] {
        tv::m2::Member m = tv::m2::_member_bytes(path, {"color.json"}, tv::m2::kJsonMemberMax);
        if (m && !m.too_long) tv::m2::parse_color_correct(m.bytes, "fuzz!color.json");
    });
    attempt([&] {
        tv::m2::Member m = tv::m2::_member_bytes(path, {"manifest.json"}, tv::m2::kJsonMemberMax);
        if (!m || m.too_long) return;
        tv::m2::Json doc = tv::m2::parse_json(m.bytes);
        if (auto it = doc.find("dependencies"); doc.is_object() && it != doc.end()) (void)it->dump();
    });
    return 0;
}

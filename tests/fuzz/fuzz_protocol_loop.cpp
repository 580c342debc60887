// The serving loop over any input stream: READY line, PCM steps, flush and
// reset words, desync and end of input, with the real renderer behind it and
// a model chain whose interpreters are stand-ins (zeros of the right shapes),
// so no runtime is needed.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "marlith2/chain.h"
#include "marlith2/constants.h"
#include "marlith2/protocol.h"
#include "marlith2/renderer.h"
#include "marlith2/serve.h"

namespace {

using tv::m2::Tensor;

// A signature that answers every call with the same zero-filled output.
class ZeroRunner : public tv::m2::litert::SignatureRunner {
public:
    ZeroRunner(std::vector<std::pair<std::string, std::vector<int64_t>>> inputs, std::vector<int64_t> out_shape)
        : inputs_(std::move(inputs)), out_(Tensor::zeros(std::move(out_shape))) {}
    std::vector<std::pair<std::string, std::vector<int64_t>>> input_details() override { return inputs_; }
    std::map<std::string, Tensor> run(const std::vector<tv::m2::litert::Input>&) override {
        return {{"output_0", out_}};  // shared storage: what the caller writes into it does not matter here
    }

private:
    std::vector<std::pair<std::string, std::vector<int64_t>>> inputs_;
    Tensor out_;
};

class FakeInterpreter : public tv::m2::litert::Interpreter {
public:
    FakeInterpreter() {
        constexpr int64_t lc = tv::m2::kLatentChannels, lh = tv::m2::kLatentHeight, lw = tv::m2::kLatentWidth;
        constexpr int64_t na = tv::m2::kAudioTokens, ca = tv::m2::kTokenValues, ctx = tv::m2::kHistoryLatents;
        constexpr int64_t fh = tv::m2::kFrameHeight, fw = tv::m2::kFrameWidth;
        runners_["enc"] = std::make_shared<ZeroRunner>(Details{{"args_0", {1, tv::m2::kTempoSamples}}}, Shape{1, 8});
        runners_["tok14"] = std::make_shared<ZeroRunner>(Details{{"args_0", {1, 8}}}, Shape{1, 14, na, ca});
        runners_["step"] = std::make_shared<ZeroRunner>(
            Details{{"args_0", {1, lc, ctx, lh, lw}}, {"args_1", {1, na, ca}}}, Shape{1, lc, lh, lw});
        runners_["dec16"] = std::make_shared<ZeroRunner>(Details{{"args_0", {16, 36, lh, lw}}}, Shape{16, 3, fh, fw});
        runners_["dec8"] = std::make_shared<ZeroRunner>(Details{{"args_0", {8, 36, lh, lw}}}, Shape{8, 3, fh, fw});
    }
    std::vector<std::string> signature_names() override {
        std::vector<std::string> names;
        for (const auto& [name, r] : runners_) names.push_back(name);
        return names;
    }
    std::shared_ptr<tv::m2::litert::SignatureRunner> runner(const std::string& name) override {
        return runners_.at(name);
    }

private:
    using Details = std::vector<std::pair<std::string, std::vector<int64_t>>>;
    using Shape = std::vector<int64_t>;
    std::map<std::string, std::shared_ptr<tv::m2::litert::SignatureRunner>> runners_;
};

std::shared_ptr<tv::m2::LitertChain> fake_chain() {
    std::vector<float> canon(static_cast<size_t>(tv::m2::kLatentChannels) * tv::m2::kLatentPlane, 0.5f);
    return std::make_shared<tv::m2::LitertChain>(
        std::vector<std::string>{"fake.tflite"}, canon.data(), static_cast<int64_t>(canon.size()), 1,
        [](const std::string&, int) { return std::make_unique<FakeInterpreter>(); });
}

// The loop's log lines would drown the fuzzer's own report: the C stream
// stderr points at /dev/null while the loop runs (sanitizer reports write to
// the descriptor itself and still arrive).
struct QuietLog {
    FILE* saved = stderr;
    QuietLog() {
        static FILE* null = std::fopen("/dev/null", "w");
        if (null) stderr = null;
    }
    ~QuietLog() { stderr = saved; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<tv::m2::LitertChain> chain = fake_chain();
    static int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    static fuzz::InputFile input;
    input.write(data, size);
    const int in_fd = ::open(input.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0 || sink < 0) std::abort();

    tv::m2::Renderer renderer(chain, nullptr);
    tv::m2::ByteReader in(in_fd);
    tv::m2::ByteWriter out(sink);
    {
        QuietLog quiet;
        try {
            tv::m2::_serve(renderer, "fake.tflite", in, out, [] { return 0.0; });
        } catch (const tv::PyError& e) {
            // Nothing here can fail for a reason outside the loop (the output
            // is /dev/null, the models answer): any error is a fault.
            std::fprintf(quiet.saved, "fuzz: the serving loop raised %s\n", e.describe().c_str());
            std::abort();
        }
    }
    ::close(in_fd);
    return 0;
}

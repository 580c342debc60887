/*
 * Loads one or more LiteRT model files into interpreters and collects the named signature runners
 * they offer. Each model stage then runs as a call that feeds named inputs and returns the single
 * "output_0" tensor, reshaped to that stage's shape. The constructor requires every needed
 * signature, works out which "step" input holds the latent history, and keeps the canonical latent
 * that new_hist tiles into a fresh history. shift_hist rolls that history forward one latent, in
 * place, in the layout run_step takes. Decoding runs only in fixed batches of 16 or 8.
 */
#include "marlith2/chain.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/errors.h"
#include "marlith2/constants.h"
#include "marlith2/staging.h"

namespace tv::m2 {
namespace {

// ['a', 'b']: every item in single quotes, backslashes doubled.
std::string quoted_list(const std::vector<std::string>& items) {
    // Only backslashes are doubled and quotes inside an item are left alone, so an item a\b
    // becomes 'a\\b'; an empty list gives "[]".
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        for (char ch : items[i]) {
            if (ch == '\\') out += '\\';
            out += ch;
        }
        out += '\'';
    }
    return out + "]";
}

// Takes the result map as an rvalue so the tensor can be moved out; a model with no "output_0"
// entry raises through tv::key_error.
Tensor output_0(std::map<std::string, Tensor>&& outputs) {
    auto it = outputs.find("output_0");
    if (it == outputs.end()) tv::key_error("'output_0'");
    return std::move(it->second);
}

// Every stage call passes through here, so each signature's result must be named "output_0"; the
// input tensors behind the pointers must stay alive until the run returns.
Tensor run_with(litert::SignatureRunner& r, std::vector<litert::Input> inputs) {
    return output_0(r.run(inputs));
}

// Values in one decoded frame; this is the stride between frames in a decoder output and in
// run_dec_batch's result.
constexpr int64_t kFrameValues = 3LL * kFrameHeight * kFrameWidth;

}  // namespace

LitertChain::LitertChain(const std::vector<std::string>& tflite_paths, const float* canon, int64_t canon_size,
                         int threads, litert::InterpreterFactory factory) {
    if (!factory) factory = litert::bind_runtime();

    std::map<std::string, Runner> runners;
    for (const auto& path : tflite_paths) {
        // Paths are opened in order and a name already taken is skipped, so when two models offer
        // the same signature the earlier path's runner is used.
        its_.push_back(factory(path, threads));
        auto& it = *its_.back();
        for (const auto& name : it.signature_names())
            if (!runners.count(name)) runners.emplace(name, it.runner(name));
    }

    // Reached once every interpreter exists and before the signature check, so it runs even when
    // that check raises.
    _release_staged(tflite_paths);

    std::vector<std::string> missing;
    for (auto name : kSignatures)
        if (!runners.count(std::string(name))) missing.emplace_back(name);
    if (!missing.empty()) {
        std::vector<std::string> have;
        for (const auto& [name, r] : runners) have.push_back(name);  // std::map: sorted by byte
        tv::runtime_error("LiteRT chain missing signature(s) " + quoted_list(missing) + " across " +
                          quoted_list(tflite_paths) + " (have " + quoted_list(have) +
                          "); need combined_litert.tflite OR shared-enc.tflite + identity.tflite");
    }
    enc_ = runners["enc"];
    tok_ = runners["tok14"];
    step_ = runners["step"];
    dec16_ = runners["dec16"];
    dec8_ = runners["dec8"];

    // The history input is the first "step" input that input_details reports with five dimensions,
    // falling back to "args_0"; with a 5-D "args_1", hist_key_ is "args_1" and atok_key_ is
    // "args_0".
    hist_key_ = "args_0";
    for (const auto& [name, shape] : step_->input_details()) {
        if (shape.size() == 5) {
            hist_key_ = name;
            break;
        }
    }
    atok_key_ = hist_key_ == "args_0" ? "args_1" : "args_0";

    // A count other than LC x PLANE raises ValueError worded as a failed reshape.
    if (canon_size != static_cast<int64_t>(kLatentChannels) * kLatentPlane)
        tv::value_error(Tensor::reshape_message(canon_size, {kLatentChannels, kLatentPlane}));
    canon_ = Tensor::copy_of(canon, {kLatentChannels, kLatentPlane});
}

Tensor LitertChain::new_hist() const {
    // Laid out channel-major: slot t of channel c starts at (c*CTX + t)*PLANE, and every slot of
    // channel c gets channel c's plane of canon_.
    Tensor h = Tensor::empty({1, kLatentChannels, kHistoryLatents, kLatentHeight, kLatentWidth});
    for (int c = 0; c < kLatentChannels; ++c)
        for (int t = 0; t < kHistoryLatents; ++t)
            std::memcpy(h.data + (static_cast<int64_t>(c) * kHistoryLatents + t) * kLatentPlane,
                        canon_.data + static_cast<int64_t>(c) * kLatentPlane, sizeof(float) * kLatentPlane);
    return h;
}

void LitertChain::shift_hist(Tensor& h, const Tensor& lat) {
    // Only element counts are checked, so any shape with the right count passes for h and for lat.
    if (h.size() != static_cast<int64_t>(kLatentChannels) * kHistoryLatents * kLatentPlane)
        tv::value_error(
            Tensor::reshape_message(h.size(), {1, kLatentChannels, kHistoryLatents, kLatentHeight, kLatentWidth}));
    if (lat.size() != static_cast<int64_t>(kLatentChannels) * kLatentPlane)
        tv::value_error(Tensor::reshape_message(lat.size(), {kLatentChannels, kLatentHeight, kLatentWidth}));
    for (int c = 0; c < kLatentChannels; ++c) {
        float* ch = h.data + static_cast<int64_t>(c) * kHistoryLatents * kLatentPlane;
        // memmove is needed because source and destination overlap; slot 0 is dropped, so with CTX
        // 3 the slots [a, b, c] become [b, c, new].
        std::memmove(ch, ch + kLatentPlane, sizeof(float) * (kHistoryLatents - 1) * kLatentPlane);
        std::memcpy(ch + static_cast<int64_t>(kHistoryLatents - 1) * kLatentPlane,
                    lat.data + static_cast<int64_t>(c) * kLatentPlane, sizeof(float) * kLatentPlane);
    }
}

Tensor LitertChain::run_enc(const Tensor& tempo) {
    Tensor x = tempo.reshaped({1, kTempoSamples});
    return run_with(*enc_, {{"args_0", &x}});
}

Tensor LitertChain::run_tok(const Tensor& feats) {
    return run_with(*tok_, {{"args_0", &feats}}).reshaped({14, kAudioTokens, kTokenValues});
}

Tensor LitertChain::run_step(const Tensor& hist, const Tensor& atok) {
    Tensor tok = atok.reshaped({1, kAudioTokens, kTokenValues});
    return run_with(*step_, {{hist_key_, &hist}, {atok_key_, &tok}})
        .reshaped({kLatentChannels, kLatentHeight, kLatentWidth});
}

Tensor LitertChain::dec_run(int64_t batch, const Tensor& input) {
    // Only 16 selects dec16_; any other value runs dec8_ but still reshapes with the given batch.
    Tensor out = run_with(batch == 16 ? *dec16_ : *dec8_, {{"args_0", &input}});
    return out.reshaped({batch, 3, kFrameHeight, kFrameWidth});
}

namespace {

// Row geometry of a decoder input: values per frame and the frame's shape.
int64_t check_rows(const Tensor& xs, int64_t n, std::vector<int64_t>& row_shape) {
    // row is the product of the dimensions after the first, which is 1 for one-dimensional input.
    if (xs.ndim() < 1) tv::value_error("decoder input needs a frame axis");
    if (xs.shape[0] < n)
        tv::value_error("decoder input holds " + std::to_string(xs.shape[0]) + " frames, fewer than " +
                        std::to_string(n));
    row_shape.assign(xs.shape.begin() + 1, xs.shape.end());
    int64_t row = 1;
    for (int64_t d : row_shape) row *= d;
    return row;
}

std::vector<int64_t> with_batch(int64_t b, const std::vector<int64_t>& row_shape) {
    std::vector<int64_t> s{b};
    s.insert(s.end(), row_shape.begin(), row_shape.end());
    return s;
}

}  // namespace

std::vector<Tensor> LitertChain::run_dec_frames(const Tensor& xs, int64_t n) {
    std::vector<Tensor> frames;
    // A non-positive n returns no frames and does not inspect xs.
    if (n <= 0) return frames;
    std::vector<int64_t> row_shape;
    const int64_t row = check_rows(xs, n, row_shape);
    frames.reserve(static_cast<size_t>(n));
    for (int64_t done = 0; done < n;) {
        const int64_t rem = n - done;
        // More than 8 remaining frames take the 16 batch. For n = 21 that is 16 frames, then 5
        // frames padded with 3 zero rows; for n = 9 it is a single 16 batch with 7 zero rows.
        const int64_t B = rem > 8 ? 16 : 8;
        const int64_t take = std::min(rem, B);
        Tensor input;
        // A full batch reads xs through view at the current offset; only a short batch is built as
        // zeros with its take rows copied in.
        if (take == B) {
            input = xs.view(done * row, with_batch(B, row_shape));
        } else {
            input = Tensor::zeros(with_batch(B, row_shape));
            std::memcpy(input.data, xs.data + done * row, sizeof(float) * static_cast<size_t>(take * row));
        }
        Tensor out = dec_run(B, input);
        // Only the first take outputs are kept, each a view into this batch's output, so padding
        // frames are dropped.
        for (int64_t k = 0; k < take; ++k) frames.push_back(out.view(k * kFrameValues, {3, kFrameHeight, kFrameWidth}));
        done += take;
    }
    return frames;
}

Tensor LitertChain::run_dec_batch(const Tensor& xs, int64_t n) {
    // n = 0 still needs xs to have a frame axis, and yields a (0, 3, FH, FW) result with no
    // decoder run.
    if (n < 0) tv::value_error("negative dimensions are not allowed");
    std::vector<int64_t> row_shape;
    const int64_t row = check_rows(xs, n, row_shape);
    Tensor result = Tensor::empty({n, 3, kFrameHeight, kFrameWidth});
    for (int64_t done = 0; done < n;) {
        const int64_t rem = n - done;
        const int64_t B = rem > 8 ? 16 : 8;
        const int64_t take = std::min(rem, B);
        // Unlike run_dec_frames, every batch here is copied into a zeroed input, full ones
        // included.
        Tensor input = Tensor::zeros(with_batch(B, row_shape));
        std::memcpy(input.data, xs.data + done * row, sizeof(float) * static_cast<size_t>(take * row));
        Tensor out = dec_run(B, input);
        std::memcpy(result.data + done * kFrameValues, out.data, sizeof(float) * static_cast<size_t>(take * kFrameValues));
        done += take;
    }
    return result;
}

}  // namespace tv::m2

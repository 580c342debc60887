/*
 * Turns fed PCM into frame records one chunk at a time. feed appends to the sliding buffer and
 * refreshes a mirror of its pointers. ready_chunks renders each chunk whose need() is met, and
 * flush_chunks renders the remaining chunks with missing audio as zeros. Each chunk stretches its
 * window by WSOLA, then runs the encoder and tokenizer, one step per latent through the shared
 * history, and the decoder, before converting the frames to RGB. After each chunk ci_ advances and
 * audio before the next window's start is dropped, so window() must never be asked for audio below
 * the buffer's base.
 */
#include "marlith2/renderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/errors.h"
#include "marlith2/constants.h"
#include "marlith2/dec_inputs.h"
#include "marlith2/rgb.h"
#include "marlith2/wsola.h"

namespace tv::m2 {
namespace {

constexpr double kTempoFactor = 1.25;  // WIN_SAMPLES -> TEMPO_SAMPLES

double now() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Chunks 0 and 1 both read from sample 0. Chunk ci >= 2 starts ci - 1 steady chunks in, so ci = 3
// starts at 2 * kSteadyFrames * kSamplesPerFrame.
int64_t window_start(int64_t ci) { return (ci <= 1 ? 0 : (ci - 1) * kSteadyFrames) * kSamplesPerFrame; }

}  // namespace

const uint8_t* RgbChunk::frame(int64_t k) const { return bytes.get() + static_cast<std::size_t>(k) * kRgbFrameBytes; }

Renderer::Renderer(std::shared_ptr<LitertChain> chain, std::shared_ptr<const ColorCorrect> cc)
    : chain_(std::move(chain)), cc_(std::move(cc)), rgb_threads_(tv::m2::rgb_threads()) {
    reset();
}

// sync_audio must follow the new buffer, or the mirror would keep pointing into the replaced one.
void Renderer::reset() {
    pcm_ = std::make_unique<SlidingPcm>();
    sync_audio();
    ci_ = 0;
    hist_ = chain_->new_hist();
    prev_lat_.reset();
    px_frame_ = 3;
    c_wall_ = 0.0;
    c_n_ = 0;
}

// Needed after every append or discard, since either may move the live samples and change the
// base.
void Renderer::sync_audio() {
    buf_ = pcm_->live_data();
    buf_len_ = pcm_->live_samples();
    buf_base_ = pcm_->base();
    fed_samples_ = pcm_->fed();
    audio_compaction_samples_ = pcm_->moved_samples();
}

void Renderer::feed(const void* data, std::size_t n, std::ptrdiff_t stride_bytes) {
    pcm_->append(data, n, stride_bytes);
    sync_audio();
}

// Takes the lesser of the window's end and the end of the chunk's own audio, so a chunk can render
// before its whole window is fed.
int64_t Renderer::need(int64_t ci) {
    return std::min(window_start(ci) + kWindowSamples, (ci + 1) * static_cast<int64_t>(kSamplesPerChunk));
}

std::vector<float> Renderer::window(int64_t ci) const {
    const int64_t s0 = window_start(ci);
    // hi is also clamped to the samples fed so far. The rest of w stays zero, which is how flush
    // renders audio that never arrived.
    const int64_t hi = std::min({s0 + kWindowSamples, (ci + 1) * static_cast<int64_t>(kSamplesPerChunk), fed_samples_});
    std::vector<float> w(kWindowSamples, 0.0f);
    if (hi > s0) {
        if (s0 < buf_base_) tv::runtime_error("consumed audio context requested");
        std::memcpy(w.data(), buf_ + (s0 - buf_base_), sizeof(float) * static_cast<std::size_t>(hi - s0));
    }
    return w;
}

std::vector<FrameRecord> Renderer::process_chunk(int64_t ci) {
    const double t0 = now();
    double models = 0.0;
    const int64_t blk = ci == 0 ? kFirstChunkLatents : kSteadyLatents;
    const int64_t row_base = ci == 0 ? 0 : 6;

    std::vector<float> w = window(ci);
    Tensor tempo = Tensor::empty({wsola_out_len(kWindowSamples, kTempoFactor)});
    tempo_wsola(w.data(), w.size(), kTempoFactor, tempo.data);
    for (int64_t i = 0; i < tempo.size(); ++i) tempo.data[i] *= 3.0f;

    double tm = now();
    Tensor feats = chain_->run_enc(tempo);
    Tensor tok = chain_->run_tok(feats);
    models += now() - tm;

    std::vector<Tensor> lats;
    lats.reserve(static_cast<std::size_t>(blk));
    for (int64_t j = 0; j < blk; ++j) {
        Tensor atok = tok.view((row_base + j) * kAudioTokens * kTokenValues, {kAudioTokens, kTokenValues});
        tm = now();
        // Each step reads hist_ and shift_hist then folds the new latent into it, so the steps
        // must run in order.
        Tensor lat = chain_->run_step(hist_, atok);
        models += now() - tm;
        LitertChain::shift_hist(hist_, lat);
        lats.push_back(std::move(lat));
    }

    // prev_lat_ carries the previous chunk's last latent. Chunk 0 after a reset passes none.
    DecInputs dec = build_dec_inputs(lats, blk, prev_lat_ ? &*prev_lat_ : nullptr);
    tm = now();
    std::vector<Tensor> px = chain_->run_dec_frames(dec.xs, dec.n);
    models += now() - tm;
    const int64_t n = dec.n;
    dec = DecInputs{};
    prev_lat_ = lats[static_cast<std::size_t>(blk - 1)];

    auto chunk = std::make_shared<RgbChunk>();
    chunk->n = n;
    // The allocation covers at least one frame, so the array is never zero-sized even when n is 0.
    chunk->bytes.reset(new uint8_t[static_cast<std::size_t>(std::max<int64_t>(n, 1)) * kRgbFrameBytes]);
    std::vector<DecoderFrame> frames;
    frames.reserve(px.size());
    for (auto& f : px) frames.push_back(DecoderFrame::f32(f.data));
    tm = now();
    px_to_rgb888_chunk(frames, cc_.get(), rgb_threads_, chunk->bytes.get());
    const double rgb = now() - tm;
    tm = now();
    px.clear();
    const double release = now() - tm;

    std::vector<FrameRecord> records;
    records.reserve(static_cast<std::size_t>(n + kPresentDelayFrames));
    std::shared_ptr<const RgbChunk> shared = chunk;
    for (int64_t k = 0; k < n; ++k) {
        // The stream's first frame is recorded 1 + kPresentDelayFrames times, with every copy
        // sharing the same bytes. Indices continue from px_frame_, which starts at 3.
        const int copies = (ci == 0 && k == 0) ? 1 + kPresentDelayFrames : 1;
        for (int c = 0; c < copies; ++c) records.push_back(FrameRecord{static_cast<int32_t>(px_frame_++), shared, k});
    }

    const double total = now() - t0;
    c_wall_ += total;
    c_n_ += 1;
    last_times_ = ChunkTimes{total, models, rgb, release};
    return records;
}

namespace {

// Lets the vector forms reuse the sink forms by appending each chunk's records in turn.
std::vector<FrameRecord> collect(const std::function<void(const Renderer::ChunkSink&)>& render) {
    std::vector<FrameRecord> out;
    render([&out](std::vector<FrameRecord>&& recs) {
        out.insert(out.end(), std::make_move_iterator(recs.begin()), std::make_move_iterator(recs.end()));
    });
    return out;
}

}  // namespace

std::vector<FrameRecord> Renderer::ready_chunks() {
    return collect([this](const ChunkSink& sink) { ready_chunks(sink); });
}

void Renderer::ready_chunks(const ChunkSink& sink) {
    while (fed_samples_ >= need(ci_)) {
        auto recs = process_chunk(ci_);
        ci_ += 1;
        // Trimming after ci_ advances drops only the audio before the next chunk's window start.
        trim_audio();
        sink(std::move(recs));
    }
}

std::vector<FrameRecord> Renderer::flush_chunks() {
    return collect([this](const ChunkSink& sink) { flush_chunks(sink); });
}

void Renderer::flush_chunks(const ChunkSink& sink) {
    const int64_t fed = fed_samples_;
    const int64_t end_fi = (fed + kSamplesPerFrame - 1) / kSamplesPerFrame - 1;  // fed >= 0: floor division
    // With fed = 0, end_fi = -1 and (-1 + 43) / 32 gives 1 chunk. With fed equal to 100 frames'
    // worth, end_fi = 99 and 142 / 32 gives 4 chunks. Chunks that ready_chunks already rendered
    // are not redone.
    const int64_t n_chunks = std::max<int64_t>((end_fi + 12 + 31) / 32, 1);
    while (ci_ < n_chunks) {
        auto recs = process_chunk(ci_);
        ci_ += 1;
        trim_audio();
        sink(std::move(recs));
    }
}

void Renderer::trim_audio() {
    pcm_->discard_before(window_start(ci_));
    sync_audio();
}

std::optional<double> Renderer::rtf() const {
    if (c_n_ == 0) return std::nullopt;
    // Divides the mean chunk wall time by the seconds of frames a steady chunk yields, so a value
    // below 1 means rendering runs faster than real time.
    return (c_wall_ / static_cast<double>(c_n_)) / (static_cast<double>(kSteadyFrames) / kFps);
}

}  // namespace tv::m2

// Renderer: one stream of 16 kHz float32 PCM, fed in pieces of any length,
// into numbered 720 x 416 RGB888 frames, a chunk at a time. Chunk 0 renders
// 6 latents (21 frames, the first one sent twice) as soon as 25600 samples
// are in; chunk c >= 1 renders 8 latents (32 frames) from the window that
// starts at (c - 1) * 25600 once that window's 44000 samples are in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "marlith2/chain.h"
#include "marlith2/color.h"
#include "marlith2/constants.h"
#include "marlith2/pcm_buffer.h"
#include "marlith2/tensor.h"

namespace tv::m2 {

namespace testing {
struct RendererAccess;
}

// The RGB888 frames of one rendered chunk: n frames of FH * FW * 3 bytes,
// one after the other in one array that is never written after conversion.
struct RgbChunk {
    std::unique_ptr<uint8_t[]> bytes;
    int64_t n = 0;
    const uint8_t* frame(int64_t k) const;
};

// One frame record: the frame index and the frame's bytes, which point into
// the chunk's array (kept alive by `chunk`); nothing is copied per frame, and
// the two records of a stream's first frame point at the same bytes.
struct FrameRecord {
    int32_t index;
    std::shared_ptr<const RgbChunk> chunk;
    int64_t k;  // frame number within the chunk
    const uint8_t* data() const { return chunk->frame(k); }
    static constexpr std::size_t size() { return static_cast<std::size_t>(kFrameHeight) * kFrameWidth * 3; }
};

// Where the last rendered chunk's time went, in seconds.
struct ChunkTimes {
    double total = 0;    // the whole chunk, as counted in chunk_wall()
    double models = 0;   // encoder, tokenizer, latent steps and decoder calls
    double rgb = 0;      // RGB conversion
    double release = 0;  // dropping the decoder's output arrays (the runtime makes new ones per call)
};

class Renderer {
public:
    Renderer(std::shared_ptr<LitertChain> chain, std::shared_ptr<const ColorCorrect> cc = nullptr);

    // Appends n float32 samples read from `data`, `stride_bytes` apart (the
    // bytes need not be aligned). Renders nothing.
    void feed(const void* data, std::size_t n, std::ptrdiff_t stride_bytes = sizeof(float));
    // Receives the records of one rendered chunk, in index order, as soon as
    // the chunk is ready; the chunk's frames are freed once it lets them go.
    using ChunkSink = std::function<void(std::vector<FrameRecord>&&)>;

    // Renders every chunk whose audio is complete; their records in index order.
    std::vector<FrameRecord> ready_chunks();
    // The same, handing each chunk's records to `sink` before the next chunk
    // is rendered, so one long step never holds more than a chunk of frames.
    void ready_chunks(const ChunkSink& sink);
    // Renders the chunks the audio fed so far still needs, missing audio as zeros.
    std::vector<FrameRecord> flush_chunks();
    void flush_chunks(const ChunkSink& sink);
    // Starts a new stream: new buffer and history, numbering from 3 again.
    void reset();
    // Mean wall time per chunk over the 1.6 s a steady chunk covers; none before any chunk.
    std::optional<double> rtf() const;

    const std::shared_ptr<LitertChain>& chain() const { return chain_; }
    const ColorCorrect* cc() const { return cc_.get(); }
    const std::shared_ptr<const ColorCorrect>& cc_shared() const { return cc_; }
    int rgb_threads() const { return rgb_threads_; }
    const SlidingPcm& pcm() const { return *pcm_; }
    const ChunkTimes& last_chunk_times() const { return last_times_; }
    // Chunks rendered since the last reset, and their wall time in seconds.
    int64_t chunk_count() const { return c_n_; }
    double chunk_wall() const { return c_wall_; }

private:
    // The test-only module reaches the internals below through this.
    friend struct testing::RendererAccess;

    // Samples fed before chunk ci can render.
    static int64_t need(int64_t ci);
    // Chunk ci's audio window, missing audio as zeros.
    std::vector<float> window(int64_t ci) const;
    std::vector<FrameRecord> process_chunk(int64_t ci);
    // Drops the audio no later chunk reads.
    void trim_audio();
    // Refreshes the audio mirror below from the buffer.
    void sync_audio();

    // The audio mirror (absolute sample indices) and the stream state.
    const float* buf_ = nullptr;
    int64_t buf_len_ = 0;
    int64_t buf_base_ = 0;
    int64_t fed_samples_ = 0;
    int64_t audio_compaction_samples_ = 0;
    int64_t ci_ = 0;
    Tensor hist_;
    std::optional<Tensor> prev_lat_;
    int64_t px_frame_ = 3;
    double c_wall_ = 0.0;
    int64_t c_n_ = 0;

    std::shared_ptr<LitertChain> chain_;
    std::shared_ptr<const ColorCorrect> cc_;
    int rgb_threads_;
    std::unique_ptr<SlidingPcm> pcm_;
    ChunkTimes last_times_;
};

}  // namespace tv::m2

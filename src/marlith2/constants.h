// Stream constants and names shared by bundle loading, the model chain, the
// renderer and the host program.
#pragma once

#include <array>
#include <string_view>

namespace tv::m2 {

// The system's own short names of these values (SR, SPF, LC, ...) are kept in
// the comments; the comments elsewhere in the host use them too.
inline constexpr int kSampleRate = 16000;             // SR: PCM samples per second
inline constexpr int kSamplesPerFrame = 800;          // SPF: PCM samples per video frame
inline constexpr int kSamplesPerChunk = 25600;        // SPC: PCM samples per steady chunk
inline constexpr int kFps = 20;                       // FPS: video frames per second
inline constexpr int kWindowSamples = 44000;          // WIN_SAMPLES: audio window of one chunk
inline constexpr int kTempoSamples = 35200;           // TEMPO_SAMPLES: that window after the tempo stage
inline constexpr int kFirstChunkLatents = 6;          // CHUNK0_LAT: latents of a stream's first chunk
inline constexpr int kSteadyLatents = 8;              // STEADY_LAT: latents of every later chunk
inline constexpr int kSteadyFrames = 32;              // STEADY_PX: frames of every later chunk
inline constexpr int kPresentDelayFrames = 1;         // PRESENT_DELAY_FRAMES
inline constexpr int kLatentChannels = 16;            // LC: latent channels
inline constexpr int kLatentHeight = 90;              // LH: latent plane height
inline constexpr int kLatentWidth = 52;               // LW: latent plane width
inline constexpr int kLatentPlane = kLatentHeight * kLatentWidth;  // PLANE: 4680
inline constexpr int kHistoryLatents = 16;            // CTX: latents in the step model's history
inline constexpr int kAudioTokens = 16;               // NA: audio tokens per latent step
inline constexpr int kTokenValues = 384;              // CA: values per audio token
inline constexpr int kFrameHeight = 720;              // FH: frame height
inline constexpr int kFrameWidth = 416;               // FW: frame width
inline constexpr int kFramePixels = kFrameHeight * kFrameWidth;  // HWPX
inline constexpr int kDecoderInputValues = 36 * kLatentPlane;    // FRAME36: one frame's decoder input
inline constexpr int kWsolaSegment = 1312;            // SR_WSOLA_SEGMENT
inline constexpr int kWsolaOverlap = 192;             // SR_WSOLA_OVERLAP
inline constexpr int kWsolaSearch = 235;              // SR_WSOLA_SEARCH

// The signatures every model chain needs.
inline constexpr std::array<std::string_view, 5> kSignatures = {"enc", "tok14", "step", "dec16", "dec8"};

inline constexpr std::string_view kColorMember = "color.json";
inline constexpr std::string_view kColorEnv = "MARLITH2_COLOR_CORRECT";
inline constexpr std::string_view kColorLogPrefix = "colour-correct:";
inline constexpr std::string_view kRgbThreadsEnv = "MARLITH2_RGB_THREADS";
inline constexpr std::string_view kCombinedMember = "combined_litert.tflite";
inline constexpr std::string_view kQ8gdMember = "combined_litert_q8gd.tflite";
inline constexpr std::string_view kQ8gdHeaderKey = "litert_q8gd";
inline constexpr std::string_view kQ8gdEnv = "MARLITH2_Q8GD";
inline constexpr std::array<std::string_view, 2> kInt8DotFlags = {"avx512_vnni", "avx_vnni"};
inline constexpr std::string_view kQ8gdLog = "[q8gd]";

}  // namespace tv::m2

// Stream constants and names shared by bundle loading, the model chain, the
// renderer and the host program.
#pragma once

#include <array>
#include <string_view>

namespace tv::m2 {

inline constexpr int SR = 16000;              // PCM samples per second
inline constexpr int SPF = 800;               // PCM samples per video frame
inline constexpr int SPC = 25600;             // PCM samples per steady chunk
inline constexpr int FPS = 20;                // video frames per second
inline constexpr int WIN_SAMPLES = 44000;     // audio window of one chunk
inline constexpr int TEMPO_SAMPLES = 35200;   // that window after the tempo stage
inline constexpr int CHUNK0_LAT = 6;          // latents of a stream's first chunk
inline constexpr int STEADY_LAT = 8;          // latents of every later chunk
inline constexpr int STEADY_PX = 32;          // frames of every later chunk
inline constexpr int PRESENT_DELAY_FRAMES = 1;
inline constexpr int LC = 16;                 // latent channels
inline constexpr int LH = 90;                 // latent plane height
inline constexpr int LW = 52;                 // latent plane width
inline constexpr int PLANE = LH * LW;         // 4680
inline constexpr int CTX = 16;                // latents in the step model's history
inline constexpr int NA = 16;                 // audio tokens per latent step
inline constexpr int CA = 384;                // values per audio token
inline constexpr int FH = 720;                // frame height
inline constexpr int FW = 416;                // frame width
inline constexpr int HWPX = FH * FW;
inline constexpr int FRAME36 = 36 * PLANE;
inline constexpr int SR_WSOLA_SEGMENT = 1312;
inline constexpr int SR_WSOLA_OVERLAP = 192;
inline constexpr int SR_WSOLA_SEARCH = 235;

inline constexpr std::array<std::string_view, 5> kSignatures = {"enc", "tok14", "step", "dec16", "dec8"};

inline constexpr std::string_view COLOR_MEMBER = "color.json";
inline constexpr std::string_view COLOR_ENV = "MARLITH2_COLOR_CORRECT";
inline constexpr std::string_view COLOR_LOG_PREFIX = "colour-correct:";
inline constexpr std::string_view RGB_THREADS_ENV = "MARLITH2_RGB_THREADS";
inline constexpr std::string_view COMBINED_MEMBER = "combined_litert.tflite";
inline constexpr std::string_view Q8GD_MEMBER = "combined_litert_q8gd.tflite";
inline constexpr std::string_view Q8GD_HEADER_KEY = "litert_q8gd";
inline constexpr std::string_view Q8GD_ENV = "MARLITH2_Q8GD";
inline constexpr std::array<std::string_view, 2> INT8_DOT_FLAGS = {"avx512_vnni", "avx_vnni"};
inline constexpr std::string_view Q8GD_LOG = "[q8gd]";

}  // namespace tv::m2

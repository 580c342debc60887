// The binding functions of talvorin._open, each adding one area's names to the
// module. module.cpp calls them in this order when the module loads; the
// logic they bind lives beside them in plain headers.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::open {

// AvatarError, Failed, InvalidAvatar, NotSupported and refuse of talvorin._errors.
void bind_user_errors(pybind11::module_& m);

// Audio intake: _ChunkStream, _pcm, _decode, _whole_clip, _chunks,
// _SHORT_FRAC and _expected_frames.
void bind_audio(pybind11::module_& m);

// The avatar cache: location, cap, content key, entry locks, liveness, the
// sweep and _materialise.
void bind_cache(pybind11::module_& m);

// Rendering: RenderStats, _ClockedChunks, _RenderClock, _RenderFrames and Avatar.
void bind_render(pybind11::module_& m);

// open(), engine construction and the session and fixture engines.
void bind_open(pybind11::module_& m);

}  // namespace tv::open

// How an audio file may be read, shared by the ffmpeg command line, the
// in-process decoder and (through _open) the MP4 writer's and the command
// line's ffmpeg and ffprobe.
#pragma once

namespace tv::open {

// FFmpeg protocols (protocol_whitelist) by which such a file -- and the MP4
// the writer checks -- is read: the local file alone, never the network.
inline constexpr const char* kLocalProtocols = "file";

// FFmpeg demuxer names (format_whitelist) of single-file audio and video
// containers. Every demuxer that reads other files than the one named --
// concat and other playlists (hls, dash, imf), image sequences (image2) --
// is left out, so a file can never make the decoder read a sibling file.
// A demuxer matches when any of its names is listed; the QuickTime and
// Matroska demuxers are listed with all of theirs.
inline constexpr const char* kAudioDemuxers =
    "wav,w64,aiff,au,caf,flac,mp3,ogg,aac,ac3,eac3,amr,wv,ape,tta,"
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,asf,avi,flv,mpeg,mpegts";

}  // namespace tv::open

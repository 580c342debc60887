// Paths between Python and the file system: a path is text (or bytes) in
// Python and the bytes os.fsencode makes of it at the system's calls; the
// path as a user reads it; the URL FFmpeg opens. (os.fspath itself is applied
// where a path comes in, and avatar.cpp decodes the output path.)
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tv::open {

namespace py = pybind11;

// os.fsencode(os.fspath(path)): TypeError for a value that is no path,
// ValueError for an embedded NUL or a text the file-system encoding cannot hold.
std::string fs_bytes(py::handle path);

// The file-system bytes of `path` (a str or bytes, os.fspath already applied)
// into `out`; false when no file can have that name (a text the file-system
// encoding cannot hold, or a NUL byte in it).
bool fs_name(py::handle path, std::string& out);

// os.fsdecode(bytes).
py::str fs_text(const std::string& path);

// The path as a user reads it: a str as it is, bytes as os.fsdecode gives them.
py::str shown_path(py::handle path);

// The URL by which FFmpeg (the ffmpeg program and the in-process decoder)
// opens the file at the file-system path `fs_path`: "file:" followed by the
// path's own bytes, made absolute by joining a relative path to the working
// directory (never normalised, so "a/../b" stays as it was checked, and no
// percent-encoding: FFmpeg's file protocol takes everything after "file:"
// literally, so ':' and '%' in a name are safe). OSError when the working
// directory cannot be found.
std::string file_url(const std::string& fs_path);

}  // namespace tv::open

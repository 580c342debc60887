// File-system helpers of the avatar cache (path conversions: open/paths.h):
// directory creation, a tree size and a recursive removal that never follow
// symbolic links below their starting point.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "open/paths.h"

namespace tv::open {

namespace py = pybind11;

// os.makedirs(path, exist_ok=True): missing parents are created; an existing
// directory is accepted. Raises OSError.
void make_dirs(const std::string& path);

// Creates the directory `path` and its missing parents; an existing real
// directory at `path` itself is accepted, a symbolic link there is not
// (OSError EEXIST), so that nothing is written through a planted link.
void make_private_dir(const std::string& path);

// The sizes of everything under the directory `path` that is not a directory
// (symbolic links counted with their own size, never followed); parts that
// cannot be read are skipped.
std::int64_t tree_size(const std::string& path) noexcept;

// Removes the directory `path` and everything under it, ignoring every error;
// symbolic links are removed, never followed. A `path` that is not a
// directory (a symbolic link among them) is left alone.
void remove_tree(const std::string& path) noexcept;

}  // namespace tv::open

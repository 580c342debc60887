// Where the avatar cache lives, how large it may grow, and the content key
// that names an avatar file's entry (memoised per file identity).
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tv::open {

namespace py = pybind11;

// TALVORIN_CACHE_DIR (even when empty) or "~/.cache/talvorin", user-expanded.
py::str cache_root();

// TALVORIN_AVATAR_CACHE_GB in bytes as a Python int (_DEFAULT_CACHE_GB when
// unset, empty or no number; 0 for a negative value). A value whose product is not finite
// raises the OverflowError or ValueError of converting it.
py::object cache_cap_bytes();

// The status fields a content key's memo is keyed on, as decimal texts.
struct SourceId {
    std::string size;
    std::string mtime_ns;
    std::string ino;
};
SourceId source_id(const struct stat& st);
SourceId source_id(py::handle st);  // from an os.stat_result (or anything with its fields)

// "sha256-" + the first 32 hex digits of the SHA-256 of the file's bytes, taken
// from the memo under <avatars>/.idx when it is valid. Errors of reading the
// avatar file reach the caller (OSError kinds); memo errors never do.
std::string content_key(py::handle source, const SourceId& id, py::handle avatars);

}  // namespace tv::open

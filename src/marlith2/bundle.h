// Bundle members: reading a marlith-2 avatar bundle (a directory, a QVA
// container file or a zip archive) by member name, without unpacking it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace m2 {

// One entry of a container table, in table order (duplicates kept).
struct TocEntry {
    std::string name;  // stored name, UTF-8, may carry directory parts
    uint64_t offset;
    uint64_t size;
};

// The result of a member read: the name asked for and the bytes, or (None, None).
struct Member {
    std::optional<std::string> name;  // nullopt: no candidate present
    std::string bytes;
    explicit operator bool() const { return name.has_value(); }
};

// The container table of `path`, or nullopt when it is not a readable container.
std::optional<std::vector<TocEntry>> _qva_toc(const std::string& path);

// The first of `names` that the bundle holds.
Member _member_bytes(const std::string& bundle, const std::vector<std::string>& names);

// Names of all members of the bundle.
std::vector<std::string> _listing(const std::string& bundle);

}  // namespace m2

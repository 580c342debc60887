// Bundle members: reading a marlith-2 avatar bundle (a directory, a QVA
// container file or a zip archive) by member name, without unpacking it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::m2 {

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
    // The member's length when it is longer than the reader was allowed to
    // read; nothing of it was read then, and `bytes` is empty.
    std::optional<uint64_t> too_long;
    explicit operator bool() const { return name.has_value(); }
};

// No bound on the length of a member read.
inline constexpr uint64_t kAnyLength = UINT64_MAX;
// The longest JSON member (manifest.json, color.json) that is read: anything
// longer is unreadable text.
inline constexpr uint64_t kJsonMemberMax = uint64_t{4} << 20;

// The container table of `path`, or nullopt when it is not a readable container.
std::optional<std::vector<TocEntry>> _qva_toc(const std::string& path);

// The first of `names` that the bundle holds. A member longer than
// `max_length` (a zip entry by its declared size, a container entry by the
// bytes its range holds, a file by its size) is not read: it comes back with
// `too_long` set. A zip entry is inflated to at most its declared size and
// checked against that size and its CRC-32; one that disagrees is a damaged
// entry (RuntimeError). Running out of memory while reading raises
// MemoryError naming the member.
Member _member_bytes(const std::string& bundle, const std::vector<std::string>& names,
                     uint64_t max_length = kAnyLength);

// The name of the first of `names` that the bundle holds, or nullopt. Reads
// none of the member's bytes: it finds the member by the directory, the
// container table or the zip's central directory, and opens it (a member
// file, the container, a zip entry) so that a member that cannot be read
// fails here, with the error _member_bytes would raise.
std::optional<std::string> _member_present(const std::string& bundle, const std::vector<std::string>& names);

// Takes a member's bytes in order, one piece of at most kMemberPiece bytes at a time.
using PieceSink = std::function<void(std::string_view piece)>;
inline constexpr size_t kMemberPiece = size_t{1} << 20;

// What the receiver of a streamed member can hold: at most `bytes`, and in a
// few words where that is ("free in the stage directory '/x'").
struct SinkRoom {
    uint64_t bytes = kAnyLength;
    std::string where;
};

// The most a zip compression method makes of a model in a compressed stream:
// at most `per_byte` bytes for each compressed byte, plus `slack` bytes (the
// method's own ceiling; for bzip2, a bound below it that no model reaches). A
// method without one (stored, or one this reader does not know) is never
// judged by its proportion.
struct ZipMethodLimit {
    const char* name;  // as a refusal names the method ("deflate")
    uint64_t per_byte;
    uint64_t slack;
};
std::optional<ZipMethodLimit> zip_method_limit(uint16_t method);

// The most that `method` makes of a model in `compressed` bytes (UINT64_MAX
// when it has no limit, or the limit passes what 64 bits hold).
uint64_t zip_most_made(uint16_t method, uint64_t compressed);

// The first of `names` that the bundle holds, handed to `put` piece by piece
// (its memory stays bounded by one piece, whatever the member's length); the
// name, or nullopt. A zip entry is checked as _member_bytes checks it, on the
// stream: a damaged entry raises RuntimeError after the pieces read so far.
// Before any of it is read, a zip entry is refused as damaged when it
// declares more than its compression method makes of any model in its
// compressed size (zip_most_made), or more than `room` holds; a stored entry
// is never judged by its proportion.
std::optional<std::string> _member_stream(const std::string& bundle, const std::vector<std::string>& names,
                                          const PieceSink& put, const SinkRoom& room = {});

// Names of all members of the bundle.
std::vector<std::string> _listing(const std::string& bundle);

}  // namespace tv::m2

#include "marlith2/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "common/errors.h"
#include "common/files.h"
#include "common/pyfmt.h"
#include "marlith2/utf8.h"

namespace tv::m2 {
namespace {

constexpr char kQvaMagic[4] = {'Q', 'V', 'A', '\0'};
// Offsets and sizes from here on cannot be used to seek or read.
constexpr uint64_t kMaxFileOffset = uint64_t{1} << 63;

// Sequential buffered reads of a file, for the container table.
class TableReader {
public:
    explicit TableReader(int fd) : fd_(fd) {}

    // Up to n bytes appended to out; fewer only at end of file.
    size_t read(size_t n, std::string& out) {
        size_t got = 0;
        while (got < n) {
            if (pos_ == len_) {
                pos_ = 0;
                len_ = tv::read_up_to(fd_, buf_, sizeof buf_);
                if (len_ == 0) break;
            }
            size_t take = std::min(n - got, len_ - pos_);
            out.append(buf_ + pos_, take);
            pos_ += take;
            got += take;
        }
        return got;
    }

private:
    int fd_;
    char buf_[1 << 16];
    size_t pos_ = 0, len_ = 0;
};

uint64_t le(const std::string& b, size_t at, int width) {
    uint64_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}


std::optional<std::vector<TocEntry>> read_toc(const std::string& path) {
    tv::UniqueFd fd = tv::open_readonly(path);
    auto reader = std::make_unique<TableReader>(fd.get());
    std::string head;
    if (reader->read(8, head) < 8 || std::memcmp(head.data(), kQvaMagic, 4) != 0) return std::nullopt;
    // Bytes 4 and 5 are not interpreted.
    size_t count = le(head, 6, 2);
    std::vector<TocEntry> toc;
    for (size_t k = 0; k < count; ++k) {
        std::string len_bytes;
        if (reader->read(2, len_bytes) < 2) return std::nullopt;
        size_t name_len = le(len_bytes, 0, 2);
        std::string name;
        reader->read(name_len, name);  // a short name leaves the next read short
        if (!tv::m2::is_utf8(name)) return std::nullopt;
        std::string pos;
        if (reader->read(16, pos) < 16) return std::nullopt;
        toc.push_back({std::move(name), le(pos, 0, 8), le(pos, 8, 8)});
    }
    return toc;
}

// The part of a stored name after its last separator.
std::string base_name(const std::string& name) {
#ifdef _WIN32
    size_t cut = name.find_last_of("/\\");
#else
    size_t cut = name.rfind('/');
#endif
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The bytes a container entry's range holds in the file: its size, cut at
// the end of the file.
uint64_t range_length(const std::string& path, int fd, const TocEntry& e, const std::string& asked) {
    if (e.offset >= kMaxFileOffset)
        tv::raise(tv::PyKind::OverflowError, "container member " + tv::py_repr(asked) + " of " + tv::py_repr(path) +
                                                 ": offset " + std::to_string(e.offset) + " is too large to seek to");
    if (e.size >= kMaxFileOffset)
        tv::raise(tv::PyKind::OverflowError, "container member " + tv::py_repr(asked) + " of " + tv::py_repr(path) +
                                                 ": size " + std::to_string(e.size) + " is too large to read");
    struct stat st;
    if (::fstat(fd, &st) != 0) tv::os_error(errno, path);
    uint64_t file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t avail = e.offset < file_size ? file_size - e.offset : 0;
    return std::min(e.size, avail);
}

[[noreturn]] void out_of_memory(const std::string& bundle, const std::string& asked) {
    tv::raise(tv::PyKind::MemoryError,
              "out of memory while reading member " + tv::py_repr(asked) + " of " + tv::py_repr(bundle));
}

// Reads a container member's range with one seek and one read, never asking
// for more than the file holds past the offset.
Member read_range(const std::string& path, const TocEntry& e, const std::string& asked, uint64_t max_length) {
    tv::UniqueFd fd = tv::open_readonly(path);
    uint64_t want = range_length(path, fd.get(), e, asked);
    if (want > max_length) return Member{asked, {}, want};
    Member m{asked, {}, std::nullopt};
    if (want == 0) return m;
    if (::lseek(fd.get(), static_cast<off_t>(e.offset), SEEK_SET) < 0) tv::os_error(errno, path);
    try {
        m.bytes.resize(static_cast<size_t>(want));
    } catch (const std::bad_alloc&) {
        out_of_memory(path, asked);
    }
    m.bytes.resize(tv::read_up_to(fd.get(), m.bytes.data(), m.bytes.size(), path));
    return m;
}

// A member file of a directory bundle, read whole unless it is longer than
// `max_length`.
Member read_dir_member(const std::string& bundle, const std::string& path, const std::string& asked,
                       uint64_t max_length) {
    tv::UniqueFd fd = tv::open_readonly(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) tv::os_error(errno, path);
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (size > max_length) return Member{asked, {}, size};
    Member m{asked, {}, std::nullopt};
    try {
        m.bytes.reserve(static_cast<size_t>(size));
        char buf[1 << 16];
        for (;;) {
            // A file that grows while it is read stops at one byte past the bound.
            size_t ask = sizeof buf;
            if (max_length != kAnyLength) ask = static_cast<size_t>(std::min<uint64_t>(ask, max_length - m.bytes.size() + 1));
            size_t n = tv::read_up_to(fd.get(), buf, ask, path);
            if (n == 0) break;
            m.bytes.append(buf, n);
            if (m.bytes.size() > max_length) return Member{asked, {}, static_cast<uint64_t>(m.bytes.size())};
        }
    } catch (const std::bad_alloc&) {
        out_of_memory(bundle, asked);
    }
    return m;
}

// The zip test: an end-of-central-directory record at the end of the file or
// in its last 64 KiB (where an archive comment may follow it). A file that
// cannot be opened or read is no zip archive. The result is where the archive
// starts in the file: data placed in front of an archive (a self-extracting
// stub, say) shifts every offset the archive records.
std::optional<uint64_t> zip_start(const std::string& path) {
    if (!tv::is_regular_file(path)) return std::nullopt;
    try {
        tv::UniqueFd fd = tv::open_readonly(path);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return std::nullopt;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        constexpr size_t kEndRecordSize = 22;
        if (size < kEndRecordSize) return std::nullopt;
        const uint64_t from = size > 65536 + kEndRecordSize ? size - 65536 - kEndRecordSize : 0;
        std::string tail(static_cast<size_t>(size - from), '\0');
        if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
        tail.resize(tv::read_up_to(fd.get(), tail.data(), tail.size(), path));
        static const std::string sig("PK\x05\x06", 4);
        size_t at = std::string::npos;
        if (tail.size() >= kEndRecordSize && tail.compare(tail.size() - kEndRecordSize, 4, sig) == 0 &&
            tail[tail.size() - 2] == 0 && tail[tail.size() - 1] == 0) {
            at = tail.size() - kEndRecordSize;
        } else {
            at = tail.rfind(sig);
            if (at == std::string::npos || tail.size() - at < kEndRecordSize) return std::nullopt;
        }
        const uint64_t cd_size = le(tail, at + 12, 4), cd_offset = le(tail, at + 16, 4);
        const uint64_t record = from + at;
        if (cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF || record < cd_size + cd_offset) return 0;
        return record - cd_size - cd_offset;
    } catch (const tv::PyError&) {
        return std::nullopt;
    }
}

// A libzip source over the bytes of `path` from `start` to the end, read
// through our own close-on-exec descriptor; freed (and closed) with the archive.
struct ZipRange {
    tv::UniqueFd fd;
    uint64_t start = 0, length = 0, pos = 0;
    zip_error_t error;
    ZipRange() { zip_error_init(&error); }
    ~ZipRange() { zip_error_fini(&error); }
};

zip_int64_t zip_range_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* r = static_cast<ZipRange*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            r->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            uint64_t want = std::min<uint64_t>(len, r->pos < r->length ? r->length - r->pos : 0);
            size_t got = 0;
            while (got < want) {
                ssize_t n = ::pread(r->fd.get(), static_cast<char*>(data) + got, want - got,
                                    static_cast<off_t>(r->start + r->pos + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    zip_error_set(&r->error, ZIP_ER_READ, errno);
                    return -1;
                }
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            r->pos += got;
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = r->length;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&r->error, data, len);
        case ZIP_SOURCE_SEEK: {
            zip_int64_t to = zip_source_seek_compute_offset(r->pos, r->length, data, len, &r->error);
            if (to < 0) return -1;
            r->pos = static_cast<uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(r->pos);
        case ZIP_SOURCE_FREE:
            delete r;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK,
                                                  ZIP_SOURCE_TELL, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

[[noreturn]] void zip_fail(const std::string& path, const zip_error_t* err) {
    if (zip_error_system_type(err) == ZIP_ET_SYS && zip_error_code_system(err) != 0)
        tv::os_error(zip_error_code_system(err), path);
    std::string text = zip_error_strerror(const_cast<zip_error_t*>(err));
    tv::runtime_error("bad zip archive " + tv::py_repr(path) + ": " + text);
}

ZipPtr open_zip(const std::string& path, uint64_t start) {
    auto range = std::make_unique<ZipRange>();
    range->fd = tv::open_readonly(path);
    struct stat st;
    if (::fstat(range->fd.get(), &st) != 0) tv::os_error(errno, path);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    range->start = std::min(start, size);
    range->length = size - range->start;
    zip_error_t err;
    zip_error_init(&err);
    struct Fini {
        zip_error_t* e;
        ~Fini() { zip_error_fini(e); }
    } fini{&err};
    zip_source_t* src = zip_source_function_create(zip_range_cb, range.get(), &err);
    if (!src) zip_fail(path, &err);
    range.release();  // the source owns it now
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        zip_source_free(src);
        zip_fail(path, &err);
    }
    return ZipPtr(za);
}

// Entry names in archive order, decoded as the zip format says (UTF-8 when
// flagged, else code page 437).
std::vector<std::string> zip_names(zip_t* za, const std::string& path) {
    zip_int64_t n = zip_get_num_entries(za, 0);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* nm = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
        if (!nm) zip_fail(path, zip_get_error(za));
        names.emplace_back(nm);
    }
    return names;
}

// CRC-32 as zip archives use it (reflected polynomial 0xEDB88320).
class Crc32 {
public:
    void update(const char* p, size_t n) {
        static const std::array<uint32_t, 256> table = [] {
            std::array<uint32_t, 256> t{};
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        for (size_t i = 0; i < n; ++i) crc_ = table[(crc_ ^ static_cast<unsigned char>(p[i])) & 0xFF] ^ (crc_ >> 8);
    }
    uint32_t value() const { return crc_ ^ 0xFFFFFFFFu; }

private:
    uint32_t crc_ = 0xFFFFFFFFu;
};

[[noreturn]] void damaged_entry(const std::string& path, const std::string& asked, const std::string& what) {
    tv::runtime_error("bad zip archive " + tv::py_repr(path) + ": member " + tv::py_repr(asked) + " " + what);
}

// The zip reader's failure on one entry; running out of memory and a
// checksum mismatch (the reader checks it too) name the entry.
[[noreturn]] void entry_fail(const std::string& path, const std::string& asked, const zip_error_t* err) {
    if (zip_error_code_zip(err) == ZIP_ER_MEMORY) out_of_memory(path, asked);
    if (zip_error_code_zip(err) == ZIP_ER_CRC) damaged_entry(path, asked, "fails its CRC-32 check");
    zip_fail(path, err);
}

// The size an entry declares for its content.
uint64_t zip_declared_size(zip_t* za, zip_uint64_t index, const std::string& path, const std::string& asked,
                           zip_stat_t& st) {
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) zip_fail(path, zip_get_error(za));
    if (!(st.valid & ZIP_STAT_SIZE)) damaged_entry(path, asked, "declares no size");
    return st.size;
}

ZipFilePtr zip_open_entry(zip_t* za, zip_uint64_t index, const std::string& path, const std::string& asked) {
    ZipFilePtr f(zip_fopen_index(za, index, 0));
    if (!f) entry_fail(path, asked, zip_get_error(za));
    return f;
}

// Refuses, before a byte of it is read, an entry that declares more than its
// compression method makes of any model in its compressed size
// (zip_method_limit), or more than its receiver has room for.
void zip_entry_fits(const zip_stat_t& st, uint64_t declared, const std::string& path, const std::string& asked,
                    const SinkRoom& room) {
    if ((st.valid & ZIP_STAT_COMP_METHOD) && (st.valid & ZIP_STAT_COMP_SIZE)) {
        const std::optional<ZipMethodLimit> limit = zip_method_limit(st.comp_method);
        if (limit && declared > zip_most_made(st.comp_method, st.comp_size))
            damaged_entry(path, asked, "declares " + std::to_string(declared) + " bytes, more than " + limit->name +
                                           " makes of any model in " + std::to_string(st.comp_size) +
                                           " compressed bytes");
    }
    if (declared > room.bytes)
        damaged_entry(path, asked, "declares " + std::to_string(declared) + " bytes, more than the " +
                                       std::to_string(room.bytes) + " bytes " + room.where);
}

// An entry inflated piece by piece into `put`, never past its declared size,
// and checked against that size and its CRC-32 as it goes: a stream that runs
// longer is refused at the first byte too many, one that ends short or whose
// bytes disagree with the checksum once it ends. Either is a damaged entry.
// Given a receiver's room, the entry must also fit it (zip_entry_fits).
void zip_entry_pipe(zip_t* za, zip_uint64_t index, const std::string& path, const std::string& asked,
                    const PieceSink& put, const SinkRoom* room = nullptr) {
    zip_stat_t st;
    const uint64_t declared = zip_declared_size(za, index, path, asked, st);
    if (room) zip_entry_fits(st, declared, path, asked, *room);
    ZipFilePtr f = zip_open_entry(za, index, path, asked);
    std::unique_ptr<char[]> buf(new char[kMemberPiece]);
    Crc32 crc;
    uint64_t done = 0;
    for (;;) {
        // One byte beyond the declared size is enough to tell a long stream.
        const uint64_t room = declared - done;
        const uint64_t ask = room < kMemberPiece ? room + 1 : kMemberPiece;
        zip_int64_t r = zip_fread(f.get(), buf.get(), ask);
        if (r < 0) entry_fail(path, asked, zip_file_get_error(f.get()));
        if (r == 0) break;
        if (static_cast<uint64_t>(r) > room)
            damaged_entry(path, asked, "inflates past the " + std::to_string(declared) + " bytes its entry declares");
        crc.update(buf.get(), static_cast<size_t>(r));
        done += static_cast<uint64_t>(r);
        put(std::string_view(buf.get(), static_cast<size_t>(r)));
    }
    if (done != declared)
        damaged_entry(path, asked, "inflates to " + std::to_string(done) + " bytes, its entry declares " +
                                       std::to_string(declared));
    if ((st.valid & ZIP_STAT_CRC) && crc.value() != st.crc) damaged_entry(path, asked, "fails its CRC-32 check");
}

// An entry read whole into memory, unless it declares more than `max_length`.
Member zip_entry_bytes(zip_t* za, zip_uint64_t index, const std::string& path, const std::string& asked,
                       uint64_t max_length) {
    zip_stat_t st;
    const uint64_t declared = zip_declared_size(za, index, path, asked, st);
    if (declared > max_length) return Member{asked, {}, declared};
    Member m{asked, {}, std::nullopt};
    try {
        // The declared size is only a claim: never reserve more than the archive holds.
        struct stat fst;
        uint64_t cap = ::stat(path.c_str(), &fst) == 0 ? static_cast<uint64_t>(fst.st_size) : 0;
        m.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(declared, cap)));
        zip_entry_pipe(za, index, path, asked, [&](std::string_view piece) { m.bytes.append(piece); });
    } catch (const std::bad_alloc&) {
        out_of_memory(path, asked);
    }
    return m;
}

// Where the first of `names` lies in the bundle, found from the directory,
// the container table or the zip's central directory alone.
struct Found {
    enum class Kind { kNone, kFile, kRange, kZip };
    Kind kind = Kind::kNone;
    std::string name;  // the name asked for
    std::string file;  // kFile: the member file
    TocEntry entry{};  // kRange: the container entry
    ZipPtr zip;        // kZip: the open archive and the entry's index
    zip_uint64_t index = 0;
};

Found find_member(const std::string& bundle, const std::vector<std::string>& names) {
    Found f;
    if (tv::is_dir(bundle)) {
        for (const auto& nm : names) {
            std::string p = tv::path_join(bundle, nm);
            if (tv::is_regular_file(p)) {
                f.kind = Found::Kind::kFile;
                f.name = nm;
                f.file = std::move(p);
                return f;
            }
        }
        return f;
    }
    if (tv::is_regular_file(bundle)) {
        if (auto toc = _qva_toc(bundle)) {
            std::map<std::string, const TocEntry*> by_base;
            for (const auto& e : *toc) by_base[base_name(e.name)] = &e;  // later entries win
            for (const auto& nm : names) {
                auto it = by_base.find(nm);
                if (it != by_base.end()) {
                    f.kind = Found::Kind::kRange;
                    f.name = nm;
                    f.entry = *it->second;
                    return f;
                }
            }
            return f;  // a readable container is never tried as a zip archive
        }
    }
    if (auto start = zip_start(bundle)) {
        ZipPtr za = open_zip(bundle, *start);
        std::vector<std::string> entries = zip_names(za.get(), bundle);
        std::map<std::string, zip_uint64_t> by_base;
        for (size_t i = 0; i < entries.size(); ++i) by_base[base_name(entries[i])] = i;  // later entries win
        for (const auto& nm : names) {
            auto it = by_base.find(nm);
            if (it != by_base.end()) {
                f.kind = Found::Kind::kZip;
                f.name = nm;
                f.zip = std::move(za);
                f.index = it->second;
                return f;
            }
        }
    }
    return f;
}

// Up to `n` bytes from the descriptor's position into `put`, piece by piece;
// fewer only at end of file.
void pipe_fd(int fd, uint64_t n, const std::string& path, const PieceSink& put) {
    std::unique_ptr<char[]> buf(new char[kMemberPiece]);
    while (n > 0) {
        size_t got = tv::read_up_to(fd, buf.get(), static_cast<size_t>(std::min<uint64_t>(n, kMemberPiece)), path);
        if (got == 0) break;
        put(std::string_view(buf.get(), got));
        n -= got;
    }
}

}  // namespace

// The most each method makes of a model in a compressed stream. A declared
// size past it cannot be the entry's content: a ratio of its own proves
// nothing (a model of zeros deflates a thousand times), so each bound is the
// format's own ceiling, which no stream passes, except for bzip2, whose
// ceiling lies far beyond anything a model is.
//
// deflate: every code of a Huffman table is at least one bit long, and the
//   most a pair of codes (a length and a distance) makes is 258 bytes: at
//   most 129 bytes a bit, 1,032 a byte. Literals make one byte for at least a
//   bit; block headers and stored blocks make less.
// Deflate64: length code 285 carries 16 extra bits and makes up to 65,538
//   bytes; with a bit for its own code and one for the distance that is 18
//   bits, 29,128 bytes a compressed byte. Every other code makes less.
// bzip2: a block holds at most 900,000 bytes ("BZh9"), and each five of them
//   (a run of four equal bytes and a count up to 255) make at most 259, so a
//   block of about 40 bytes can make 46,620,000 bytes of one repeated byte:
//   over a million a byte, which only such runs reach. A model is never one
//   byte over and over: its graph, tensor names and shapes, and any weight
//   that is not zero, take their own bytes in every block beside the runs,
//   and even a model whose weights are all zeros stays far under 1,000,000
//   bytes a compressed byte. That is the bound: it refuses a few KB that
//   declare gigabytes before any of it is staged.
// LZMA, xz: the longest match makes 273 bytes and takes at least 14 binary
//   decisions of the range coder (match, repeat, first repeat, long repeat,
//   two length choices, eight bits of length), each at least log2(2048/2017)
//   = 0.022 bits, the most probable that an 11-bit probability updated by
//   shifts of 5 becomes: about 7,090 bytes a compressed byte (xz makes about
//   7,075 of zeros). The bound is 8,000, and 64 KiB for the 32 bits of range
//   the coder carries and a stream too short for any ratio.
// zstd: a block makes at most 128 KiB and takes at least 4 bytes (its 3-byte
//   header and the byte an RLE block repeats; any other block takes more):
//   32,768 bytes a compressed byte.
// Every bound but those of LZMA and xz has 1 KiB of slack, so that a member of
// a few bytes is never judged by a ratio.
std::optional<ZipMethodLimit> zip_method_limit(uint16_t method) {
    constexpr uint64_t kSlack = 1024;
    switch (method) {
        case 8:
            return ZipMethodLimit{"deflate", 1032, kSlack};
        case 9:
            return ZipMethodLimit{"Deflate64", 29128, kSlack};
        case 12:
            return ZipMethodLimit{"bzip2", 1000000, kSlack};
        case 14:
            return ZipMethodLimit{"LZMA", 8000, uint64_t{64} << 10};
        case 95:
            return ZipMethodLimit{"xz", 8000, uint64_t{64} << 10};
        case 93:
            return ZipMethodLimit{"zstd", 32768, kSlack};
        default:
            return std::nullopt;  // stored, or a method whose ceiling is not known here
    }
}

uint64_t zip_most_made(uint16_t method, uint64_t compressed) {
    const std::optional<ZipMethodLimit> limit = zip_method_limit(method);
    if (!limit || compressed > (UINT64_MAX - limit->slack) / limit->per_byte) return UINT64_MAX;
    return compressed * limit->per_byte + limit->slack;
}

std::optional<std::vector<TocEntry>> _qva_toc(const std::string& path) {
    try {
        return read_toc(path);
    } catch (const tv::PyError&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

Member _member_bytes(const std::string& bundle, const std::vector<std::string>& names, uint64_t max_length) {
    Found f = find_member(bundle, names);
    switch (f.kind) {
        case Found::Kind::kFile:
            return read_dir_member(bundle, f.file, f.name, max_length);
        case Found::Kind::kRange:
            return read_range(bundle, f.entry, f.name, max_length);
        case Found::Kind::kZip:
            return zip_entry_bytes(f.zip.get(), f.index, bundle, f.name, max_length);
        case Found::Kind::kNone:
            break;
    }
    return {};
}

std::optional<std::string> _member_present(const std::string& bundle, const std::vector<std::string>& names) {
    Found f = find_member(bundle, names);
    switch (f.kind) {
        case Found::Kind::kFile:
            tv::open_readonly(f.file);  // a member file that cannot be read fails here
            return f.name;
        case Found::Kind::kRange: {
            tv::UniqueFd fd = tv::open_readonly(bundle);
            range_length(bundle, fd.get(), f.entry, f.name);  // an entry that cannot be read fails here
            return f.name;
        }
        case Found::Kind::kZip: {
            zip_stat_t st;
            zip_declared_size(f.zip.get(), f.index, bundle, f.name, st);
            zip_open_entry(f.zip.get(), f.index, bundle, f.name);  // an entry the reader cannot open fails here
            return f.name;
        }
        case Found::Kind::kNone:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> _member_stream(const std::string& bundle, const std::vector<std::string>& names,
                                          const PieceSink& put, const SinkRoom& room) {
    Found f = find_member(bundle, names);
    switch (f.kind) {
        case Found::Kind::kFile: {
            tv::UniqueFd fd = tv::open_readonly(f.file);
            pipe_fd(fd.get(), kAnyLength, f.file, put);
            return f.name;
        }
        case Found::Kind::kRange: {
            tv::UniqueFd fd = tv::open_readonly(bundle);
            const uint64_t want = range_length(bundle, fd.get(), f.entry, f.name);
            if (want > 0 && ::lseek(fd.get(), static_cast<off_t>(f.entry.offset), SEEK_SET) < 0)
                tv::os_error(errno, bundle);
            pipe_fd(fd.get(), want, bundle, put);
            return f.name;
        }
        case Found::Kind::kZip:
            zip_entry_pipe(f.zip.get(), f.index, bundle, f.name, put, &room);
            return f.name;
        case Found::Kind::kNone:
            break;
    }
    return std::nullopt;
}

std::vector<std::string> _listing(const std::string& bundle) {
    std::vector<std::string> out;
    if (tv::is_dir(bundle)) {
        DIR* d = ::opendir(bundle.c_str());
        if (!d) tv::os_error(errno, bundle);
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
        for (;;) {
            errno = 0;
            struct dirent* ent = ::readdir(d);
            if (!ent) {
                if (errno != 0) tv::os_error(errno, bundle);
                break;
            }
            std::string nm = ent->d_name;
            if (nm != "." && nm != "..") out.push_back(std::move(nm));
        }
        return out;
    }
    if (tv::is_regular_file(bundle)) {
        if (auto toc = _qva_toc(bundle)) {
            for (const auto& e : *toc) out.push_back(base_name(e.name));
            return out;
        }
    }
    if (auto start = zip_start(bundle)) {
        ZipPtr za = open_zip(bundle, *start);
        for (const auto& nm : zip_names(za.get(), bundle)) out.push_back(base_name(nm));
    }
    return out;
}

}  // namespace tv::m2

/*
 * Computes SHA-256 and MD5 digests through OpenSSL's EVP interface. A local holder owns one
 * EVP_MD_CTX: its constructor sets the algorithm, update feeds bytes, and hex finishes the digest
 * as lowercase hex, so hex must come last and only once. sha256_file_hex streams a file through
 * the same holder in blocks, and md5_bytes uses the one-shot EVP_Digest for raw bytes.
 */
#include "common/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace tv {
namespace {

struct MdCtx {
    EVP_MD_CTX* ctx;
    explicit MdCtx(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
        // A failed allocation or initialisation of the context is reported as Python's
        // MemoryError.
        if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) raise(PyKind::MemoryError, "digest context");
    }
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (unsigned k = 0; k < len; ++k) {
            // The high nibble comes first: byte 0xAB becomes "ab", so SHA-256's 32 bytes give 64
            // characters.
            s += digits[out[k] >> 4];
            s += digits[out[k] & 15];
        }
        return s;
    }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    MdCtx md(EVP_sha256());
    md.update(bytes.data(), bytes.size());
    return md.hex();
}

std::string sha256_file_hex(const std::string& path, size_t block) {
    UniqueFd fd = open_readonly(path);
    MdCtx md(EVP_sha256());
    std::vector<char> buf(block);
    for (;;) {
        size_t n = read_up_to(fd.get(), buf.data(), buf.size(), path);
        if (n == 0) break;
        md.update(buf.data(), n);
    }
    return md.hex();
}

std::array<uint8_t, 16> md5_bytes(std::string_view bytes) {
    std::array<uint8_t, 16> out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

std::string md5_hex(std::string_view bytes) {
    MdCtx md(EVP_md5());
    md.update(bytes.data(), bytes.size());
    return md.hex();
}

}  // namespace tv

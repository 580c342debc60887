/*
 * Turns a bundle into its canonical latent plus the LiteRT model files that serve it, checking the
 * member contract in a fixed order: the canon latent first, then the combined model (or an int8
 * choice), then the identity-plus-shared-encoder split, and last a diagnosis of any other .tflite
 * members. Every contract break goes through fatal, which writes one FATAL line and throws
 * HostExit(3), so main still removes the staged files. The split path needs the policy module put
 * in place at start-up and a base found by _resolve_shared_enc.
 */
#include "marlith2/load_bundle.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/errors.h"
#include "common/files.h"
#include "common/pyfmt.h"
#include "marlith2/bundle.h"
#include "marlith2/constants.h"
#include "marlith2/elog.h"
#include "marlith2/host_exit.h"
#include "marlith2/policy.h"
#include "marlith2/q8gd.h"
#include "marlith2/shared_enc.h"
#include "marlith2/staging.h"

namespace tv::m2 {
namespace {

// The whole message is one value, so the logged line is the prefix, a blank and "FATAL: " with the
// text; host_exit throws rather than exits, so nothing after this runs.
[[noreturn]] void fatal(const std::string& message) {
    _elog("FATAL: " + message);
    host_exit(3);
}

// A ValueError rather than a FATAL line, so a canon member whose byte count is not a multiple of 4
// reaches the caller as an ordinary error.
[[noreturn]] void decode_error() { tv::value_error("buffer size must be a multiple of element size"); }

// Raw little-endian float32 values into a new array.
std::vector<float> decode_f32le(const std::string& bytes) {
    // Example: 10 bytes leave 10 % 4 = 2, so the member is refused before any copy.
    if (bytes.size() % 4 != 0) decode_error();
    std::vector<float> out(bytes.size() / 4);
    // memcpy needs valid pointers even for zero bytes, hence the guard for an empty member.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    // The bytes are little-endian; on a big-endian host each 32-bit word is swapped after the copy
    // so the float values come out the same.
    if constexpr (std::endian::native == std::endian::big) {
        for (float& f : out) {
            uint32_t u;
            std::memcpy(&u, &f, 4);
            u = __builtin_bswap32(u);
            std::memcpy(&f, &u, 4);
        }
    }
    return out;
}

// text[:n] of UTF-8 text: the first n characters.
std::string first_chars(const std::string& s, size_t n) {
    // i walks bytes and count walks characters; each step passes one lead byte and then its
    // continuation bytes (10xxxxxx). Example: "héllo" with n=2 stops after 'h' and the two bytes
    // of 'é', at i=3.
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    // Text with fewer than n characters comes back whole.
    return s.substr(0, i);
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// want_floats is kLatentChannels times kLatentPlane; the lookup is given four bytes per float as
// the largest member it reads.
LoadedBundle load_bundle(const std::string& bundle, const std::optional<std::string>& engine) {
    const std::string combined(kCombinedMember);
    constexpr size_t want_floats = static_cast<size_t>(kLatentChannels) * kLatentPlane;

    // 1-2. The canonical latent.
    // A member longer than the latent is refused by its length, unread.
    Member canon_member = _member_bytes(bundle, {"canon.bin", "canon.f32"}, uint64_t{want_floats} * 4);
    if (!canon_member) fatal("no canon.bin in " + bundle + " (per-identity canon latent required)");
    // too_long holds the member's byte length. A length not divisible by 4 gets the same
    // ValueError as any odd member; only a whole-float excess gets the FATAL count, e.g.
    // 4·want_floats+8 bytes reports want_floats+2 floats.
    if (canon_member.too_long) {
        if (*canon_member.too_long % 4 != 0) decode_error();
        fatal("canon.bin has " + std::to_string(*canon_member.too_long / 4) + " floats, expected " +
              std::to_string(want_floats));
    }
    std::vector<float> canon = decode_f32le(canon_member.bytes);
    // A short member passes the length limit but stops here, e.g. half the bytes report
    // want_floats/2 floats.
    if (canon.size() != want_floats)
        fatal("canon.bin has " + std::to_string(canon.size()) + " floats, expected " + std::to_string(want_floats));

    // 3. The combined model (or its int8 variant). Model members are never
    // read into memory: a present one goes to its staged file piece by piece.
    if (std::optional<std::string> comb = _member_present(bundle, {combined})) {
        // An int8 choice takes precedence over the plain combined member, and its log line is
        // written first when there is one.
        Q8Choice q8 = _select_q8gd(bundle);
        if (!q8.line.empty()) _elog(q8.line);
        // The label is the int8 file's base name, and the combined member is then not staged.
        if (q8.path) return {{*q8.path}, tv::path_basename(*q8.path), std::move(canon)};
        std::string path = _stage_member(bundle, *comb);
        return {{path}, *comb, std::move(canon)};
    }

    // 4. The two-artifact split: identity model plus a shared encoder.
    if (std::optional<std::string> id = _member_present(bundle, {"identity.tflite"})) {
        // Checked before any search or staging, so a host without the policy module stops at once
        // on a split bundle, while combined bundles still load.
        if (!policy_module_loaded())
            fatal(bundle +
                  " is a two-artifact split, but this engine has no shared_enc_dep (the base-verification policy) "
                  "\u2014 searched the repo tools/ dir and this host's own directory (" +
                  policy_module_why() +
                  "). Without it the base pairing cannot be verified, and an unverified pairing renders a different "
                  "face with no error. Vendor tools/shared_enc_dep beside this host in the engine artifact. (The "
                  "combined-member path does not need it and is unaffected.)");
        // The digest may be absent or present but empty; only a non-empty one counts as declared
        // below.
        std::optional<std::string> want_sha = _declared_base_sha(bundle);
        bool colocated = _member_present(bundle, {kSharedEncMember}).has_value();
        // With neither a declared digest nor a bundled shared encoder there is nothing to pair the
        // identity with.
        if (!want_sha && !colocated)
            fatal(bundle + " carries identity.tflite (the two-artifact split's DELTA half) and declares no " +
                  policy_shared_enc_id_repr() +
                  " base in its manifest dependencies[], and carries no shared-enc.tflite of its own. There is no way "
                  "to tell which shared-enc.tflite it was cut against, and the wrong one renders a DIFFERENT FACE with "
                  "no error (measured 2026-09-01: 181 of 181 frames wrong, silently). Re-emit the container with "
                  "tools/qva_from_bundle, which stamps the base content address.");
        // enc.how describes how the search went and is quoted in the messages and log lines that
        // follow.
        SharedEnc enc = _resolve_shared_enc(bundle, engine, want_sha);
        const bool declared = want_sha && !want_sha->empty();
        if (!enc.path) {
            // The message lists the store paths looked for; e.g. a digest starting "ab" sits at
            // <store>/<digest> or <store>/ab/<digest>.
            if (declared) {
                const std::string& sha = *want_sha;
                fatal(bundle + " was cut against shared-enc.tflite sha256=" + sha +
                      " and that base is NOT on this machine. Resolution: " + enc.how +
                      ". Put it in the content store (${TALVORIN_DEPS_DIR} or ~/.talvorin/deps, as <store>/" + sha +
                      " or <store>/" + first_chars(sha, 2) + "/" + sha +
                      "), or pass --engine <dir|.engine> holding exactly that base. A base with the right NAME and the "
                      "wrong CONTENT is refused here on purpose.");
            }
            // Reached when no non-empty digest was declared.
            fatal(bundle +
                  " carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was found. Provide it "
                  "via --engine <dir|.engine>, MARLITH2_SHARED_ENC=<file>, or install the linux engine (`talvorin "
                  "engine install linux`) into ~/.talvorin/engines/.");
        }
        // The identity member is staged only once the base is found, so a missing base leaves no
        // staged identity file.
        std::string id_path = _stage_member(bundle, *id);
        // rfind(..., 0) == 0 is a prefix test on the resolution text; a "name-trusted" resolution
        // is logged as not re-hashed, any other declared one as verified.
        if (declared && enc.how.rfind("name-trusted", 0) == 0) {
            _elog("two-artifact split: base sha256=" + first_chars(*want_sha, 12) +
                  "\u2026 resolved by CONTENT ADDRESS (name-trusted, NOT re-hashed, per dependency_resolver) via " +
                  enc.how);
        } else if (declared) {
            _elog("two-artifact split: base sha256=" + first_chars(*want_sha, 12) + "\u2026 VERIFIED (bytes hashed) via " +
                  enc.how);
        } else {
            _elog("two-artifact split: base UNVERIFIED (artifact declares no " + policy_shared_enc_id_repr() +
                  " dependency; using the bundle's own copy) \u2014 re-emit with tools/qva_from_bundle to bind it");
        }
        _elog("two-artifact split: enc=" + *enc.path + " + id=" + id_path);
        // The shared encoder comes first, then the identity, the load order tfl_paths promises.
        return {{*enc.path, id_path}, "shared-enc.tflite+identity.tflite", std::move(canon)};
    }

    // 5. Neither renderer shape.
    std::vector<std::string> odd;
    // Only base names are compared, so a contract name inside a subdirectory is not reported as
    // unexpected.
    for (const std::string& name : _listing(bundle)) {
        std::string base = tv::path_basename(name);
        if (ends_with(base, ".tflite") && base != combined && base != "identity.tflite" && base != kSharedEncMember)
            odd.push_back(base);
    }
    std::sort(odd.begin(), odd.end());  // byte order of UTF-8 is code-point order
    // Unexpected .tflite names get their own message; with none, the bundle simply has no LiteRT
    // model.
    if (!odd.empty())
        fatal(bundle + " carries UNEXPECTED tflite member(s) " + tv::py_list_repr(odd) +
              " and none of the contract renderers. marlith-2 names exactly two renderer shapes: " + combined +
              ", OR identity.tflite + an engine shared-enc.tflite. Other .tflite names are not loaded: re-pack the "
              "member under its contract name.");
    fatal("no LiteRT tflite member in " + bundle + " (expected " + combined +
          ", OR identity.tflite + an engine shared-enc.tflite; convert-on-first-run from onnx/ckpt is not wired in v1)");
}

}  // namespace tv::m2

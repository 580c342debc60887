/*
 * Finds the shared encoder that a two-artifact bundle needs, and reads the base digest its
 * manifest declares. _declared_base_sha reads manifest.json under a length bound, parses it and
 * hands its "dependencies" entry to the policy module, turning every failure into "nothing
 * declared". _resolve_shared_enc tries sources in a fixed order: the content store, the bundle's
 * own member, then outside candidates from the engine argument, three environment variables and
 * the sorted entries of the home engine cache. It returns the first source whose file passes
 * policy_verify_base against the wanted digest, or the first one found when no digest is wanted.
 * Members inside containers are written out through _stage_member before they are checked, and
 * digest mismatches are collected as notes.
 */
#include "marlith2/shared_enc.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "marlith2/bundle.h"
#include "marlith2/json.h"
#include "marlith2/policy.h"
#include "marlith2/staging.h"

namespace tv::m2 {
namespace {

// os.path.expanduser for a path that starts with "~/".
std::string expand_home(const std::string& rest_after_tilde) {
    // A HOME that is set is used even when it is empty; the password database is consulted only
    // when HOME is unset.
    std::string home;
    if (const char* h = std::getenv("HOME")) {
        home = h;
    } else {
        struct passwd* pw = ::getpwuid(::getuid());
        // With neither source available, the path is returned with its tilde still in place.
        if (!pw || !pw->pw_dir) return "~" + rest_after_tilde;
        home = pw->pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    // Trailing slashes are stripped before joining, so a HOME of "/" and a rest of "/x" give "/x";
    // an empty result becomes "/".
    std::string out = home + rest_after_tilde;
    return out.empty() ? "/" : out;
}

// os.listdir: entry names without "." and "..", in the system's order.
std::vector<std::string> list_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) tv::os_error(errno, path);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, so errno is cleared before each call
    // and only a nonzero errno after the loop marks an error.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (err) tv::os_error(err, path);
    return names;
}

// Unset and empty variables both add no candidate.
void add_env_candidate(std::vector<std::string>& cands, const char* var) {
    const char* v = std::getenv(var);
    if (v && *v) cands.emplace_back(v);
}

}  // namespace

std::optional<std::string> _declared_base_sha(const std::string& bundle) {
    // Without the policy module no digest can be computed, so nothing counts as declared.
    if (!policy_module_loaded()) return std::nullopt;
    try {
        Member manifest = _member_bytes(bundle, {"manifest.json"}, kJsonMemberMax);
        if (!manifest || manifest.too_long) return std::nullopt;  // too long to be read: unreadable text
        tv::m2::Json doc = tv::m2::parse_json(manifest.bytes);  // refuses text that is not UTF-8
        if (!doc.is_object()) return std::nullopt;     // dict.get on anything else fails
        auto it = doc.find("dependencies");
        // A missing key passes nullptr, leaving policy_base_sha256_of to decide what an absent
        // dependencies entry means.
        return policy_base_sha256_of(it == doc.end() ? nullptr : &*it);
    } catch (...) {
        // Whatever goes wrong reading the declaration means: nothing declared.
        return std::nullopt;
    }
}

SharedEnc _resolve_shared_enc(const std::string& bundle, const std::optional<std::string>& engine,
                              const std::optional<std::string>& want_sha) {
    // One note per candidate that failed the digest check; these are the only notes ever reported.
    std::vector<std::string> checked;
    auto ok = [&](const std::string& p, const std::string& how) {
        // With no wanted digest, every candidate that is found is accepted without verification.
        if (!want_sha) return true;
        if (policy_verify_base(p, *want_sha)) return true;
        checked.push_back(p + " (" + how + "): sha mismatch");
        return false;
    };

    // 1. The content store, trusted by name: its bytes are not read.
    if (want_sha && !want_sha->empty()) {
        // A store hit is returned on its name alone, without calling ok() and without adding a
        // note.
        std::optional<std::string> hit =
            policy_first_store_candidate(*want_sha, [](const std::string& p) { return tv::is_regular_file(p); });
        if (hit) return {hit, "name-trusted content store " + *hit};
    }

    // 2. The bundle's own copy.
    if (std::optional<std::string> own = _member_present(bundle, {kSharedEncMember})) {
        // A directory bundle yields its own file; any other bundle yields a new staged copy.
        std::string p = _stage_member(bundle, *own);
        if (ok(p, "co-located in the bundle")) return {p, "co-located in " + bundle};
    }

    // 3. Outside candidates, in order.
    std::vector<std::string> cands;
    // The order of pushes sets the priority: engine argument, then the three variables, then the
    // cache entries.
    if (engine && !engine->empty()) cands.push_back(*engine);
    add_env_candidate(cands, "MARLITH2_SHARED_ENC");
    add_env_candidate(cands, "MARLITH2_ENGINE_DIR");
    add_env_candidate(cands, "MARLITH2_ANE_ENGINE");
    std::string cache = expand_home("/.talvorin/engines");
    if (tv::is_dir(cache)) {
        std::vector<std::string> names = list_dir(cache);
        // Sorting makes the order of cache entries independent of the order readdir returns them
        // in.
        std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
        for (const auto& n : names) {
            std::string f = tv::path_join(tv::path_join(cache, n), kSharedEncMember);
            // Only entries that already hold the member as a regular file are queued, and their
            // basename sends them to the explicit-file branch below.
            if (tv::is_regular_file(f)) cands.push_back(f);
        }
    }

    // 4. Each judged by what it is on disk.
    for (const auto& c : cands) {
        if (c.empty()) continue;
        // For a directory, only the member file directly inside it is considered.
        if (tv::is_dir(c)) {
            std::string f = tv::path_join(c, kSharedEncMember);
            if (tv::is_regular_file(f) && ok(f, "engine dir")) return {f, "engine dir " + c};
        } else if (tv::is_regular_file(c) && tv::path_basename(c) == kSharedEncMember) {
            // A file named exactly as the member is checked as it stands.
            if (ok(c, "explicit file")) return {c, "explicit file " + c};
        } else if (tv::is_regular_file(c)) {
            // Any other regular file is opened as a container; one that lacks the member is passed
            // over without a note.
            if (std::optional<std::string> m = _member_present(c, {kSharedEncMember})) {
                std::string p = _stage_member(c, *m);
                std::string how = "container " + c;
                if (ok(p, how)) return {p, how};
            }
        }
    }

    // This result also covers candidates that existed but held no encoder, because only digest
    // mismatches add notes.
    if (checked.empty()) return {std::nullopt, "no candidate found"};
    std::string notes;
    for (size_t i = 0; i < checked.size(); ++i) notes += (i ? "; " : "") + checked[i];
    return {std::nullopt, notes};
}

}  // namespace tv::m2

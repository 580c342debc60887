// Staged model files: container and zip model members written to temporary
// files so that an interpreter can load them from a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::m2 {

// The staged list: paths of the temporary files this process staged and has not removed.
std::vector<std::string>& staged_list();

// The stage directory from MARLITH2_STAGE_DIR (created if need be), or nothing
// for the system temporary directory; an unusable directory is logged.
std::optional<std::string> _stage_dir();

// A path holding the member's bytes `data`: a directory bundle's own file,
// else a new staged file.
std::string _stage_tflite(const std::string& bundle, const std::string& nm, std::string_view data);

// A path holding the member `nm`, which the bundle was found to hold: a
// directory bundle's own file, else a new staged file that the member is
// copied into one bounded piece at a time, straight from the container or
// the zip entry (whose size and CRC-32 are checked on the way). A zip entry
// that declares more than the stage directory has free, or more than its
// compression method makes of any model in its compressed size, is refused
// as damaged before any of it is written. A member that cannot be read in
// full leaves no staged file behind.
std::string _stage_member(const std::string& bundle, const std::string& nm);

// Removes those of `paths` that this process staged; refusals keep them listed.
void _release_staged(const std::vector<std::string>& paths);

// Removes every staged file still listed, newest first (the exit hook).
void _drop_staged();

// From now on SIGTERM, SIGINT and SIGHUP remove every staged file still
// listed and then end the process with that signal, as its default action
// would. A signal that the process inherited as ignored stays ignored. Call
// it before any other thread exists: the signals are blocked in the calling
// thread (and so in every thread started later) and taken by a thread of
// their own, which runs the clean-up outside signal-handler context.
void drop_staged_on_stop_signals();

// The directory Python's tempfile.gettempdir() would choose.
std::string system_temp_dir();

}  // namespace tv::m2

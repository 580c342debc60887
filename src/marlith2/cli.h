// The host program's command line and run sequence.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tv::m2 {

// main(argv): scans the command line and runs the host; returns the exit status.
int main_(const std::vector<std::string>& argv);

// Loads the bundle and its colour correction, builds the model chain and the
// renderer, and serves the stream; returns the serving loop's status.
int _run(const std::string& bundle, const std::optional<std::string>& engine, int threads);

}  // namespace tv::m2

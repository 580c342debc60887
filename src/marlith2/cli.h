// The host program's command line and run sequence.
#pragma once

#include <string>
#include <vector>

namespace m2 {

// main(argv): scans the command line and runs the host; returns the exit status.
int main_(const std::vector<std::string>& argv);

}  // namespace m2

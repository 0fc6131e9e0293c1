// The window program's command line: --help, --version, and the path to show.
#pragma once

#include <optional>
#include <string>

namespace sveltor {

// Answers -h/--help and --version on standard output before anything is loaded: 0 to go
// on, -1 when answered, or 1 when the answer could not be written. Qt's own options and
// the paths are left for StartPath.
int EarlyAnswer(int argc, char** argv);

// The first path named, from the arguments Qt has left once it took its own options,
// made absolute now, as the window moves the process to other folders; empty without
// one. An option of no one's is reported on standard error and gives nullopt: a usage
// error.
std::optional<std::string> StartPath(int argc, char** argv);

} // namespace sveltor

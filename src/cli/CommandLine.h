// The command-line tool's options, parsed from its arguments, and its help.
#pragma once

#include "Batch.h"

#include <optional>
#include <string>
#include <vector>

namespace sveltor::cli {

// What the command line asks for, once it has parsed.
struct TCommandLine {
    TBatchOptions Options;
    bool Json = false;                     // one JSON object a line
    std::optional<std::string> Files0From; // the NUL-separated list of names, "-": stdin
    std::vector<std::string> Paths;        // the operands
};

// What parsing decided: a run, or an exit at once with Status once help, the version or
// a usage error has been printed.
struct TParsed {
    std::optional<TCommandLine> Run;
    int Status = 0;
};

// Exit statuses: every file ended well; any failed; the command line was wrong. A dry
// run's: nothing to convert; something to convert (or to refuse); a file not examined.
inline constexpr int ExitOk = 0, ExitFailed = 1, ExitUsage = 2;
inline constexpr int ExitNothingToDo = 0, ExitWouldConvert = 1, ExitNotExamined = 3;

// The program's name in its messages, whatever argv[0] says.
inline constexpr const char* Program = "sveltor-convert";

// Parses the options and operands by GNU rules: options anywhere, "--" ends them, long
// options abbreviated while unique. Help and the version go to standard output; usage
// errors to standard error, as getopt words them.
TParsed ParseCommandLine(int argc, char** argv);

} // namespace sveltor::cli

// One run of the command-line tool: its options, its batch, its report and its exit status.
#pragma once

#include "CommandLine.h"

#include <csignal>
#include <cstddef>

namespace sveltor::cli {

// How a run went, for its summary and its exit status.
struct TTally {
    std::size_t Converted = 0; // or, in a dry run, to convert
    std::size_t Unchanged = 0;
    std::size_t Failed = 0;
    bool NotExamined = false; // a file could not even be opened and read
    std::size_t Done = 0;     // files the conversion ended, of Total
    std::size_t Total = 0;
    int WriteError = 0;      // errno of the report's failed write, or 0
    bool ListUnread = false; // the --files0-from list could not be read
};

// Runs the command line: gathers the files, converts them, and prints each file's line
// and the summary. A first signal noted in stop ends the run after the group in hand.
TTally RunCommand(const TCommandLine& line, const volatile std::sig_atomic_t& stop);

// The exit status of a run that ended as tally says, with the signal that stopped it
// (0: none); the messages for a failed report and an interrupted run go to standard error.
int ExitStatus(const TTally& tally, const TBatchOptions& options, int stopSignal);

} // namespace sveltor::cli

// Helper programs run beside ours, their output read as it comes: unar's lsar and unar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sveltor {

// The path of a program found in $PATH, as a shell would run it; empty when there is none.
std::string FindProgram(const std::string& name);

// What bounds a helper: the processor time it may take and the memory it may map. A
// program that goes past them is stopped by the kernel.
struct THelperLimits {
    unsigned CpuSeconds = 600;
    std::uint64_t AddressSpace = std::uint64_t{2} << 30;
};

// How a helper ended: its exit status, or the signal that ended it, and the start of what
// it said on standard error, for a message.
struct THelperEnd {
    int Status = -1;      // the exit status; -1 when a signal ended it
    int Signal = 0;       // the signal that ended it
    bool Stopped = false; // we stopped it: take asked to, or the user
    std::string Errors;
};

// Runs program (a path) with args, its standard input empty and the descriptor pass, when
// not -1, as its descriptor 3. Each piece of its standard output goes to take as it comes;
// take returns false to have it stopped (SIGKILL). A signal that asks our process to stop
// stops the helper too, and then raises EAbort. Raises EHelperError when it cannot be
// started.
THelperEnd RunHelper(const std::string& program, const std::vector<std::string>& args, int pass,
                     const THelperLimits& limits,
                     const std::function<bool(const unsigned char*, std::size_t)>& take);

} // namespace sveltor

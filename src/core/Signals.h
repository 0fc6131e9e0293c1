#pragma once

#include <csignal>

namespace sveltor {

// Holds back SIGINT, SIGTERM and SIGHUP while a conversion changes files, so that an
// interrupt, a logout or a kill never stops it half-way. Each signal that arrives
// meanwhile is noted; when the object goes, the previous handlers come back and the
// noted signals are raised again, so the program then reacts as it would have (ends, or
// runs its own handler). The process's own handlers are set aside only while the object
// lives. One at a time per process.
//
// Blocking the signals with a mask would not do: in a program with other threads (the
// audio thread, Qt's) the kernel hands a process-wide signal to any thread that does
// not block it.
class TSignalDeferral {
public:
    TSignalDeferral() noexcept;
    ~TSignalDeferral();
    TSignalDeferral(const TSignalDeferral&) = delete;
    TSignalDeferral& operator=(const TSignalDeferral&) = delete;

    // How many of the held signals have arrived so far. A second one asks to give up
    // work that has not yet touched the user's file.
    static int Arrived() noexcept;

private:
    static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction FPrevious[3];
    bool FInstalled[3] = {};
};

} // namespace sveltor

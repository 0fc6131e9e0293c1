// Interrupts held back while files change, and reads a signal may stop.
#pragma once

#include <csignal>
#include <exception>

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

// Raised where reading that changes nothing stops for a signal held back meanwhile.
class EInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "Interrupted"; }
};

// Marks reading that changes nothing, such as judging and diagnosing a file before it is
// converted: while one lives, a signal held back by a TSignalDeferral stops that reading
// at its next block (StopIfSignalled) rather than letting it run to its end. Reading
// inside a conversion that has begun to change files never stops so.
class TInterruptibleReading {
public:
    TInterruptibleReading() noexcept;
    ~TInterruptibleReading();
    TInterruptibleReading(const TInterruptibleReading&) = delete;
    TInterruptibleReading& operator=(const TInterruptibleReading&) = delete;

private:
    bool FWas;
};

// Raises EInterrupted when reading is interruptible and a held-back signal has arrived;
// called once a block by the loops that read whole files.
void StopIfSignalled();

} // namespace sveltor

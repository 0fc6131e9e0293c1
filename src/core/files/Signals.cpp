// Interrupts held back while files change, and reads a signal may stop.
#include "files/Signals.h"

#include <atomic>

namespace sveltor {
namespace {

// Written from the handler, so lock-free atomics only.
std::atomic<int> Count{0};
std::atomic<bool> Pending[3];
// Whether reading may stop now; one thread does the work that sets it.
std::atomic<bool> Interruptible{false};
// Whether a deferral holds signals back: Count means something only then.
std::atomic<bool> Deferring{false};

void Note(int signal) {
    for (int i = 0; i < 3; ++i) {
        if (signal == (i == 0 ? SIGINT : i == 1 ? SIGTERM : SIGHUP))
            Pending[i].store(true);
    }
    Count.fetch_add(1);
}

} // namespace

TSignalDeferral::TSignalDeferral() noexcept {
    Count.store(0);
    Deferring.store(true);
    struct sigaction action {};
    action.sa_handler = Note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        Pending[i].store(false);
        FInstalled[i] = ::sigaction(Signals[i], &action, &FPrevious[i]) == 0;
        // A signal the process ignores stays ignored.
        if (FInstalled[i] && FPrevious[i].sa_handler == SIG_IGN) {
            ::sigaction(Signals[i], &FPrevious[i], nullptr);
            FInstalled[i] = false;
        }
    }
}

TSignalDeferral::~TSignalDeferral() {
    Deferring.store(false);
    for (int i = 0; i < 3; ++i) {
        if (!FInstalled[i])
            continue;
        ::sigaction(Signals[i], &FPrevious[i], nullptr);
        if (Pending[i].exchange(false))
            ::raise(Signals[i]);
    }
}

int TSignalDeferral::Arrived() noexcept {
    return Count.load();
}

TInterruptibleReading::TInterruptibleReading() noexcept : FWas(Interruptible.exchange(true)) {}

TInterruptibleReading::~TInterruptibleReading() {
    Interruptible.store(FWas);
}

void StopIfSignalled() {
    if (Interruptible.load(std::memory_order_relaxed) &&
        Deferring.load(std::memory_order_relaxed) && Count.load(std::memory_order_relaxed) != 0)
        throw EInterrupted();
}

} // namespace sveltor

// sveltor-convert: strips the MacBinary header from MIDI files, from the command line.
#include "CommandLine.h"
#include "Run.h"
#include "files/ForeignHome.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

// The first interrupt, hang-up or termination asked for. The run then stops between
// files; the conversion in hand holds any such signal back until it is done.
volatile std::sig_atomic_t StopSignal = 0;

void RequestStop(int signal) {
    if (StopSignal == 0)
        StopSignal = signal;
}

} // namespace

int main(int argc, char** argv) {
    using namespace sveltor::cli;
    std::setlocale(LC_ALL, "");
    // libmagic reads a magic file from HOME: another user's is set aside for root.
    if (const std::string setAside = sveltor::SetAsideForeignHome(); !setAside.empty())
        std::fprintf(stderr, "%s: %s\n", Program, setAside.c_str());
    // A failed write must come back as an error, not end the process half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigemptyset(&stop.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &stop, nullptr);

    const TParsed parsed = ParseCommandLine(argc, argv);
    if (!parsed.Run)
        return parsed.Status;
    const TTally tally = RunCommand(*parsed.Run, StopSignal);
    return ExitStatus(tally, parsed.Run->Options, StopSignal);
}

// A PulseAudio server with a null sink, started and stopped by a test.
#include "PulseServer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace sveltor::test {

TPulseServer::TPulseServer() {
    // The server and every client of this process find each other through these.
    ::setenv("XDG_RUNTIME_DIR", FDir.Path().c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (FDir / "pulse").c_str(), 1);
    ::setenv("HOME", FDir.Path().c_str(), 1);
    ::unsetenv("PULSE_SERVER"); // a server named elsewhere would be used instead
    const TRunResult started =
        RunProgram("/usr/bin/pulseaudio",
                   {"-D", "--exit-idle-time=-1", "-n", "--load=module-native-protocol-unix",
                    "--load=module-null-sink sink_name=nullsink"});
    if (started.ExitCode != 0)
        throw std::runtime_error("pulseaudio did not start: " + started.Err);
    for (int i = 0; i < 100; ++i) {
        if (RunProgram("/usr/bin/pactl", {"info"}).ExitCode == 0)
            return;
        ::usleep(50000);
    }
    // The destructor does not run for an object never made: stop the server here.
    RunProgram("/usr/bin/pulseaudio", {"-k"});
    throw std::runtime_error("pulseaudio did not answer");
}

pid_t TPulseServer::Pid() const {
    const TBytes text = ReadBytes(FDir / "pulse/pid");
    return static_cast<pid_t>(std::atol(std::string(text.begin(), text.end()).c_str()));
}

int TPulseServer::SinkInputs() {
    const TRunResult listed = RunProgram("/usr/bin/pactl", {"list", "short", "sink-inputs"});
    if (listed.ExitCode != 0)
        throw std::runtime_error("pactl failed: " + listed.Err);
    return static_cast<int>(std::count(listed.Out.begin(), listed.Out.end(), '\n'));
}

TPulseServer::~TPulseServer() {
    pid_t server = -1;
    try {
        server = Pid();
    } catch (const std::exception&) {
    }
    RunProgram("/usr/bin/pulseaudio", {"-k"});
    // The server is a daemon, no child of ours to wait for: it is gone once a signal can
    // no longer reach it. Until then it may still write its runtime folder, which would
    // outlive the temporary folder's removal.
    for (int i = 0; server > 0 && i < 200 && ::kill(server, 0) == 0; ++i)
        ::usleep(25000);
}

} // namespace sveltor::test

// Helper programs run beside ours, their output read as it comes: unar's lsar and unar.
#include "files/Process.h"

#include "files/Exception.h"
#include "files/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace sveltor {
namespace {

// What a helper says on standard error is kept up to this much, for a message.
constexpr std::size_t MostErrors = 4096;

// A pipe's two ends, closed when the object goes.
struct TPipe {
    int Read = -1, Write = -1;
    TPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw EHelperError(
                std::string("Cannot start a helper program: ") + std::strerror(errno), errno);
        Read = ends[0];
        Write = ends[1];
    }
    ~TPipe() {
        CloseRead();
        CloseWrite();
    }
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;
    void CloseRead() noexcept {
        if (Read >= 0)
            ::close(Read);
        Read = -1;
    }
    void CloseWrite() noexcept {
        if (Write >= 0)
            ::close(Write);
        Write = -1;
    }
};

// A child process, killed and waited for when the object goes before it ended.
class TChild {
public:
    explicit TChild(pid_t pid) noexcept : FPid(pid) {}
    ~TChild() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            Wait();
        }
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;
    void Kill() noexcept { ::kill(FPid, SIGKILL); }
    // Waits for the child to end; its wait status.
    int Wait() noexcept {
        int status = 0;
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
        return status;
    }

private:
    pid_t FPid;
};

// In the child, after fork: only calls that are safe there, then exec.
[[noreturn]] void StartChild(const char* program, char* const* argv, int out, int err, int pass,
                             const THelperLimits& limits) {
    const int none = ::open("/dev/null", O_RDONLY);
    if (none < 0 || ::dup2(none, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        (pass >= 0 && pass != 3 && ::dup2(pass, 3) < 0) ||
        (pass == 3 && ::fcntl(3, F_SETFD, 0) < 0))
        ::_exit(126);
    const rlimit cpu{limits.CpuSeconds, limits.CpuSeconds};
    const rlimit memory{limits.AddressSpace, limits.AddressSpace};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_AS, &memory) != 0)
        ::_exit(126);
    ::execv(program, argv);
    ::_exit(127);
}

// Reads what is there on fd; false at its end.
template <class TTake> bool Drain(int fd, TTake take) {
    unsigned char buffer[64 * 1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    take(buffer, static_cast<std::size_t>(n));
    return true;
}

// Reads the helper's output and errors until both end, giving the output to take; kills
// the helper when take asks to, or when our process is asked to stop (then raises).
void Pump(int out, int err, TChild& child, THelperEnd& end,
          const std::function<bool(const unsigned char*, std::size_t)>& take) {
    bool taking = true;
    const auto output = [&](const unsigned char* data, std::size_t n) {
        if (taking && !take(data, n)) {
            taking = false;
            end.Stopped = true;
            child.Kill();
        }
    };
    const auto errors = [&](const unsigned char* data, std::size_t n) {
        end.Errors.append(reinterpret_cast<const char*>(data),
                          std::min(n, MostErrors - std::min(MostErrors, end.Errors.size())));
    };
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, 200) < 0 && errno != EINTR)
            break;
        try {
            StopIfSignalled();
        } catch (...) {
            child.Kill();
            throw;
        }
        if (fds[0].fd >= 0 && fds[0].revents != 0 && !Drain(fds[0].fd, output))
            fds[0].fd = -1;
        if (fds[1].fd >= 0 && fds[1].revents != 0 && !Drain(fds[1].fd, errors))
            fds[1].fd = -1;
    }
}

} // namespace

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = end == start ? "." : folders.substr(start, end - start);
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

THelperEnd RunHelper(const std::string& program, const std::vector<std::string>& args, int pass,
                     const THelperLimits& limits,
                     const std::function<bool(const unsigned char*, std::size_t)>& take) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    TPipe out, err;
    const pid_t pid = ::fork();
    if (pid < 0)
        throw EHelperError("Cannot start \"" + program + "\": " + std::strerror(errno), errno);
    if (pid == 0)
        StartChild(program.c_str(), argv.data(), out.Write, err.Write, pass, limits);
    TChild child(pid);
    out.CloseWrite();
    err.CloseWrite();
    THelperEnd end;
    Pump(out.Read, err.Read, child, end, take);
    const int status = child.Wait();
    if (WIFEXITED(status))
        end.Status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        end.Signal = WTERMSIG(status);
    if (end.Status == 126 || end.Status == 127)
        throw EHelperError("Cannot run \"" + program + "\"", end.Status == 127 ? ENOENT : 0);
    return end;
}

} // namespace sveltor

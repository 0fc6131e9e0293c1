// Temporary folders and files for tests, on a tmpfs or on a real disk.
#include "TestFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace sveltor::test {

TTempDir::TTempDir(TWhere where) {
    const bool disk = where == TWhere::OnDisk;
    const char* base = std::getenv(disk ? "SVELTOR_DISK_TMPDIR" : "TMPDIR");
    // An empty variable counts as unset.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base
                                      : disk                           ? "/var/tmp"
                                                                       : "/tmp") +
                          "/sveltor-test-XXXXXX";
    // mkdtemp writes the generated name into pattern's own buffer, so FPath gets the real folder
    // name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
}

TTempDir::~TTempDir() {
    // A test may have taken the write permission from a folder; only root would still be
    // able to empty it.
    namespace fs = std::filesystem;
    // Every error is ignored, so that removal goes as far as it can and the destructor never
    // throws.
    std::error_code ignored;
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The permission is added before the iterator steps into a folder, so it can list that folder.
    // Symlinks are skipped, so a link's target outside the folder is left alone.
    for (auto it = fs::recursive_directory_iterator(FPath, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(FPath, ignored);
}

TBytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // A block at a time: byte by byte, unoptimised test code takes seconds for 70 MiB.
    TBytes bytes;
    char block[65536];
    // The last partial block makes read fail, but gcount is still above 0, so its tail is kept. A
    // 70000-byte file is read as 65536 bytes and then 4464.
    while (in.read(block, sizeof block) || in.gcount() > 0)
        bytes.insert(bytes.end(), block, block + in.gcount());
    // Reaching the end sets eof and fail, which is expected; only bad means a read error.
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    return bytes;
}

void WriteBytes(const std::string& path, const TBytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A dangling symlink counts as existing, because lstat looks at the link itself.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
    // The search starts at index 1, so the leading slash of an absolute path gives no empty part.
    // "/a/b" makes "/a" and then "/a/b". A folder that already exists is accepted.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + part);
        if (slash == std::string::npos)
            return;
    }
}

std::vector<std::string> ListNames(const std::string& directory) {
    std::vector<std::string> names;
    // directory_iterator throws if the folder cannot be opened. The names are sorted because its
    // order is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TBytes Song(const std::string& name) {
    return ReadBytes(std::string(SVELTOR_SONGS) + "/" + name);
}

TBytes CleanMidi() {
    // ReadReference reads this with an empty Problem: one track declared, and one track that holds
    // only End of Track.
    return {'M', 'T', 'h', 'd', 0,   0, 0, 6, 0, 0, 0,    1,    0,
            96,  'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};
}

TBytes WrappedMidi(std::size_t padding) {
    // The 128 zero bytes come first, so the MIDI data starts at offset 128.
    TBytes bytes(128, 0);
    // A plausible MacBinary header: name length, name, type and creator.
    bytes[1] = 8;
    // copy_n copies eight characters, leaving out the literal's terminating NUL.
    std::copy_n("SONG.MID", 8, bytes.begin() + 2);
    std::copy_n("MidiTVOD", 8, bytes.begin() + 65);
    const TBytes midi = CleanMidi();
    bytes.insert(bytes.end(), midi.begin(), midi.end());
    for (std::size_t i = 0; i < padding; ++i)
        bytes.push_back(static_cast<unsigned char>(i * 7 + 1));
    return bytes;
}

TLockHolder::TLockHolder(const std::string& path, bool exclusive, TLockKind kind) {
    int ready[2];
    if (::pipe(ready) != 0)
        throw std::runtime_error("pipe failed");
    // The lock is taken in a separate process, so the test process meets it as another holder
    // would.
    FChild = ::fork();
    if (FChild < 0)
        throw std::runtime_error("fork failed");
    if (FChild == 0) {
        ::close(ready[0]);
        const bool record = kind == TLockKind::Record;
        // lockf needs write access, so a record lock opens the file read-write. F_TLOCK fails at
        // once if the lock is held, while flock without LOCK_NB waits for it.
        const int fd = ::open(path.c_str(), (record ? O_RDWR : O_RDONLY) | O_NONBLOCK);
        const bool locked =
            record ? ::lockf(fd, F_TLOCK, 0) == 0 : ::flock(fd, exclusive ? LOCK_EX : LOCK_SH) == 0;
        const char ok = fd >= 0 && locked ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // The child never returns into the test's code. It pauses until SIGKILL, and its exit
        // releases the lock.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    const bool got = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (!got || ok != 'y') {
        // A constructor that throws runs no destructor, so the child is reaped here before the
        // throw.
        Stop();
        throw std::runtime_error("the lock holder could not lock " + path);
    }
}

TLockHolder::~TLockHolder() {
    Stop();
}

void TLockHolder::Stop() noexcept {
    if (FChild > 0) {
        ::kill(FChild, SIGKILL);
        ::waitpid(FChild, nullptr, 0);
        // Resetting to -1 makes a second Stop do nothing.
        FChild = -1;
    }
}

TFileSizeLimit::TFileSizeLimit(unsigned long bytes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    FOldCurrent = limit.rlim_cur;
    // SIGXFSZ is ignored before the limit is lowered; otherwise a write past the limit would kill
    // the test process.
    FOldHandler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes; the hard limit is kept.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        throw std::runtime_error("setrlimit failed");
}

TFileSizeLimit::~TFileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is put back, and then the saved handler.
    limit.rlim_cur = FOldCurrent;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, FOldHandler);
}

} // namespace sveltor::test

namespace sveltor::test {

TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workingDirectory) {
    // Output goes to unlinked temporary files, so a chatty program can never fill a pipe.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr)
        throw std::runtime_error("tmpfile failed");
    // argv points into program and args, which outlive the child's exec call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        // Standard input is /dev/null, so a program that reads input gets end of file at once.
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        // 127 is the exit code when chdir or exec fails.
        if (::chdir(workingDirectory.c_str()) == 0)
            ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    auto slurp = [](FILE* f) {
        std::string text;
        // The child wrote through file offsets it shared with these FILEs, so reading has to start
        // again from the beginning.
        std::rewind(f);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
        return text;
    };
    TRunResult result;
    // A child killed by a signal gives -1.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.Out = slurp(out);
    result.Err = slurp(err);
    return result;
}

} // namespace sveltor::test

namespace sveltor::test {

TBackgroundProcess::TBackgroundProcess(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& outputFile,
                                       const std::string& workingDirectory) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execvp below searches PATH, unlike RunProgram's execv.
    FChild = ::fork();
    if (FChild < 0)
        throw std::runtime_error("fork failed");
    if (FChild == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        // Only standard output is redirected; standard error stays the test's own.
        if (!outputFile.empty()) {
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
        }
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
            ::_exit(127);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
}

TBackgroundProcess::~TBackgroundProcess() {
    Stop();
}

int TBackgroundProcess::Wait(int timeoutMs) {
    // It checks every 20 ms, so timeoutMs = 100 gives six checks. It returns -1 at once when the
    // child has already been reaped.
    for (int waited = 0; FChild > 0 && waited <= timeoutMs; waited += 20) {
        int status = 0;
        if (::waitpid(FChild, &status, WNOHANG) == FChild) {
            // After a reap, Stop has nothing left to end.
            FChild = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        ::usleep(20000);
    }
    return -1;
}

void TBackgroundProcess::Stop() noexcept {
    if (FChild <= 0)
        return;
    ::kill(FChild, SIGTERM);
    // It waits up to 50 × 20 ms, about one second, for SIGTERM to work before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(FChild, nullptr, WNOHANG) == FChild) {
            FChild = -1;
            return;
        }
        ::usleep(20000);
    }
    ::kill(FChild, SIGKILL);
    ::waitpid(FChild, nullptr, 0);
    FChild = -1;
}

std::map<std::string, TBytes> Snapshot(const std::string& root) {
    std::map<std::string, TBytes> files;
    // The walk is a std::function, so the lambda can call itself on subfolders. Keys are paths
    // relative to root, joined with '/'.
    std::function<void(const std::string&)> walk = [&](const std::string& prefix) {
        for (const std::string& name : ListNames(root + "/" + prefix)) {
            const std::string path = prefix + name;
            struct stat st {};
            ::lstat((root + "/" + path).c_str(), &st);
            // lstat does not follow links, so a symlink to a folder is not descended into.
            if (S_ISDIR(st.st_mode))
                walk(path + "/");
            else
                files[path] = ReadBytes(root + "/" + path);
        }
    };
    walk("");
    return files;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    // "a\nb" and "a\n" give ["a","b"] and ["a"], "\n\n" gives two empty lines, and "" gives none.
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    if (from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

} // namespace sveltor::test

// The "dir.hst" file, which remembers the last folder the window showed.
#include "files/DirHistory.h"

#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/SysCalls.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace sveltor {
namespace {

// The test open: can the file be read at all, by a reader that shares it? Never blocks,
// never reads a folder or a FIFO, and takes a symbolic link for a file that cannot be
// opened rather than follow it.
bool CanOpenShared(const char* name) noexcept {
    const int fd = sys::open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool ok =
        sys::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && sys::flock(fd, LOCK_SH | LOCK_NB) == 0;
    sys::close(fd);
    return ok;
}

// Makes folder and every folder missing on its way, for the owner alone.
void MakeFolders(const std::string& folder) {
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        if (sys::mkdirat(AT_FDCWD, part.c_str(), 0700) != 0 && errno != EEXIST)
            throw EFCreateError(DirHistoryPath(folder), errno);
        if (at == std::string::npos)
            return;
    }
}

} // namespace

std::string StateHistoryFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/sveltor";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/sveltor";
    return {};
}

bool StartFolderHasHistory() {
    return CanOpenShared(DirHistoryName);
}

void ReadDirHistory(TDirectoryList& list, const std::string& folder) {
    const std::string name = folder.empty() ? DirHistoryName : DirHistoryPath(folder);
    if (!CanOpenShared(name.c_str()))
        return;
    TFileStream file = TFileStream::OpenReadExclusive(name);
    const std::uint64_t size = file.Size();
    if (size == 0)
        return;
    // No directory is longer than PATH_MAX, so that, and one byte to tell a longer text,
    // is all that is ever read.
    constexpr std::size_t Limit = PATH_MAX + 1;
    const std::size_t wanted = size < Limit ? static_cast<std::size_t>(size) : Limit;
    std::vector<char> buffer(wanted + 1, '\0');
    file.ReadBuffer(buffer.data(), wanted);
    const std::size_t length = ::strnlen(buffer.data(), wanted);
    if (length >= Limit)
        throw EInOutError(
            FileErrorMessage("Cannot change to the directory stored in", name, ENAMETOOLONG),
            ENAMETOOLONG);
    list.SetDirectory(std::string(buffer.data(), length));
}

std::string DirHistoryPath(const std::string& startDir) {
    // The separator is appended whatever the folder ends in, so the root's file is
    // "//dir.hst", as the history has always named it; the kernel reads it as "/dir.hst".
    return startDir + "/" + DirHistoryName;
}

void WriteDirHistory(const std::string& startDir, const TDirectoryList& list, bool makeFolder) {
    if (startDir.empty())
        return;
    if (makeFolder)
        MakeFolders(startDir);
    const std::string directory = list.GetDirectory();
    const std::string path = DirHistoryPath(startDir);
    TDirectory folder = [&] {
        try {
            return TDirectory::Open(startDir);
        } catch (const EInOutError& e) {
            throw EFCreateError(path, e.ErrorCode());
        }
    }();

    // Another copy of the program reading or writing the file keeps it until it is
    // done. Anything but a file or a link under the name is refused; a link is replaced,
    // never followed.
    std::optional<TFileStream> held;
    if (struct stat st{}; folder.Look(DirHistoryName, st) && !S_ISLNK(st.st_mode)) {
        if (S_ISDIR(st.st_mode))
            throw EFCreateError(path, EISDIR);
        if (!S_ISREG(st.st_mode))
            throw EFCreateError(path, EINVAL, "Not a regular file");
        try {
            held.emplace(TFileStream::OpenReadExclusive(path));
        } catch (const EFOpenError& e) {
            throw EFCreateError(path, e.ErrorCode(),
                                e.ErrorCode() == EWOULDBLOCK || e.ErrorCode() == EAGAIN
                                    ? "The file is in use by another program"
                                    : nullptr);
        }
    }

    // The new content goes to a file of its own, whole and flushed, which then takes the
    // name in one step: a failure at any point leaves the old content.
    TFileStream file = [&] {
        try {
            return TFileStream::CreateScratch(folder, DirHistoryName, 0666);
        } catch (const EFCreateError& e) {
            throw EFCreateError(path, e.ErrorCode());
        }
    }();
    const std::string scratch = file.ScratchName();
    try {
        file.WriteBuffer(directory.data(), directory.size());
        file.Flush();
        file.Close();
        RenameFile(folder, scratch, DirHistoryName, true);
    } catch (const Exception& e) {
        DeleteFileQuietly(folder, scratch);
        throw EWriteError(path, e.ErrorCode());
    }
    folder.Sync();
}

} // namespace sveltor

// What a conversion holds on to: the file it works on, and the names it may remove.
#include "convert/Guards.h"

#include "files/Exception.h"
#include "files/SysCalls.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace sveltor::conversion {
namespace {

// The path of the file the descriptor was opened on, as the kernel knows it; empty
// without /proc.
std::string PathOfDescriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

} // namespace

TTarget Resolve(const std::string& sourcePath, bool followLink) {
    TTarget target{sourcePath, {}, {}, std::nullopt};
    struct stat st {};
    // Every link on the way, a folder's as well as the file's, must be one we would
    // follow in a shared folder.
    if (followLink)
        ExpectTrustedLinks(sourcePath);
    if (followLink && sys::lstat(sourcePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // The link is followed by opening through it, as any program opens a file: the
        // kernel's own rules for following links apply, and the file found is the one
        // opened, whatever the link is changed to afterwards.
        const int fd = sys::open(sourcePath.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0)
            throw EFOpenError(sourcePath, errno);
        struct stat found {};
        const bool looked = sys::fstat(fd, &found) == 0;
        const int error = errno;
        target.Path = PathOfDescriptor(fd);
        sys::close(fd);
        if (!looked)
            throw EFOpenError(sourcePath, error);
        // Without /proc the kernel cannot tell the path; the file at the resolved path
        // must then be the one opened, which Examine checks.
        if (target.Path.empty())
            target.Path = sys::realpath(sourcePath.c_str());
        if (target.Path.empty())
            throw EFOpenError(sourcePath, errno);
        target.Through = TFileIdentity::Of(found);
    }
    target.Folder = FolderOf(target.Path);
    target.Name = target.Path.substr(target.Path.find_last_of('/') + 1);
    if (target.Name.empty())
        throw EFOpenError(sourcePath, sourcePath.empty() ? ENOENT : EISDIR);
    return target;
}

bool Unchanged(const struct stat& now, const struct stat& before, bool withChangeTime) noexcept {
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return now.st_size == before.st_size && same(now.st_mtim, before.st_mtim) &&
           (!withChangeTime || same(now.st_ctim, before.st_ctim));
}

[[noreturn]] void FailChanged(const std::string& path, const std::string& more) {
    throw EInOutError(
        FileErrorMessage("Cannot convert", path, EBUSY,
                         ("Another program changed the file during the conversion; it is left "
                          "as that program made it" +
                          more)
                             .c_str()),
        EBUSY);
}

void ExpectStillTheSame(const TDirectory& folder, const TTarget& target, TFileStream& source,
                        const struct stat& status) {
    struct stat named {};
    if (!folder.Look(target.Name, named) ||
        !(TFileIdentity::Of(named) == TFileIdentity::Of(status)))
        throw EInOutError(FileErrorMessage("Cannot convert", target.Path, ENOENT,
                                           "The file was moved or replaced during the conversion"),
                          ENOENT);
    if (!Unchanged(source.Status(), status, true))
        FailChanged(target.Path);
}

void ExpectNoTempFile(const TDirectory& folder, const std::string& temp, const char* why) {
    if (struct stat st{}; folder.Look(temp, st))
        throw EFCreateError(folder.PathOf(temp), EEXIST, why);
}

} // namespace sveltor::conversion

// Folders and files opened once and worked on through their handles.
#include "files/FileSystem.h"

#include "files/Listing.h"

#include "files/Exception.h"
#include "files/SysCalls.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

namespace sveltor {
namespace {

// A POSIX record lock over the whole file, owned by the open file (OFD) rather than the
// process, so it conflicts with lockf and fcntl locks of other programs and goes with
// the descriptor.
bool TakeRecordLock(int fd, short type) {
    struct ::flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return sys::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool InUse(int error) noexcept {
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

// Opens name in folder (AT_FDCWD: the current directory) without blocking (a FIFO or
// device must never hang the caller), checks that what was opened is a regular file and
// takes both locks: flock, which other copies of this program use, and a record lock.
int OpenLockedOnce(int folder, const std::string& name, const std::string& display, int flags,
                   bool exclusive) {
    const bool noFollow = (flags & O_NOFOLLOW) != 0;
    struct stat st {};
    if (sys::fstatat(folder, name.c_str(), &st, noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        throw EFOpenError(display, errno);
    if (S_ISDIR(st.st_mode))
        throw EFOpenError(display, EISDIR);
    if (S_ISLNK(st.st_mode))
        throw EFOpenError(display, ELOOP, "It is a symbolic link");
    if (!S_ISREG(st.st_mode))
        throw EFOpenError(display, EINVAL, "Not a regular file");
    // Root may write anything; a file nobody may write is still refused as read-only.
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (writing && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        throw EFOpenError(display, EACCES, "The file is read-only");

    const int fd = sys::openat(folder, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw EFOpenError(display, errno);
    auto fail = [&](int error, const char* cause) {
        sys::close(fd);
        throw EFOpenError(display, error, cause);
    };
    if (sys::fstat(fd, &st) != 0)
        fail(errno, nullptr);
    if (!S_ISREG(st.st_mode))
        fail(EINVAL, "Not a regular file");
    if (sys::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        fail(errno, InUse(errno) ? "The file is in use by another program" : nullptr);
    // A write lock needs a descriptor open for writing; a read lock keeps writers out
    // just the same.
    if (!TakeRecordLock(fd, writing ? F_WRLCK : F_RDLCK))
        fail(errno, InUse(errno) ? "The file is in use by another program" : nullptr);
    const int current = sys::fcntl(fd, F_GETFL);
    if (current < 0 || sys::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0)
        fail(errno, nullptr);
    return fd;
}

// OpenLockedOnce, making sure the file locked is still the file the name refers to. Another
// program that was converting the file may put the result under the name and let go of
// the original just between our open and our lock; the open is then made again, on the
// file the name holds now.
int OpenLocked(int folder, const std::string& name, const std::string& display, int flags,
               bool exclusive) {
    const int lookFlags = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    for (int attempt = 0;; ++attempt) {
        const int fd = OpenLockedOnce(folder, name, display, flags, exclusive);
        struct stat held {
        }, named{};
        if (sys::fstat(fd, &held) == 0 &&
            sys::fstatat(folder, name.c_str(), &named, lookFlags) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        sys::close(fd);
        if (attempt == 2)
            throw EFOpenError(display, EBUSY, "The file is in use by another program");
    }
}

// True for the file systems whose syncfs is known to write every file's data to the
// disk. FUSE's does not reach the daemon that owns the disk (ntfs-3g, exfat-fuse): only
// a file's own fsync does; and of any other we cannot be sure.
bool SyncfsReachesDisk(int handle) noexcept {
    struct statfs st {};
    if (sys::fstatfs(handle, &st) != 0)
        return false;
    constexpr unsigned long Honouring[] = {
        0xEF53,     // ext2, ext3, ext4
        0x58465342, // XFS
        0x9123683E, // Btrfs
        0xF2F52010, // F2FS
        0x794C7630, // overlayfs: syncs its upper file system
        0x01021994, // tmpfs: no disk to reach
    };
    const auto type = static_cast<unsigned long>(st.f_type);
    return std::find(std::begin(Honouring), std::end(Honouring), type) != std::end(Honouring);
}

} // namespace

void FailRename(const TDirectory& folder, const std::string& from, const std::string& to,
                int error) {
    throw EInOutError("Cannot rename \"" + folder.PathOf(from) + "\" to \"" + folder.PathOf(to) +
                          "\": " + std::strerror(error),
                      error);
}

TDirectory TDirectory::Open(const std::string& path) {
    const int fd = sys::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw EInOutError(FileErrorMessage("Cannot open folder", path, errno), errno);
    return TDirectory(path, fd);
}

TDirectory TDirectory::OpenIn(const TDirectory& parent, const std::string& name) {
    const int fd =
        sys::openat(parent.Handle(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw EInOutError(FileErrorMessage("Cannot open folder", parent.PathOf(name), errno),
                          errno);
    return TDirectory(parent.PathOf(name), fd);
}

TDirectory::TDirectory(TDirectory&& other) noexcept
    : FPath(std::move(other.FPath)), FHandle(std::exchange(other.FHandle, -1)) {}

TDirectory& TDirectory::operator=(TDirectory&& other) noexcept {
    if (this != &other) {
        Release();
        FPath = std::move(other.FPath);
        FHandle = std::exchange(other.FHandle, -1);
    }
    return *this;
}

TDirectory::~TDirectory() {
    Release();
}

void TDirectory::Release() noexcept {
    if (FHandle >= 0)
        sys::close(std::exchange(FHandle, -1));
}

TFileIdentity TDirectory::Identity() const {
    struct stat st {};
    if (sys::fstat(FHandle, &st) != 0)
        throw EInOutError(FileErrorMessage("Cannot read folder", FPath, errno), errno);
    return TFileIdentity::Of(st);
}

std::string TDirectory::PathOf(const std::string& name) const {
    return FPath.empty() ? name : JoinPath(FPath, name);
}

bool TDirectory::Look(const std::string& name, struct stat& st) const {
    if (sys::fstatat(FHandle, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        throw EInOutError(FileErrorMessage("Cannot look at", PathOf(name), errno), errno);
    return false;
}

bool TDirectory::Lock(int timeoutMs) {
    // flock has no timeout of its own; a few polls a second is nothing next to a copy.
    constexpr int StepMs = 10;
    for (int waited = 0;; waited += StepMs) {
        if (sys::flock(FHandle, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            throw EInOutError(FileErrorMessage("Cannot lock folder", FPath, errno), errno);
        if (waited >= timeoutMs)
            return false;
        const timespec step{0, StepMs * 1000000L};
        ::nanosleep(&step, nullptr);
    }
}

void TDirectory::Sync() const {
    // Some file systems cannot sync a folder at all; their renames are as durable as
    // they get.
    if (sys::fsync(FHandle) != 0 && errno != EINVAL && errno != ENOTSUP)
        throw EInOutError(FileErrorMessage("Cannot flush folder", FPath, errno), errno);
}

bool TDirectory::SyncFileSystem() {
    if (!SyncfsReachesDisk(FHandle))
        return false;
    if (sys::syncfs(FHandle) == 0)
        return true;
    // A sandbox's system-call filter may refuse it; the caller flushes file by file.
    if (errno == ENOSYS || errno == EPERM)
        return false;
    throw EInOutError(FileErrorMessage("Cannot flush the file system of", FPath, errno), errno);
}

bool TDirectory::AppendOnly() const {
    unsigned flags = 0;
    // A file system without such flags (tmpfs of old, FUSE, NFS) keeps nothing from
    // being removed this way.
    if (sys::getflags(FHandle, &flags) != 0)
        return false;
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

bool TDirectory::RenameMayMoveTimes() const {
    struct statfs st {};
    if (sys::fstatfs(FHandle, &st) != 0)
        return true;
    constexpr unsigned long Moving[] = {
        0x65735546, // FUSE: fusefat sets the time on rename
        0x4d44,     // vfat, msdos
        0x2011BAB0, // exfat
    };
    const auto type = static_cast<unsigned long>(st.f_type);
    return std::find(std::begin(Moving), std::end(Moving), type) != std::end(Moving);
}

TFileStream TFileStream::OpenExclusive(const std::string& path) {
    return TFileStream(path, OpenLocked(AT_FDCWD, path, path, O_RDWR, true));
}

TFileStream TFileStream::OpenExclusive(const TDirectory& folder, const std::string& name) {
    const std::string display = folder.PathOf(name);
    return TFileStream(display,
                       OpenLocked(folder.Handle(), name, display, O_RDWR | O_NOFOLLOW, true));
}

TFileStream TFileStream::OpenRead(const std::string& path) {
    return TFileStream(path, OpenLocked(AT_FDCWD, path, path, O_RDONLY, false));
}

TFileStream TFileStream::OpenToLook(const TDirectory& folder, const std::string& name) {
    const std::string display = folder.PathOf(name);
    const int fd = sys::openat(folder.Handle(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw EFOpenError(display, errno);
    TFileStream stream(display, fd);
    if (!S_ISREG(stream.Status().st_mode))
        throw EFOpenError(display, EINVAL, "Not a regular file");
    return stream;
}

TFileStream TFileStream::OpenReadNoFollow(const std::string& path) {
    return TFileStream(path, OpenLocked(AT_FDCWD, path, path, O_RDONLY | O_NOFOLLOW, false));
}

TFileStream TFileStream::OpenReadExclusive(const std::string& path) {
    return TFileStream(path, OpenLocked(AT_FDCWD, path, path, O_RDONLY | O_NOFOLLOW, true));
}

TFileStream TFileStream::CreateScratch(const TDirectory& folder, const std::string& base,
                                       mode_t mode) {
    for (int attempt = 0;; ++attempt) {
        const std::string name = NewScratchName(base);
        try {
            TFileStream stream = CreateExclusive(folder, name, mode);
            stream.FName = name;
            return stream;
        } catch (const EFCreateError& e) {
            if (e.ErrorCode() != EEXIST || attempt == 16)
                throw EFCreateError(folder.PathOf(base), e.ErrorCode());
        }
    }
}

TFileStream TFileStream::CreateTemporary(const TDirectory& folder, const std::string& name) {
    // An unnamed file in the folder: if the program dies before the copy is whole and
    // flushed, nothing of it is left behind. It gets its name through /proc/self/fd, so
    // without /proc (a chroot, a bare container) the file takes the named way below.
    int fd = -1;
    if (sys::faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0) {
        fd = sys::openat(folder.Handle(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw EFCreateError(folder.PathOf(name), errno);
    }
    // File systems without O_TMPFILE (vfat, exfat, NFS, CIFS): a hidden name of its own
    // until it is whole, so that a crash never leaves a part under name.
    TFileStream stream =
        fd >= 0 ? TFileStream(folder.PathOf(name), fd) : CreateScratch(folder, name);
    if (fd < 0)
        stream.FScratch = stream.FName;
    stream.FFileName = folder.PathOf(name);
    stream.FUnnamed = true;
    stream.FFolder = &folder;
    stream.FName = name;
    return stream;
}

void TFileStream::Rename(const std::string& name) {
    if (!FUnnamed)
        return;
    FName = name;
    FFileName = FFolder->PathOf(name);
}

void TFileStream::Link() {
    if (!FUnnamed)
        return;
    // The name never replaces anything: an existing file or link of the name stays.
    if (!FScratch.empty()) {
        try {
            RenameFile(*FFolder, FScratch, FName, false);
        } catch (const EInOutError& e) {
            throw EFCreateError(FFileName, e.ErrorCode());
        }
        FScratch.clear();
    } else {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", FHandle);
        if (sys::linkat(AT_FDCWD, self, FFolder->Handle(), FName.c_str(), AT_SYMLINK_FOLLOW) != 0)
            throw EFCreateError(FFileName, errno);
    }
    FUnnamed = false;
}

TFileStream TFileStream::CreateExclusive(const TDirectory& folder, const std::string& name,
                                         mode_t mode) {
    const std::string display = folder.PathOf(name);
    const int fd = sys::openat(folder.Handle(), name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        throw EFCreateError(display, errno);
    return TFileStream(display, fd);
}

TFileStream::TFileStream(TFileStream&& other) noexcept
    : FFileName(std::move(other.FFileName)), FHandle(std::exchange(other.FHandle, -1)),
      FUnnamed(std::exchange(other.FUnnamed, false)), FFolder(other.FFolder),
      FName(std::move(other.FName)), FScratch(std::exchange(other.FScratch, {})) {}

TFileStream& TFileStream::operator=(TFileStream&& other) noexcept {
    if (this != &other) {
        Release();
        FFileName = std::move(other.FFileName);
        FHandle = std::exchange(other.FHandle, -1);
        FUnnamed = std::exchange(other.FUnnamed, false);
        FFolder = other.FFolder;
        FName = std::move(other.FName);
        FScratch = std::exchange(other.FScratch, {});
    }
    return *this;
}

TFileStream::~TFileStream() {
    Release();
}

void TFileStream::Release() noexcept {
    if (FHandle >= 0)
        sys::close(std::exchange(FHandle, -1));
    // A temporary file that never got its name leaves nothing behind.
    if (!FScratch.empty())
        DeleteFileQuietly(*FFolder, std::exchange(FScratch, {}));
}

struct stat TFileStream::Status() const {
    struct stat st {};
    if (sys::fstat(FHandle, &st) != 0)
        throw EReadError(FFileName, errno);
    return st;
}

std::size_t TFileStream::ReadSome(void* buffer, std::size_t count, std::uint64_t offset) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n =
            sys::pread(FHandle, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EReadError(FFileName, errno);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void TFileStream::ReadBuffer(void* buffer, std::size_t count, std::uint64_t offset) {
    if (ReadSome(buffer, count, offset) != count)
        throw EReadError(FFileName, EIO, "The file ended before its size");
}

void TFileStream::WriteBuffer(const void* buffer, std::size_t count) {
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = sys::write(FHandle, in + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EWriteError(FFileName, errno);
        }
        if (n == 0)
            throw EWriteError(FFileName, ENOSPC);
        done += static_cast<std::size_t>(n);
    }
}

bool TFileStream::CopyFrom(const TFileStream& source, std::uint64_t offset, std::uint64_t count) {
    auto at = static_cast<off_t>(offset);
    for (std::uint64_t done = 0; done < count;) {
        // A gigabyte a call at most: the kernel caps a call below 2 GiB anyway.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, 1u << 30));
        const ssize_t n = sys::copy_file_range(source.FHandle, &at, FHandle, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Copies across file systems, file systems without it, kernels without it.
            if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                              errno == ENOSYS || errno == EBADF))
                return false;
            throw EWriteError(FFileName, errno);
        }
        if (n == 0)
            throw EReadError(source.FFileName, 0, "The file ended before its data did");
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

void TFileStream::Flush() {
    if (sys::fsync(FHandle) != 0)
        throw EWriteError(FFileName, errno);
}

std::uint64_t Fingerprint(std::uint64_t hash, const unsigned char* data,
                          std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x100000001b3ULL;
    return hash;
}

std::uint64_t TFileStream::Fingerprint() const {
    constexpr std::size_t Block = 64 * 1024;
    std::vector<unsigned char> buffer(Block);
    std::uint64_t hash = FingerprintStart;
    for (off_t offset = 0;;) {
        const ssize_t n = sys::pread(FHandle, buffer.data(), Block, offset);
        if (n < 0)
            throw EReadError(FFileName, errno);
        if (n == 0)
            return hash;
        hash = sveltor::Fingerprint(hash, buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
}

namespace {

// The names of a file's extended attributes, each ended by a NUL; none where its file
// system keeps none.
std::vector<char> AttributeNames(int handle, const std::string& fileName) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = sys::flistxattr(handle, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP)
                return {}; // a file system without attributes has none to copy
            throw EReadError(fileName, errno);
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = sys::flistxattr(handle, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return names;
        }
        if (errno != ERANGE) // the list grew meanwhile: ask again
            throw EReadError(fileName, errno);
    }
}

// Reads one extended attribute into value; its size, or -1 with errno set.
ssize_t AttributeValue(int handle, const char* name, std::vector<char>& value) {
    for (;;) {
        ssize_t size = sys::fgetxattr(handle, name, nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            size = sys::fgetxattr(handle, name, value.data(), value.size());
        }
        if (size >= 0 || errno != ERANGE) // it grew meanwhile: ask again
            return size;
    }
}

} // namespace

void TFileStream::CopyOwnerAndMode(const TFileStream& from) {
    const struct stat source = from.Status();
    const struct stat st = Status();
    // The owner first: giving a file away clears its set-id bits, which fchmod restores.
    if ((st.st_uid != source.st_uid || st.st_gid != source.st_gid) &&
        sys::fchown(FHandle, source.st_uid, source.st_gid) != 0 && errno != EPERM)
        throw EWriteError(FFileName, errno);
    // A new file takes an access ACL from its folder's default ACL, which could let in
    // someone the original kept out; the original's own ACL, if any, comes after.
    if (sys::fremovexattr(FHandle, "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != ENOTSUP && errno != EOPNOTSUPP)
        throw EWriteError(
            FFileName, errno,
            ("Cannot remove the inherited ACL: " + std::string(std::strerror(errno))).c_str());
    // A file system without Unix permissions (vfat, exfat, many FUSE disks) refuses any
    // mode: EPERM from the kernel's vfat, ENOSYS or EOPNOTSUPP from FUSE. The copy then
    // has the mode every file there has, as the original does.
    if (sys::fchmod(FHandle, source.st_mode & 07777) != 0 && errno != EPERM && errno != ENOSYS &&
        errno != EOPNOTSUPP)
        throw EWriteError(FFileName, errno);
}

void TFileStream::CopyAttributes(const TFileStream& from) {
    CopyOwnerAndMode(from);
    // Extended attributes, the access ACL among them (system.posix_acl_access), which
    // sets the group bits as it should after the mode.
    const std::vector<char> names = AttributeNames(from.FHandle, from.FFileName);
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        const ssize_t size = AttributeValue(from.FHandle, name, value);
        if (size < 0) {
            if (errno == ENODATA)
                continue; // removed meanwhile
            throw EReadError(from.FFileName, errno);
        }
        if (sys::fsetxattr(FHandle, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
            const bool systemOnly =
                std::strncmp(name, "trusted.", 8) == 0 || std::strncmp(name, "security.", 9) == 0;
            if (systemOnly && (errno == EPERM || errno == ENOTSUP))
                continue;
            throw EWriteError(
                FFileName, errno,
                ("Cannot copy the attribute " + std::string(name) + ": " + std::strerror(errno))
                    .c_str());
        }
    }
}

void TFileStream::Close() {
    // The descriptor is gone after close() whatever it returns; never close it twice.
    if (FHandle >= 0 && sys::close(std::exchange(FHandle, -1)) != 0 && errno != EINTR)
        throw EWriteError(FFileName, errno);
}

void LinkFile(const TDirectory& folder, const std::string& from, const std::string& to) {
    if (sys::linkat(folder.Handle(), from.c_str(), folder.Handle(), to.c_str(), 0) != 0)
        FailRename(folder, from, to, errno);
}

void RenameFolder(const TDirectory& folder, const std::string& from, const std::string& to) {
    const int dir = folder.Handle();
    if (sys::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        FailRename(folder, from, to, errno);
    if (sys::renameat2(dir, from.c_str(), dir, to.c_str(), 0) != 0)
        FailRename(folder, from, to, errno);
}

void RenameFile(const TDirectory& folder, const std::string& from, const std::string& to,
                bool replace) {
    const int dir = folder.Handle();
    if (replace) {
        if (sys::renameat2(dir, from.c_str(), dir, to.c_str(), 0) != 0)
            FailRename(folder, from, to, errno);
        return;
    }
    if (sys::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        FailRename(folder, from, to, errno);
    // No such flag here (FUSE, vfat): the name is claimed with an exclusive create, which
    // fails when anything has it, and the rename replaces only that claim. What is left
    // is a program that removes our claim and makes its own file between our last look
    // and the rename.
    const int fd = sys::openat(
        dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        FailRename(folder, from, to, errno);
    struct stat claim {};
    const bool looked = sys::fstat(fd, &claim) == 0;
    const int lookError = errno;
    sys::close(fd);
    // The claim goes again on failure, unless someone put something else there; where
    // it could not be looked at, an empty file of ours there is it.
    const auto fail = [&](int error) {
        try {
            struct stat st {};
            if (folder.Look(to, st) && IsOwnClaim(st) &&
                (!looked || TFileIdentity::Of(st) == TFileIdentity::Of(claim)))
                DeleteFileQuietly(folder, to);
        } catch (const Exception&) {
        }
        FailRename(folder, from, to, error);
    };
    if (!looked)
        fail(lookError);
    struct stat st {};
    bool ours = false;
    try {
        ours = folder.Look(to, st) && TFileIdentity::Of(st) == TFileIdentity::Of(claim) &&
               st.st_size == 0;
    } catch (const EInOutError& e) {
        fail(e.ErrorCode());
    }
    if (!ours)
        FailRename(folder, from, to, EEXIST);
    if (sys::renameat2(dir, from.c_str(), dir, to.c_str(), 0) != 0)
        fail(errno);
}

bool IsOwnClaim(const struct stat& st) noexcept {
    return S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == ::geteuid();
}

bool ClearOwnClaim(const TDirectory& folder, const std::string& name) {
    struct stat st {};
    if (!folder.Look(name, st) || !IsOwnClaim(st))
        return false;
    DeleteFile(folder, name);
    return true;
}

bool ExchangeFiles(const TDirectory& folder, const std::string& a, const std::string& b) {
    const int dir = folder.Handle();
    if (sys::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        return false;
    FailRename(folder, a, b, errno);
}

void DeleteFile(const TDirectory& folder, const std::string& name) {
    if (sys::unlinkat(folder.Handle(), name.c_str(), 0) != 0)
        throw EInOutError(FileErrorMessage("Cannot delete file", folder.PathOf(name), errno),
                          errno);
}

void MakeFolder(const TDirectory& parent, const std::string& name, mode_t mode) {
    if (sys::mkdirat(parent.Handle(), name.c_str(), mode) != 0)
        throw EInOutError(FileErrorMessage("Cannot create folder", parent.PathOf(name), errno),
                          errno);
}

void RemoveTreeQuietly(const TDirectory& parent, const std::string& name) noexcept {
    try {
        const TDirectory folder = TDirectory::OpenIn(parent, name);
        for (const TFolderEntry& entry : ReadFolder(folder, true).Entries)
            if (entry.Type == S_IFDIR)
                RemoveTreeQuietly(folder, entry.Name);
            else
                DeleteFileQuietly(folder, entry.Name);
    } catch (const Exception&) {
    }
    sys::unlinkat(parent.Handle(), name.c_str(), AT_REMOVEDIR);
}

void DeleteFileQuietly(const TDirectory& folder, const std::string& name) noexcept {
    sys::unlinkat(folder.Handle(), name.c_str(), 0);
}

void ReadAhead(const std::string& path, std::uint64_t limit) noexcept {
    struct stat st {};
    if (sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    const int fd = sys::openat(AT_FDCWD, path.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (sys::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)sys::posix_fadvise(fd, 0,
                                 static_cast<off_t>(std::min<std::uint64_t>(
                                     limit, static_cast<std::uint64_t>(st.st_size))),
                                 POSIX_FADV_WILLNEED);
    sys::close(fd);
}

std::string NewScratchName(const std::string& base) {
    static thread_local std::random_device random;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
    return "." + base + "." + digits;
}

bool IsScratchName(const std::string& name, const std::string& base) noexcept {
    constexpr std::size_t Digits = 8;
    const std::size_t prefix = base.size() + 2;
    return name.size() == prefix + Digits && name[0] == '.' &&
           name.compare(1, base.size(), base) == 0 && name[prefix - 1] == '.' &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

namespace {

// ExpectTrustedLinks for path, whose links count towards the kernel's limit of hops.
void ExpectTrustedLinksOf(const std::string& named, const std::string& path, int& hops) {
    std::string prefix;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        prefix = path.substr(0, end);
        at = end + 1;
        struct stat st {};
        if (prefix.empty() || sys::lstat(prefix.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        if (++hops > 40)
            throw EFOpenError(named, ELOOP);
        const std::string folder = FolderOf(prefix);
        // The folder the link lies in, where any link to it leads.
        struct stat dir {};
        if (sys::fstatat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), &dir, 0) != 0)
            throw EFOpenError(named, errno);
        const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
        if (shared && st.st_uid != dir.st_uid && st.st_uid != ::geteuid()) {
            const std::string cause =
                "A symbolic link in a shared folder that belongs to another user" +
                (prefix == named ? std::string() : " (\"" + prefix + "\")");
            throw EFOpenError(named, EACCES, cause.c_str());
        }
        // Where the link leads may pass through links of its own.
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(prefix.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            continue;
        target.resize(static_cast<std::size_t>(n));
        if (target[0] != '/' && !folder.empty())
            target = JoinPath(folder, target);
        ExpectTrustedLinksOf(named, target, hops);
    }
}

} // namespace

void ExpectTrustedLinks(const std::string& path) {
    int hops = 0;
    ExpectTrustedLinksOf(path, path, hops);
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

} // namespace sveltor

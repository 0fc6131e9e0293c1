// The one layer every file call goes through, which tests hook to make calls fail.
#include "files/SysCalls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sveltor::sys {

// Every wrapper below asks this before its real call. While it is null, Fails returns false at
// once and each wrapper just makes the system call.
TFaultHook* FaultHook = nullptr;

namespace {

// What a descriptor or a name relative to a directory stands for, for the hook only:
// the kernel's own name for it.
std::string Describe(int fd, const char* path = nullptr) {
    std::string result;
    // AT_FDCWD has no descriptor to look up, so a name relative to the current directory is
    // described by the name alone.
    if (fd != AT_FDCWD) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[PATH_MAX];
        // readlink does not end its result with a NUL, so the count it returns bounds the copy,
        // with one byte kept spare. On failure n is -1, the directory part stays empty and only
        // the path is left.
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        result.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (path != nullptr) {
        // Joins the directory's path and the relative name with one separator. For the root "/" no
        // second one is added, so a descriptor on "/" with "a" gives "/a".
        if (!result.empty() && result.back() != '/')
            result += '/';
        result += path;
    }
    return result;
}

// True when the hook fails this call; errno is then set. The subject is only worked
// out when a hook is there to see it.
template <class TSubject> bool Fails(const char* call, TSubject&& subject) {
    // With no hook the subject lambda is never called, so the readlink in Describe costs nothing
    // outside tests.
    if (FaultHook == nullptr)
        return false;
    // errno is saved so that a hook that lets the call run (returns 0) leaves errno as the caller
    // had it, even if Before or Describe changed it meanwhile.
    const int saved = errno;
    const int error = FaultHook->Before(call, subject());
    errno = error != 0 ? error : saved;
    return error != 0;
}

} // namespace

int open(const char* path, int flags, mode_t mode) {
    return openat(AT_FDCWD, path, flags, mode);
}
int openat(int directory, const char* path, int flags, mode_t mode) {
    // O_TMPFILE includes the O_DIRECTORY bit, so all of its bits must be compared. Testing one bit
    // alone would also match a plain O_DIRECTORY open. The separate name lets a hook fail unnamed
    // files only.
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    return Fails(unnamed ? "open(O_TMPFILE)" : "open", [&] { return Describe(directory, path); })
               ? -1
               : ::openat(directory, path, flags, mode);
}

int close(int fd) {
    // Unlike the other wrappers, this one runs the real close even when the hook fails it, so the
    // descriptor is always released. The hook's errno is kept across ::close and put back, so the
    // caller sees the failure the hook chose.
    const bool fail = Fails("close", [&] { return Describe(fd); });
    const int error = errno;
    const int result = ::close(fd);
    if (fail) {
        errno = error;
        return -1;
    }
    return result;
}

int lstat(const char* path, struct stat* st) {
    // Reported under the same name as fstatat, so a hook failing "stat" covers both kinds of
    // lookup.
    return Fails("stat", [&] { return std::string(path); }) ? -1 : ::lstat(path, st);
}
int fstat(int fd, struct stat* st) {
    return Fails("fstat", [&] { return Describe(fd); }) ? -1 : ::fstat(fd, st);
}
int fstatat(int directory, const char* path, struct stat* st, int flags) {
    return Fails("stat", [&] { return Describe(directory, path); })
               ? -1
               : ::fstatat(directory, path, st, flags);
}
int faccessat(int directory, const char* path, int mode, int flags) {
    return Fails("faccessat", [&] { return Describe(directory, path); })
               ? -1
               : ::faccessat(directory, path, mode, flags);
}
int flock(int fd, int operation) {
    return Fails("flock", [&] { return Describe(fd); }) ? -1 : ::flock(fd, operation);
}
int fcntl(int fd, int command, int argument) {
    return Fails("fcntl", [&] { return Describe(fd); }) ? -1 : ::fcntl(fd, command, argument);
}
int fcntl(int fd, int command, struct ::flock* lock) {
    // A distinct name from the other fcntl overload, so a hook can fail record locking alone.
    return Fails("fcntl(F_OFD_SETLK)", [&] { return Describe(fd); }) ? -1
                                                                     : ::fcntl(fd, command, lock);
}
ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    return Fails("pread", [&] { return Describe(fd); }) ? -1 : ::pread(fd, buffer, count, offset);
}
ssize_t write(int fd, const void* buffer, std::size_t count) {
    return Fails("write", [&] { return Describe(fd); }) ? -1 : ::write(fd, buffer, count);
}
ssize_t copy_file_range(int in, off_t* inOffset, int out, std::size_t count) {
    // A null output offset makes the kernel write at out's file position and advance it. The flags
    // argument is always 0.
    return Fails("copy_file_range", [&] { return Describe(out); })
               ? -1
               : ::copy_file_range(in, inOffset, out, nullptr, count, 0);
}
int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
    // posix_fadvise returns its error rather than setting errno and returning -1, so an injected
    // failure returns the errno that Fails set.
    if (Fails("posix_fadvise", [&] { return Describe(fd); }))
        return errno;
    return ::posix_fadvise(fd, offset, length, advice);
}
int fsync(int fd) {
    return Fails("fsync", [&] { return Describe(fd); }) ? -1 : ::fsync(fd);
}
int syncfs(int fd) {
    return Fails("syncfs", [&] { return Describe(fd); }) ? -1 : ::syncfs(fd);
}
int fstatfs(int fd, struct ::statfs* st) {
    // The hook may rewrite the type only after a real, successful fstatfs. The rest of the struct
    // stays what the kernel reported, and only the file system's type number is played.
    if (Fails("fstatfs", [&] { return Describe(fd); }) || ::fstatfs(fd, st) != 0)
        return -1;
    if (FaultHook != nullptr)
        st->f_type = FaultHook->FileSystemType(st->f_type);
    return 0;
}
int ftruncate(int fd, off_t length) {
    return Fails("ftruncate", [&] { return Describe(fd); }) ? -1 : ::ftruncate(fd, length);
}
int getflags(int fd, unsigned* flags) {
    // The kernel writes an int, whatever the request's declared type says.
    int value = 0;
    if (Fails("ioctl(FS_IOC_GETFLAGS)", [&] { return Describe(fd); }) ||
        ::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0)
        return -1;
    *flags = static_cast<unsigned>(value);
    // As with fstatfs, the hook sees the real flags and may only change them after the ioctl
    // succeeded.
    if (FaultHook != nullptr)
        *flags = FaultHook->FileFlags(*flags);
    return 0;
}
int fchmod(int fd, mode_t mode) {
    return Fails("fchmod", [&] { return Describe(fd); }) ? -1 : ::fchmod(fd, mode);
}
int fchown(int fd, uid_t owner, gid_t group) {
    return Fails("fchown", [&] { return Describe(fd); }) ? -1 : ::fchown(fd, owner, group);
}
ssize_t flistxattr(int fd, char* list, std::size_t size) {
    return Fails("flistxattr", [&] { return Describe(fd); }) ? -1 : ::flistxattr(fd, list, size);
}
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
    return Fails("fgetxattr", [&] { return Describe(fd); }) ? -1
                                                            : ::fgetxattr(fd, name, value, size);
}
int fremovexattr(int fd, const char* name) {
    return Fails("fremovexattr", [&] { return Describe(fd); }) ? -1 : ::fremovexattr(fd, name);
}
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
    return Fails("fsetxattr", [&] { return Describe(fd); })
               ? -1
               : ::fsetxattr(fd, name, value, size, flags);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    // Any other flags, including combinations, fall to the plain "renameat2" name, so a hook keyed
    // on one of the named cases does not see them.
    const char* call = flags == 0                  ? "renameat"
                       : flags == RENAME_NOREPLACE ? "renameat2(RENAME_NOREPLACE)"
                       : flags == RENAME_EXCHANGE  ? "renameat2(RENAME_EXCHANGE)"
                                                   : "renameat2";
    // The subject joins both described names, e.g. "/d/a -> /d/b", so a hook can match on either
    // end of the rename.
    return Fails(call, [&] { return Describe(fromDir, from) + " -> " + Describe(toDir, to); })
               ? -1
               : ::renameat2(fromDir, from, toDir, to, flags);
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return Fails("linkat", [&] { return Describe(fromDir, from) + " -> " + Describe(toDir, to); })
               ? -1
               : ::linkat(fromDir, from, toDir, to, flags);
}
int unlinkat(int directory, const char* path, int flags) {
    return Fails("unlink", [&] { return Describe(directory, path); })
               ? -1
               : ::unlinkat(directory, path, flags);
}
int mkdirat(int directory, const char* path, mode_t mode) {
    return Fails("mkdir", [&] { return Describe(directory, path); })
               ? -1
               : ::mkdirat(directory, path, mode);
}
std::string realpath(const char* path) {
    if (Fails("realpath", [&] { return std::string(path); }))
        return {};
    // realpath with a null buffer allocates its result with malloc, which the unique_ptr frees
    // with std::free. A null result gives an empty string, with errno left as realpath set it.
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path, nullptr), std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}
void* mmap(std::size_t length, int protection, int flags) {
    // An anonymous mapping has no file or descriptor to describe, so a hook can tell these calls
    // apart only by name.
    return Fails("mmap", [] { return std::string(); })
               ? MAP_FAILED
               : ::mmap(nullptr, length, protection, flags, -1, 0);
}

} // namespace sveltor::sys

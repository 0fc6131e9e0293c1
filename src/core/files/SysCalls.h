// The one layer every file call goes through, which tests hook to make calls fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

struct flock;
struct statfs;

namespace sveltor::sys {

// The file layer makes every system call through these, so that a test can make any
// one of them fail as the disk, the kernel or another program would, and prove that no
// file is lost whichever fails. In the program FaultHook stays null.
class TFaultHook {
public:
    virtual ~TFaultHook() = default;
    // Called before each call. call names the system call, with the flag that picks a
    // different code path in the kernel where there is one ("open(O_TMPFILE)",
    // "renameat2(RENAME_NOREPLACE)"); subject is the path it works on, or for a call on
    // a descriptor the path the kernel reports for it. Returns the errno to fail with,
    // or 0 to let the call run.
    virtual int Before(const char* call, const std::string& subject) = 0;
    // What fstatfs reports as the type of the file system it looked at, given the real
    // one; a test plays a file system other than the one it runs on.
    virtual long FileSystemType(long type) { return type; }
    // What FS_IOC_GETFLAGS reports of an inode's flags (chattr's), given the real ones.
    virtual unsigned FileFlags(unsigned flags) { return flags; }
};
extern TFaultHook* FaultHook;

int open(const char* path, int flags, mode_t mode = 0);
int openat(int directory, const char* path, int flags, mode_t mode = 0);
int close(int fd); // the descriptor is gone even when this reports an error
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int fstatat(int directory, const char* path, struct stat* st, int flags);
int faccessat(int directory, const char* path, int mode, int flags);
int flock(int fd, int operation);
int fcntl(int fd, int command, int argument = 0);
int fcntl(int fd, int command, struct ::flock* lock); // record locks
ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset);
ssize_t write(int fd, const void* buffer, std::size_t count);
// Copies in the kernel from in at *inOffset to out at its file position.
ssize_t copy_file_range(int in, off_t* inOffset, int out, std::size_t count);
int posix_fadvise(int fd, off_t offset, off_t length, int advice); // the error, not -1
int fsync(int fd);
int syncfs(int fd);
int fstatfs(int fd, struct ::statfs* st);
int ftruncate(int fd, off_t length);
// The inode's flags (FS_IOC_GETFLAGS): append-only, immutable and the like.
int getflags(int fd, unsigned* flags);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t owner, gid_t group);
ssize_t flistxattr(int fd, char* list, std::size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size);
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
int fremovexattr(int fd, const char* name);
// Both names relative to their directories; flags 0 replaces an existing file atomically.
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
int unlinkat(int directory, const char* path, int flags);
int mkdirat(int directory, const char* path, mode_t mode);
// The path with every link resolved, in a string, or empty with errno set.
std::string realpath(const char* path);
void* mmap(std::size_t length, int protection, int flags); // anonymous; MAP_FAILED on failure

} // namespace sveltor::sys

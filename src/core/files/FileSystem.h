// Folders and files opened once and worked on through their handles.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace sveltor {

// Which file a name stood for when it was looked at: its device and inode.
struct TFileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    static TFileIdentity Of(const struct stat& st) noexcept { return {st.st_dev, st.st_ino}; }
    friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};

// A folder opened once, closed when the object goes. Work done relative to it stays in
// that folder even if its path is renamed or replaced by a link meanwhile.
class TDirectory {
public:
    // Opens the folder at path, following links in it; an empty path is the current
    // directory, and names in it are then shown bare. Raises EInOutError.
    static TDirectory Open(const std::string& path);
    // Opens the folder name in parent, refusing a symbolic link (ELOOP, ENOTDIR). Raises
    // EInOutError.
    static TDirectory OpenIn(const TDirectory& parent, const std::string& name);

    TDirectory(TDirectory&& other) noexcept;
    TDirectory& operator=(TDirectory&& other) noexcept;
    TDirectory(const TDirectory&) = delete;
    TDirectory& operator=(const TDirectory&) = delete;
    ~TDirectory();

    int Handle() const noexcept { return FHandle; }
    const std::string& Path() const noexcept { return FPath; }
    TFileIdentity Identity() const;
    // The path of a name in this folder, for messages.
    std::string PathOf(const std::string& name) const;
    // lstat of name in this folder (fstatat with AT_SYMLINK_NOFOLLOW); false when the
    // name does not exist, EInOutError on any other failure.
    bool Look(const std::string& name, struct stat& st) const;

    // Takes the folder lock: an exclusive flock on the folder's descriptor, by which
    // conversions in one folder take turns with MID5.TMP. Polls up to timeoutMs while
    // another process holds it; false when it did not get it. Released when the object
    // goes.
    bool Lock(int timeoutMs);
    // Makes the names in the folder durable (fsync on the folder). Raises EInOutError.
    void Sync() const;
    // Makes everything written on the folder's file system durable (syncfs), which costs
    // one flush where a file's fsync each would cost one each. False, with nothing done,
    // where the call is not available or the file system is not one known to put every
    // file on disk with it (FUSE is not); raises EInOutError on any other failure.
    bool SyncFileSystem();
    // True when the folder is append-only or immutable (chattr +a, +i): nothing in it can
    // be renamed or removed, so every copy made there would stay. False where the file
    // system keeps no such flags.
    bool AppendOnly() const;
    // True on the file systems whose rename may set the file's times (FAT through FUSE
    // sets them to the time of the rename): a moved time there is no proof of a write.
    bool RenameMayMoveTimes() const;

private:
    TDirectory(std::string path, int handle) noexcept : FPath(std::move(path)), FHandle(handle) {}
    void Release() noexcept;

    std::string FPath;
    int FHandle = -1;
};

// An open file, closed when the object goes. Every failing call raises a member of the
// Exception family that names the file and the cause.
class TFileStream {
public:
    // Opens an existing regular file for reading and writing, held exclusively with a
    // non-blocking flock. Refuses, without blocking, a missing file, anything that is
    // not a regular file (directory, FIFO, device), a file with no write permission bit
    // (root included) and a file another program holds locked. Raises EFOpenError.
    static TFileStream OpenExclusive(const std::string& path);
    // The same for the name in folder, opened with O_NOFOLLOW, and holding an OFD lock
    // (F_OFD_SETLK) over the whole file besides the flock, so that programs that lock
    // with lockf or fcntl keep it out too. Raises EFOpenError naming the file by folder's
    // path.
    static TFileStream OpenExclusive(const TDirectory& folder, const std::string& name);

    // Opens an existing regular file for reading only, held with a shared lock, so an
    // exclusive holder keeps it out. Never blocks. Raises EFOpenError.
    static TFileStream OpenRead(const std::string& path);
    // Opens the regular file name in folder for reading, refusing a symbolic link and
    // taking no lock: for a look at data that a lock of our own may be holding. Raises
    // EFOpenError.
    static TFileStream OpenToLook(const TDirectory& folder, const std::string& name);
    // The same, refusing a symbolic link where the name should be (ELOOP).
    static TFileStream OpenReadNoFollow(const std::string& path);

    // Opens an existing regular file for reading only, held with an exclusive lock, so
    // no other holder may share it meanwhile. Never blocks. Raises EFOpenError.
    // A symbolic link where the name should be is refused (ELOOP).
    static TFileStream OpenReadExclusive(const std::string& path);

    // Creates a new file for writing as name in folder; an existing name, a symlink
    // included, is never truncated or followed. Raises EFCreateError.
    static TFileStream CreateExclusive(const TDirectory& folder, const std::string& name,
                                       mode_t mode = 0600);

    // Creates a new file in folder under a hidden name of its own (NewScratchName), never
    // one that exists. Raises EFCreateError naming folder's base.
    static TFileStream CreateScratch(const TDirectory& folder, const std::string& base,
                                     mode_t mode = 0600);
    // The name in its folder of a file made by CreateScratch.
    const std::string& ScratchName() const noexcept { return FName; }

    // Creates the file that will be name in folder, without a name until Link gives it
    // one: unnamed where the file system allows (O_TMPFILE), otherwise under a scratch
    // name that goes with the stream unless Link ran. So name never holds a part of the
    // file. The folder must outlive the stream. Raises EFCreateError.
    static TFileStream CreateTemporary(const TDirectory& folder, const std::string& name);
    // Gives a file made by CreateTemporary its name, never replacing an existing file or
    // following a link. Raises EFCreateError.
    void Link();
    // Changes the name Link will give a file made by CreateTemporary.
    void Rename(const std::string& name);
    // True while the file made by CreateTemporary has not got its name.
    bool Unnamed() const noexcept { return FUnnamed; }

    TFileStream(TFileStream&& other) noexcept;
    TFileStream& operator=(TFileStream&& other) noexcept;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    ~TFileStream();

    const std::string& FileName() const noexcept { return FFileName; }
    bool IsOpen() const noexcept { return FHandle >= 0; }
    // The descriptor, for a helper program to read the file through.
    int Handle() const noexcept { return FHandle; }

    // The file's status as it stands now. Raises EReadError.
    struct stat Status() const;
    std::uint64_t Size() const { return static_cast<std::uint64_t>(Status().st_size); }

    // Reads exactly count bytes from offset; fewer raises EReadError.
    void ReadBuffer(void* buffer, std::size_t count, std::uint64_t offset = 0);
    // Reads up to count bytes from offset and returns how many; EReadError on failure.
    std::size_t ReadSome(void* buffer, std::size_t count, std::uint64_t offset = 0);
    // Writes all count bytes at the current position; a short write raises EWriteError.
    void WriteBuffer(const void* buffer, std::size_t count);
    // Copies count bytes of source from offset on to the current position, in the kernel
    // (copy_file_range), so no byte passes through the process. Returns false, having
    // copied nothing, where the file systems offer no such copy; the caller then copies
    // through a buffer. A source that ends early raises EReadError; a failing write
    // EWriteError.
    bool CopyFrom(const TFileStream& source, std::uint64_t offset, std::uint64_t count);
    // Makes the file's data durable (fsync). Raises EWriteError.
    void Flush();
    // Gives the file the owner, permission bits, ACLs and extended attributes of
    // another, so nobody gains or loses access. Raises EWriteError, except that a user
    // who may not give files away keeps the file as their own, and attributes only the
    // system may set (trusted.*, security.*) are passed over when it refuses them.
    void CopyAttributes(const TFileStream& from);
    // A 64-bit digest of the file's whole content as it is now (FNV-1a), to tell a
    // write from a time a rename set. Raises EReadError.
    std::uint64_t Fingerprint() const;
    // Closes the file and reports a failing close (EWriteError), which on some file
    // systems is the first news of a lost write.
    void Close();

private:
    // Gives this file the owner, group and mode of from, and drops an ACL it inherited.
    void CopyOwnerAndMode(const TFileStream& from);
    TFileStream(std::string fileName, int handle) noexcept
        : FFileName(std::move(fileName)), FHandle(handle) {}
    void Release() noexcept;

    std::string FFileName;
    int FHandle = -1;
    bool FUnnamed = false;
    // Where Link puts an unnamed file: its folder and its name there, and the scratch
    // name it has until then, if any.
    const TDirectory* FFolder = nullptr;
    std::string FName;
    std::string FScratch;
};

// The digest TFileStream::Fingerprint makes, of bytes in memory: start with
// FingerprintStart and give each block in turn.
inline constexpr std::uint64_t FingerprintStart = 0xcbf29ce484222325ULL;
std::uint64_t Fingerprint(std::uint64_t hash, const unsigned char* data, std::size_t size) noexcept;

// Makes a hard link to in folder for the file named from there (linkat), which never
// replaces an existing name. Raises EInOutError; its ErrorCode tells a file system
// without hard links (EPERM, EOPNOTSUPP) from an existing name (EEXIST).
void LinkFile(const TDirectory& folder, const std::string& from, const std::string& to);
// Raises what LinkFile and RenameFile raise when giving from the name to fails with
// error: EInOutError naming both.
[[noreturn]] void FailRename(const TDirectory& folder, const std::string& from,
                             const std::string& to, int error);

// Renames from to to in folder (renameat2). With replace, an existing to is replaced
// atomically; without, it is never replaced: RENAME_NOREPLACE, or where the file system
// has no such flag (FUSE, vfat) a claim of the name first, an empty file made with
// O_EXCL, which the rename then replaces once it is seen to be still ours and empty.
// A crash between the two leaves that empty claim (IsOwnClaim). Raises EInOutError.
void RenameFile(const TDirectory& folder, const std::string& from, const std::string& to,
                bool replace);

// Renames the folder from to to in folder, never replacing what holds anything:
// RENAME_NOREPLACE, or where the file system has no such flag a plain rename, which
// fails on a file and on a folder that is not empty, and so could only replace an empty
// folder made since the caller looked. Raises EInOutError.
void RenameFolder(const TDirectory& folder, const std::string& from, const std::string& to);

// True for what a claim of a name left by a crash looks like: an empty regular file of
// ours. Replacing one loses no byte.
bool IsOwnClaim(const struct stat& st) noexcept;
// Removes name from folder when it is such a claim; true when it did.
bool ClearOwnClaim(const TDirectory& folder, const std::string& name);

// Swaps the files named a and b in folder in one step (RENAME_EXCHANGE). False, with
// nothing done, where the file system cannot; raises EInOutError on any other failure.
bool ExchangeFiles(const TDirectory& folder, const std::string& a, const std::string& b);

// Removes name from folder. Raises EInOutError.
void DeleteFile(const TDirectory& folder, const std::string& name);

// Makes the folder name in parent with mode (less the umask); never follows or replaces
// what is there. Raises EInOutError.
void MakeFolder(const TDirectory& parent, const std::string& name, mode_t mode);

// Removes the folder name in parent with everything in it, following no link: for a
// scratch folder of our own. Reports nothing; what cannot be removed stays.
void RemoveTreeQuietly(const TDirectory& parent, const std::string& name) noexcept;

// Removes name from folder if it is there, reporting nothing; for failure paths.
void DeleteFileQuietly(const TDirectory& folder, const std::string& name) noexcept;

// Asks the kernel to start reading the first limit bytes of the regular file at path
// into its cache, and returns at once; a later read of them then finds them there. A
// name that is not a regular file is never opened. Only a hint: nothing is reported.
void ReadAhead(const std::string& path, std::uint64_t limit) noexcept;

// The kernel's rule for links in shared folders (fs.protected_symlinks), whatever the
// system's setting. It is applied to every symbolic link the path leads through, a
// folder's as well as the file's, and to the links their targets lead through. In a
// sticky folder anyone may write, such as /tmp, a link is followed only when it belongs
// to the folder's owner or to us: anyone could have planted it there to lead us to a
// file of their choosing. Raises EFOpenError naming path, and the link when it is not
// path.
void ExpectTrustedLinks(const std::string& path);

// A directory followed by one separator and a name.
std::string JoinPath(const std::string& directory, const std::string& name);
// The folder part of a path: empty for a bare name (the current directory), "/" for a
// name in the root. "/" is the only separator here: "\\" and ":" belong to the name.
std::string FolderOf(const std::string& path);

// A hidden name of a file's own beside base: "." base "." and eight random hexadecimal
// digits; and whether a name is one of those.
std::string NewScratchName(const std::string& base);
bool IsScratchName(const std::string& name, const std::string& base) noexcept;

} // namespace sveltor

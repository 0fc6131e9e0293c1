#include "Convert.h"

#include "Exception.h"
#include "FileSystem.h"
#include "MacBinary.h"
#include "Signals.h"
#include "SysCalls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace sveltor {
namespace {

// The header test needs the MacBinary header and the MIDI tag after it, nothing more.
constexpr std::size_t HeaderTestLength = MacBinHeaderLength + 4;
// Where the kernel cannot copy, the copy goes through a buffer of this size at most,
// whatever the file's size.
constexpr std::size_t CopyChunk = std::size_t{4} << 20;
// The kernel copies this much between two looks for a second interrupt.
constexpr std::uint64_t KernelChunk = std::uint64_t{64} << 20;

// Removes MID5.TMP from the folder on every way out, once it has a name, until it has
// taken the source's name. It only ever removes a file this operation created.
class TTempFileGuard {
public:
    TTempFileGuard(const TDirectory& folder, bool armed) noexcept
        : FFolder(folder), FArmed(armed) {}
    TTempFileGuard(const TTempFileGuard&) = delete;
    TTempFileGuard& operator=(const TTempFileGuard&) = delete;
    ~TTempFileGuard() {
        if (FArmed)
            DeleteFileQuietly(FFolder, TempFileName);
    }
    void Arm() noexcept { FArmed = true; }
    void Release() noexcept { FArmed = false; }

private:
    const TDirectory& FFolder;
    bool FArmed;
};

// The copy's buffer, mapped with its pages made at once: faulting them in one by one
// during the read costs more than the read itself.
class TCopyBuffer {
public:
    TCopyBuffer(std::size_t size, const std::string& fileName) : FSize(size) {
        void* p =
            sys::mmap(FSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
        if (p == MAP_FAILED)
            throw EOutOfMemory(FileErrorMessage("Not enough memory to read", fileName, ENOMEM),
                               ENOMEM);
        FData = static_cast<unsigned char*>(p);
    }
    TCopyBuffer(const TCopyBuffer&) = delete;
    TCopyBuffer& operator=(const TCopyBuffer&) = delete;
    ~TCopyBuffer() { ::munmap(FData, FSize); }
    unsigned char* Data() const noexcept { return FData; }
    std::size_t Size() const noexcept { return FSize; }

private:
    std::size_t FSize;
    unsigned char* FData = nullptr;
};

// The file as a path, its folder and its name there. A symbolic link is followed to
// the file it names, so that file is converted beside itself and the link stays.
struct TTarget {
    std::string Path;
    std::string Folder; // empty: the current directory
    std::string Name;
};

TTarget Resolve(const std::string& sourcePath) {
    TTarget target{sourcePath, {}, {}};
    struct stat st {};
    if (sys::lstat(sourcePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        target.Path = sys::realpath(sourcePath.c_str());
        if (target.Path.empty())
            throw EFOpenError(sourcePath, errno);
    }
    // "/" is the only separator here: "\\" and ":" belong to the name.
    const auto slash = target.Path.find_last_of('/');
    if (slash == std::string::npos) {
        target.Name = target.Path;
    } else {
        target.Folder = slash == 0 ? "/" : target.Path.substr(0, slash);
        target.Name = target.Path.substr(slash + 1);
    }
    if (target.Name.empty())
        throw EFOpenError(sourcePath, sourcePath.empty() ? ENOENT : EISDIR);
    return target;
}

// Whether what another program's write changes is as it was. The change time also
// moves when a name is linked to the file, so it is left out once that has happened.
bool Unchanged(const struct stat& now, const struct stat& before, bool withChangeTime) noexcept {
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return now.st_size == before.st_size && same(now.st_mtim, before.st_mtim) &&
           (!withChangeTime || same(now.st_ctim, before.st_ctim));
}

[[noreturn]] void FailChanged(const std::string& path, const std::string& more = {}) {
    throw EInOutError(
        FileErrorMessage("Cannot convert", path, EBUSY,
                         ("Another program changed the file during the conversion; it is left "
                          "as that program made it" +
                          more)
                             .c_str()),
        EBUSY);
}

// The file's name must still be the file we hold, and that file as it was when we
// opened it.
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

// Copies total bytes of the file's data from byte 128 on into the stripped copy: in the
// kernel where the file system can, through a buffer of a few MiB where it cannot. A
// second interrupt gives up here, between chunks, since nothing the user has has been
// touched yet.
void CopyData(TFileStream& source, TFileStream& temp, std::uint64_t total) {
    std::uint64_t done = 0;
    bool inKernel = true;
    while (inKernel && done < total) {
        if (TSignalDeferral::Arrived() >= 2)
            throw EAbort();
        const std::uint64_t n = std::min<std::uint64_t>(total - done, KernelChunk);
        inKernel = temp.CopyFrom(source, MacBinHeaderLength + done, n);
        if (inKernel)
            done += n;
    }
    if (done == total)
        return;
    const TCopyBuffer buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(total - done, CopyChunk)),
        source.FileName());
    while (done < total) {
        if (TSignalDeferral::Arrived() >= 2)
            throw EAbort();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - done, CopyChunk));
        source.ReadBuffer(buffer.Data(), n, MacBinHeaderLength + done);
        temp.WriteBuffer(buffer.Data(), n);
        done += n;
    }
}

// Right after the exchange, while the original still has a name (keptAs): a write that
// slipped in after the last look went to it, so undo puts it back, with that write, under
// the file's own name, and the conversion is refused.
template <class TUndo>
void PutBackIfWrittenMeanwhile(const TDirectory& folder, TFileStream& source,
                               const struct stat& status, const std::string& name,
                               const std::string& keptAs, TUndo undo) {
    if (Unchanged(source.Status(), status, false))
        return;
    try {
        undo();
    } catch (const Exception&) {
        FailChanged(folder.PathOf(name), "; its data is in \"" + folder.PathOf(keptAs) + "\"");
    }
    FailChanged(folder.PathOf(name));
}

bool NoHardLinks(int error) noexcept {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// Puts the stripped copy in the source's place and keeps the original as backup. The
// backup name is linked to the original first and the copy then renamed over the
// source in one step, so the source's name never goes missing. Where the file system
// has no hard links, the source is renamed to the backup name and the copy to the
// source's name, and a failure of the second rename moves the source back.
void ExchangeKeepingBackup(const TDirectory& folder, TFileStream& source, const struct stat& status,
                           const std::string& name, const std::string& backup) {
    bool madeLink = true;
    try {
        LinkFile(folder, name, backup);
    } catch (const EInOutError& e) {
        struct stat st {};
        if (e.ErrorCode() == EEXIST && folder.Look(backup, st) &&
            TFileIdentity::Of(st) == TFileIdentity::Of(status)) {
            madeLink = false; // left by an interrupted conversion: it is the original
        } else if (NoHardLinks(e.ErrorCode())) {
            RenameFile(folder, name, backup, false);
            try {
                RenameFile(folder, TempFileName, name, false);
            } catch (const Exception& failure) {
                try {
                    RenameFile(folder, backup, name, false);
                } catch (const Exception&) {
                    throw EInOutError(failure.Message() + "; the unchanged file stays as \"" +
                                          folder.PathOf(backup) + "\"",
                                      failure.ErrorCode());
                }
                throw;
            }
            return;
        } else {
            throw;
        }
    }
    try {
        RenameFile(folder, TempFileName, name, true);
    } catch (...) {
        if (madeLink)
            DeleteFileQuietly(folder, backup);
        throw;
    }
    PutBackIfWrittenMeanwhile(folder, source, status, name, backup,
                              [&] { RenameFile(folder, backup, name, true); });
}

// Puts the stripped copy in the source's place when no backup is wanted: the two are
// swapped in one step, so MID5.TMP holds the original until it is deleted; a write that
// slipped in after the last look is then still there to be put back. True when MID5.TMP
// now holds the original; false where the file system cannot swap, and the copy was
// renamed over the source instead.
bool ExchangeWithoutBackup(const TDirectory& folder, TFileStream& source, const struct stat& status,
                           const std::string& name) {
    if (!ExchangeFiles(folder, TempFileName, name)) {
        RenameFile(folder, TempFileName, name, true);
        return false;
    }
    PutBackIfWrittenMeanwhile(folder, source, status, name, TempFileName,
                              [&] { ExchangeFiles(folder, TempFileName, name); });
    return true;
}

} // namespace

const char* ConvertMessage(TConvertOutcome outcome) noexcept {
    switch (outcome) {
    case TConvertOutcome::FileTooSmall:
        return "File too small";
    case TConvertOutcome::NoHeader:
        return "No header";
    case TConvertOutcome::MaybeBackup:
        return "It may be a Backup file.";
    case TConvertOutcome::HeaderFound:
        return "Header found";
    case TConvertOutcome::Cancelled:
        return "Cancelled";
    case TConvertOutcome::ConvertedWithBackup:
        return "Convert done.Made Backup";
    case TConvertOutcome::ConvertedNoBackup:
        return "Convert done.No Backup";
    }
    return "";
}

TConvertOutcome ConvertFile(const std::string& sourcePath, TConvertHost& host,
                            const TCodePage& codePage, const TFileIdentity* expectedFolder) {
    const auto report = [&host](TConvertOutcome outcome) {
        host.ShowStatus(ConvertMessage(outcome));
        return outcome;
    };

    // Everything from here on is relative to the folder opened now, so a folder swapped
    // for a link later cannot send a rename anywhere else.
    const TTarget target = Resolve(sourcePath);
    TDirectory folder = [&] {
        try {
            return TDirectory::Open(target.Folder);
        } catch (const EInOutError& e) {
            throw EFOpenError(sourcePath, e.ErrorCode());
        }
    }();
    if (expectedFolder != nullptr && !(folder.Identity() == *expectedFolder))
        throw EFOpenError(sourcePath, ENOENT,
                          "The folder was moved or replaced after it was listed");

    // The source stays open and locked until the exchange is over, so no other copy of
    // the program can start on it between our read and our renames.
    TFileStream source = TFileStream::OpenExclusive(folder, target.Name);
    const struct stat status = source.Status();
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size <= MacBinHeaderLength)
        return report(TConvertOutcome::FileTooSmall);

    TSplitPath parts(target.Path.c_str(), codePage, pathsyntax::Posix);
    // A path the fixed buffers cut would send the renames to another file.
    const bool pathFits = !parts.Truncated() && target.Path == parts.MergedPath;

    // Only the header is read before the test: a large file that is no MIDI file costs
    // nothing.
    unsigned char head[HeaderTestLength];
    const std::size_t headLength = source.ReadSome(head, sizeof head);
    if (!HasMacBinHeader(head, headLength, MacBinKindMidi)) {
        report(TConvertOutcome::NoHeader);
        host.DisableConvert();
        return TConvertOutcome::NoHeader;
    }
    if (!pathFits)
        throw EInOutError(FileErrorMessage("Cannot convert", sourcePath, ENAMETOOLONG),
                          ENAMETOOLONG);
    if (parts.GetName()[0] == '$')
        return report(TConvertOutcome::MaybeBackup);
    // What the stripped copy holds: everything after the header, or with Exact the data
    // fork alone, as the header gives its length.
    std::uint64_t keep = size - MacBinHeaderLength;
    if (host.Exact()) {
        TMacBinInfo info;
        if (const std::string why = ValidateMacBinHeader(head, size, info); !why.empty())
            throw EInOutError(FileErrorMessage("Cannot convert", sourcePath, EINVAL,
                                               ("Not an exact MacBinary file: " + why).c_str()),
                              EINVAL);
        keep = info.DataLength;
    }
    host.WillKeep(keep);

    report(TConvertOutcome::HeaderFound);
    const std::unique_ptr<TBackupPrompt> prompt = host.CreateBackupPrompt();
    if (!prompt->Confirm(parts))
        return report(TConvertOutcome::Cancelled);
    const bool backupWanted = prompt->BackupWanted();

    // The dialog sets only the name and extension: the backup lies beside the file.
    std::string backupName;
    if (backupWanted) {
        const std::string backupPath = parts.Merge();
        if (parts.Truncated())
            throw EInOutError(
                FileErrorMessage("Cannot make a backup name for", sourcePath, ENAMETOOLONG),
                ENAMETOOLONG);
        backupName = backupPath.substr(backupPath.find_last_of('/') + 1);
        if (backupName == target.Name || backupName == TempFileName)
            throw EInOutError(FileErrorMessage("Cannot make a backup name for", sourcePath, EEXIST),
                              EEXIST);
    }
    if (target.Name == TempFileName)
        throw EFCreateError(folder.PathOf(TempFileName), EEXIST,
                            "The file to convert has the temporary file's name; rename it first");

    // From here on the files change: an interrupt waits until the work is done.
    const TSignalDeferral deferral;
    // Conversions in one folder take turns with MID5.TMP; a dry run does not wait.
    const bool ourTurn = folder.Lock(host.DryRun() ? 0 : FolderWaitMs);
    if (struct stat st{}; folder.Look(TempFileName, st))
        throw EFCreateError(
            folder.PathOf(TempFileName), EEXIST,
            ourTurn ? ("File exists. It may be left by an interrupted conversion, which never "
                       "leaves a file half-made: the original is still \"" +
                       target.Path + "\". Remove MID5.TMP and convert again")
                          .c_str()
                    : "File exists. Another conversion in this folder is still running; convert "
                      "again when it is done");
    if (host.DryRun()) {
        // What else the real run meets before it has made anything: a folder it may not
        // write in, and a backup name already taken.
        if (sys::faccessat(folder.Handle(), ".", W_OK | X_OK, AT_EACCESS) != 0)
            throw EFCreateError(folder.PathOf(TempFileName), errno);
        if (struct stat st{}; backupWanted && folder.Look(backupName, st) &&
                              !(TFileIdentity::Of(st) == TFileIdentity::Of(status)))
            FailRename(folder, target.Name, backupName, EEXIST);
        return report(TConvertOutcome::HeaderFound);
    }

    TFileStream temp = TFileStream::CreateTemporary(folder, TempFileName);
    TTempFileGuard tempGuard(folder, !temp.Unnamed());
    CopyData(source, temp, keep);
    temp.CopyAttributes(source);
    temp.Flush();
    ExpectStillTheSame(folder, target, source, status);
    // MID5.TMP appears only now, whole and on disk.
    if (temp.Unnamed()) {
        temp.Link();
        tempGuard.Arm();
    }
    temp.Close();
    // The last moment a second interrupt may still give up: the user's file is as it was.
    if (TSignalDeferral::Arrived() >= 2)
        throw EAbort();

    // The last look before the exchange.
    ExpectStillTheSame(folder, target, source, status);

    bool originalInTemp = false;
    if (backupWanted)
        ExchangeKeepingBackup(folder, source, status, target.Name, backupName);
    else
        originalInTemp = ExchangeWithoutBackup(folder, source, status, target.Name);
    tempGuard.Release();

    // The file is converted from here on: whatever fails now, the window must show the
    // new state.
    try {
        folder.Sync();
        // Only once the exchange is on disk may the original go.
        if (originalInTemp) {
            DeleteFile(folder, TempFileName);
            folder.Sync();
        }
        report(backupWanted ? TConvertOutcome::ConvertedWithBackup
                            : TConvertOutcome::ConvertedNoBackup);
        host.RefreshFileList();
        host.DisableConvert();
        return backupWanted ? TConvertOutcome::ConvertedWithBackup
                            : TConvertOutcome::ConvertedNoBackup;
    } catch (const Exception& e) {
        host.RefreshFileList();
        host.DisableConvert();
        if (struct stat st{}; originalInTemp && folder.Look(TempFileName, st))
            throw EInOutError(e.Message() + "; the unchanged file stays as \"" +
                                  folder.PathOf(TempFileName) + "\"",
                              e.ErrorCode());
        throw;
    }
}

} // namespace sveltor

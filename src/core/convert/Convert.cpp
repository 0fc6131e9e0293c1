// The Convert operation: one file, or groups of files in one folder, made safe to interrupt.
#include "convert/Convert.h"

#include "convert/Plan.h"

#include "convert/Recovery.h"
#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/Ownership.h"
#include "files/Signals.h"
#include "files/SysCalls.h"
#include "formats/MacBinary.h"
#include "formats/Wrappers.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sveltor {
namespace {

// The header test needs the MacBinary header and the MIDI tag after it, nothing more.
constexpr std::size_t HeaderTestLength = MacBinHeaderLength + 4;
// Where the kernel cannot copy, the copy goes through a buffer of this size at most,
// whatever the file's size.
constexpr std::size_t CopyChunk = std::size_t{4} << 20;
// How much of each file of a group is asked for ahead: all of a typical song; a longer
// file is read ahead by the kernel on its own as the copy goes.
constexpr std::uint64_t ReadAheadBytes = std::uint64_t{1} << 20;
// The kernel copies this much between two looks for a second interrupt.
constexpr std::uint64_t KernelChunk = std::uint64_t{64} << 20;

// Removes the copy's name (MID5.TMP) from the folder on every way out, once it has a
// name, until it has taken the source's name. It only ever removes a file this operation created.
class TTempFileGuard {
public:
    TTempFileGuard(const TDirectory& folder, const std::string& name) noexcept
        : FFolder(folder), FName(name) {}
    TTempFileGuard(const TTempFileGuard&) = delete;
    TTempFileGuard& operator=(const TTempFileGuard&) = delete;
    ~TTempFileGuard() {
        if (FArmed)
            DeleteFileQuietly(FFolder, FName);
    }
    void Arm() noexcept {
        FArmed = true;
        FHoldsOriginal = false;
    }
    void Release() noexcept { FArmed = false; }
    // The name holds the original now, swapped there: it must stay whatever fails.
    void HoldOriginal() noexcept {
        FArmed = false;
        FHoldsOriginal = true;
    }
    bool HoldsOriginal() const noexcept { return FHoldsOriginal; }
    // Removes the name now; false when it is still there (a folder that lets nothing go,
    // append-only or sticky).
    bool Remove() noexcept {
        if (!FArmed)
            return true;
        FArmed = false;
        DeleteFileQuietly(FFolder, FName);
        try {
            struct stat st {};
            return !FFolder.Look(FName, st);
        } catch (const Exception&) {
            return false;
        }
    }

private:
    const TDirectory& FFolder;
    const std::string& FName;
    bool FArmed = false;
    bool FHoldsOriginal = false;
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

// The file as a path, its folder and its name there. With followLink a symbolic link is
// followed to the file it names, so that file is converted beside itself and the link
// stays; without, the name is taken as it is, and the open refuses a link.
struct TTarget {
    std::string Path;
    std::string Folder; // empty: the current directory
    std::string Name;
    // The file a followed link led to when it was opened through it.
    std::optional<TFileIdentity> Through;
};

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

// True when the file's size and modification time, and with withChangeTime its change
// time, are as recorded: any write by another program moves them. Making a hard link
// also moves the change time, so it is left out once the backup link exists.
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

// Copies the file's data in range into the stripped copy: in the kernel where the file
// system can, through a buffer of a few MiB where it cannot. A second interrupt gives up
// here, between chunks, since nothing the user has has been touched yet.
void CopyData(TFileStream& source, TFileStream& temp, const TByteRange& data) {
    const std::uint64_t total = data.Length;
    std::uint64_t done = 0;
    bool inKernel = true;
    while (inKernel && done < total) {
        if (TSignalDeferral::Arrived() >= 2)
            throw EAbort();
        const std::uint64_t n = std::min<std::uint64_t>(total - done, KernelChunk);
        inKernel = temp.CopyFrom(source, data.Offset + done, n);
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
        source.ReadBuffer(buffer.Data(), n, data.Offset + done);
        temp.WriteBuffer(buffer.Data(), n);
        done += n;
    }
}

// Copies the first length bytes of data, which a decoder makes as it is read, into the
// stripped copy, through a buffer of a few MiB at most.
void CopyDecoded(TByteSource& data, TFileStream& temp, std::uint64_t length) {
    const TCopyBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(
                                 std::max<std::uint64_t>(length, 1), CopyChunk)),
                             data.FileName());
    for (std::uint64_t done = 0; done < length;) {
        if (TSignalDeferral::Arrived() >= 2)
            throw EAbort();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, CopyChunk));
        if (data.Read(done, buffer.Data(), n) != n)
            throw EReadError(data.FileName(), EIO, "The data ends before its wrapper said");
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

// How the original got its backup name before the exchange.
enum class TBackupLink {
    None,    // no backup wanted
    Made,    // linked now: it goes again if the conversion fails before the exchange
    Found,   // the name was the original already, left by an interrupted conversion
    NoLinks, // the file system has no hard links: the original is renamed instead
};

// After a failure that leaves the file as it was, the backup name linked for it goes
// again; where the folder refuses that as well (a sticky or append-only folder), the
// message says it is there. Called in the failure's handler, whose exception it raises.
[[noreturn]] void DropBackupLink(const TDirectory& folder, const std::string& backup,
                                 const Exception& failure) {
    try {
        DeleteFile(folder, backup);
    } catch (const Exception&) {
        throw EInOutError(failure.Message() + "; the backup \"" + folder.PathOf(backup) +
                              "\" made for it stays, a second name of the unchanged file",
                          failure.ErrorCode());
    }
    throw;
}

// Links the backup name to the original, which keeps its own name: the first step of an
// exchange that keeps a backup, flushed with the folder before the name changes, so a
// crash can never keep the rename and lose the backup.
TBackupLink LinkOriginalAs(const TDirectory& folder, const struct stat& status,
                           const std::string& name, const std::string& backup) {
    try {
        LinkFile(folder, name, backup);
        return TBackupLink::Made;
    } catch (const EInOutError& e) {
        struct stat st {};
        if (e.ErrorCode() == EEXIST && folder.Look(backup, st) &&
            TFileIdentity::Of(st) == TFileIdentity::Of(status))
            return TBackupLink::Found;
        if (NoHardLinks(e.ErrorCode()))
            return TBackupLink::NoLinks;
        throw;
    }
}

// Puts the stripped copy in the source's place once the original has its backup name
// (LinkBackup): the copy is renamed over the source in one step, so the source's name
// never goes missing. Where the file system has no hard links, the source is renamed to
// the backup name, the folder flushed, and the copy renamed to the source's name; a
// failure of the second rename moves the source back.
void ExchangeKeepingBackup(const TDirectory& folder, TFileStream& source, const struct stat& status,
                           const std::string& name, const std::string& backup,
                           const std::string& temp, TBackupLink link) {
    if (link == TBackupLink::NoLinks) {
        // An empty claim of the backup's name a killed conversion left is ours to take.
        ClearOwnClaim(folder, backup);
        RenameFile(folder, name, backup, false);
        try {
            folder.Sync();
            RenameFile(folder, temp, name, false);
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
    }
    try {
        RenameFile(folder, temp, name, true);
    } catch (const Exception& failure) {
        if (link == TBackupLink::Made)
            DropBackupLink(folder, backup, failure);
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
                           const std::string& name, const std::string& temp,
                           TTempFileGuard& tempGuard) {
    if (!ExchangeFiles(folder, temp, name)) {
        RenameFile(folder, temp, name, true);
        return false;
    }
    // MID5.TMP holds the original now: no failure may remove it, until a swap back makes
    // it the copy again.
    tempGuard.HoldOriginal();
    PutBackIfWrittenMeanwhile(folder, source, status, name, temp, [&] {
        ExchangeFiles(folder, temp, name);
        tempGuard.Arm();
    });
    return true;
}

// Refuses the conversion when the copy's name (MID5.TMP) is in the way, saying why.
void ExpectNoTempFile(const TDirectory& folder, const std::string& temp, const char* why) {
    if (struct stat st{}; folder.Look(temp, st))
        throw EFCreateError(folder.PathOf(temp), EEXIST, why);
}

// What a run learnt of its folders, so that each is learnt once.
struct TRunFolders {
    // The folders another process kept to itself as long as we waited: their other files
    // are passed over at once.
    std::vector<TFileIdentity> Refused;
    bool Refuses(const TFileIdentity& folder) const {
        return std::find(Refused.begin(), Refused.end(), folder) != Refused.end();
    }
    // The folders whose leftovers were looked at, and what keeps MID5.TMP there, if
    // anything: a cause that blocks conversions there, or none when a name of our own
    // goes round it.
    struct TLeftoverNote {
        TFileIdentity Folder;
        bool Blocked = false;
        bool GoRound = false;
        std::string Why;
    };
    std::vector<TLeftoverNote> Looked;
    const TLeftoverNote* LookedAt(const TFileIdentity& folder) const {
        for (const TLeftoverNote& note : Looked)
            if (note.Folder == folder)
                return &note;
        return nullptr;
    }
};

// One file's conversion, in steps that a batch interleaves with other files' steps.
// ConvertFile runs them in a row; ConvertFiles makes the copies of several files before
// it names any of them, so that they share their flushes. The object must not move once
// Examine has run: the copy refers to its folder.
class TConversion {
public:
    TConversion(const std::string& sourcePath, TConvertHost& host, const TConvertOptions& options)
        : FSourcePath(sourcePath), FHost(host), FOptions(options),
          FCodePage(options.CodePage != nullptr ? *options.CodePage : ProgramCodePage()) {}
    TConversion(const TConversion&) = delete;
    TConversion& operator=(const TConversion&) = delete;

    const TDirectory& Folder() const noexcept { return *FFolder; }
    // The folder's identity, looked at once when Examine opened it.
    const TFileIdentity& FolderIdentity() const noexcept { return FFolderIdentity; }
    // What the stripped copy holds, once Examine has found the header.
    std::uint64_t Kept() const noexcept { return FResult.BytesKept; }
    // True for a conversion that gives the file a new name.
    bool Renames() const noexcept { return !FNewName.empty(); }
    // What a failure's report keeps: what the file was found to be (its wrappers, what
    // lies inside, its damage) and how far the conversion got.
    TConvertResult Found() const {
        TConvertResult found;
        found.Wrappers = FResult.Wrappers;
        found.Content = FResult.Content;
        found.Description = FResult.Description;
        found.StoredName = FResult.StoredName;
        found.Damage = FResult.Damage;
        found.Stage = FResult.Stage;
        found.Failure = FResult.Failure;
        return found;
    }

    // Opens the folder and the file, tests the header and asks for the backup. The result
    // when the conversion ends there.
    std::optional<TConvertResult> Examine();
    // Makes Examine refuse, before the question, what would be refused after it: a
    // MID5.TMP that recovery would leave where it is; and, once answered, a backup name
    // another file has. For a user who is asked; a batch learns these once a folder.
    void LookBeforeAsking() noexcept { FLookBeforeAsking = true; }
    // Takes the folder's turn, unless this process holds it already (turnHeld), finishes
    // what an interrupted conversion left there, and sees that MID5.TMP is not in the
    // way; a dry run makes its last checks here and ends with HeaderFound. tookTurn tells
    // whether this call took the folder's lock.
    // A folder another process keeps to itself is waited for once in a run (run) and
    // then passed over.
    std::optional<TConvertResult> TakeTurn(bool turnHeld, TRunFolders& run, bool& tookTurn);
    // Makes the stripped copy, still without a name.
    void Copy();
    // Lets a copy that could not be made whole go, so that Copy may start again.
    void DropCopy() noexcept { FTemp.reset(); }
    // Makes the copy durable on its own (fsync).
    void FlushCopy() {
        if (FTemp)
            FTemp->Flush();
    }
    // Makes everything written on the folder's file system durable, this copy and any
    // other made there; false where that cannot be done.
    bool SyncFileSystem() { return FFolder->SyncFileSystem(); }
    // Names the copy with a name of our own instead of MID5.TMP, which a failed
    // conversion of the group left in a folder that would not let it go.
    void AvoidTempName();
    // Gives the original its backup name as a second link, where a backup is wanted and
    // the file system has links. True when a link was made that a folder flush must put
    // on disk before the exchange.
    bool LinkBackup();
    // After a failure (in its handler) before the exchange, lets the backup link made for
    // it go, or names it in the failure raised.
    [[noreturn]] void DropBackup(const Exception& failure) {
        if (FBackupLink == TBackupLink::Made)
            DropBackupLink(*FFolder, FBackupName, failure);
        throw;
    }
    // Puts the backup link on disk with a flush of the folder; flush holds the outcome of
    // that flush once one conversion of the folder made it. On failure the link goes.
    void ExpectBackupOnDisk(std::optional<std::exception_ptr>& flush);
    // For a conversion that renames, gives the copy, which must be on disk, its new name;
    // the folder must be flushed before Exchange. True when it named one.
    bool NameCopy();
    // Fails a conversion whose new name could not be put on disk, removing it; called
    // while failure is being handled.
    [[noreturn]] void FailNaming(const Exception& failure);
    // Names the copy, which must be on disk, and puts it in the file's place. Without a
    // backup the original, swapped into MID5.TMP, goes once the swap is on disk.
    void Exchange();
    // Flushes the folder; the failure, if any, for Finish.
    std::exception_ptr SyncFolder() noexcept;
    // Ends a conversion whose exchange is done, once the folder has been flushed after it
    // or that flush failed (folderFailure), which then raises EFinishError.
    TConvertResult Finish(const std::exception_ptr& folderFailure);

private:
    // Opens the file's folder and the file, locked, checking both are still the ones named.
    void OpenFile();
    // Says what the file is, in FJudgement and the result.
    void JudgeFile();
    // Ends the conversion where the plan refuses it: a status, or an error raised.
    std::optional<TConvertResult> Refuse(const TPlan& plan);
    // Sets up the copy as planned, after checking a decoder's data and mending what the
    // data needs; refuses a new name that is taken.
    void TakePlan(const TPlan& plan);
    // Refuses a folder the conversion could not finish in, before the user is asked.
    void CheckFolder();
    // Asks for the backup; then refuses a backup name that is taken.
    std::optional<TConvertResult> Ask(TSplitPath& parts);
    // What an interrupted conversion left in the folder, dealt with once in a run: whether
    // MID5.TMP blocks conversions here, or is gone round.
    const TRunFolders::TLeftoverNote& LookAtLeftovers(TRunFolders& run);
    // Asks for the backup and works out its name beside the file. False when cancelled.
    bool AskBackup(TSplitPath& parts);
    // Refuses a conversion that renames when its new name is taken, unless by the whole
    // stripped copy an interrupted run of it left there (FFinishOnly).
    void ExpectNewNameFree();
    // True when other holds exactly the data the stripped copy would.
    bool HoldsCopyData(TFileStream other);
    // Exchange for a conversion that renames: the copy takes the new name, which is
    // flushed unless a group did, then the original leaves its own.
    void ExchangeRenaming();
    // After the original of a renaming conversion left its name for hold: puts it back,
    // and fails, where another program wrote to it since the last look.
    void ExpectOriginalUnchanged(const std::string& hold);
    // Deletes the original, kept under FTempName without a backup, once the folder's
    // flush, made here or before, has put the exchange on disk; a failure is the
    // conversion's late failure.
    void LetOriginalGo(bool flush) noexcept;
    // Gives the original, which another program wrote to while the folder was flushed,
    // its name back, and lets the copy go; the failure says so.
    void PutOriginalBack() noexcept;
    // Diagnoses the MIDI data the copy would hold (range of source), when it is small
    // enough to hold in memory, and mends it when asked to and it can be: the copy then
    // holds the mended data. True when it was mended.
    bool DiagnoseData(TByteSource& source, TByteRange range);
    bool Diagnose(TByteSource& source, TByteRange range);
    // Makes the stripped copy under its scratch or new name.
    void MakeCopy();
    // Runs a step that reads a file: where it fails the file is unexamined, but data a
    // decoder finds damaged refuses it.
    template <class TStep> auto Reading(TStep step) -> decltype(step()) {
        const TConvertFailure before = FResult.Failure;
        FResult.Failure = TConvertFailure::NotExamined;
        try {
            if constexpr (std::is_void_v<decltype(step())>) {
                step();
                FResult.Failure = before;
            } else {
                auto result = step();
                FResult.Failure = before;
                return result;
            }
        } catch (const EDamagedData&) {
            FResult.Failure = TConvertFailure::Refused;
            throw;
        }
    }

    TConvertResult Report(TConvertOutcome outcome) {
        std::string text = ConvertMessage(outcome);
        // The file's name changed: the status says which it has now.
        if (Converted(outcome) && !FNewName.empty())
            text += ", now \"" + FNewName + "\"";
        // What was mended, as the diagnosis named it.
        if (Converted(outcome) && FResult.Mended)
            text += ", mended: " + DamageText(FResult.Damage);
        FHost.ShowStatus(text);
        FResult.Outcome = outcome;
        return FResult;
    }

    std::string FSourcePath;
    TConvertHost& FHost;
    TConvertOptions FOptions;
    const TCodePage& FCodePage;
    TTarget FTarget;
    // Declared before the streams, which refer to it, so that it goes after them.
    std::optional<TDirectory> FFolder;
    TFileIdentity FFolderIdentity;
    std::optional<TFileStream> FSource;
    struct stat FStatus {};
    TConvertResult FResult;
    // What the file is, read through FFileSource; declared after the source stream, so
    // that they go before it.
    std::unique_ptr<TFileSource> FFileSource;
    TJudgement FJudgement;
    // Where the data the stripped copy holds lies in FCopySource, once Examine found it;
    // with FKernelCopy, FCopySource is the file itself, which the kernel can copy from.
    TByteRange FData;
    TByteSource* FCopySource = nullptr;
    bool FKernelCopy = true;
    // The MIDI data mended, which the copy then holds.
    std::optional<TMemorySource> FMended;
    // The name the copy takes when it is not the file's own; empty to convert in place.
    std::string FNewName;
    // The new name holds the whole copy already: only the original's part is left to do.
    bool FFinishOnly = false;
    std::unique_ptr<TBackupPrompt> FPrompt;
    bool FBackupWanted = false;
    std::string FBackupName;
    TBackupLink FBackupLink = TBackupLink::None;
    // The copy's name: MID5.TMP, or beside another user's a name of our own.
    std::string FTempName = TempFileName;
    bool FLookBeforeAsking = false;
    std::optional<TFileStream> FTemp;
    bool FOriginalInTemp = false;
    bool FOriginalDeleted = false;
    bool FPutBack = false;           // the original went back to its name after a write
    std::exception_ptr FLateFailure; // a failure after the exchange
    bool FLetGoAtFinish = false;     // the original goes after the folder's flush
    // Where a rename may move the times: the original's content before the last looks.
    std::optional<std::uint64_t> FPrint;
    // The copy under its new name, removed on every way out until the original has left
    // its own; last, so that it goes before the folder it refers to.
    std::optional<TTempFileGuard> FNewGuard;
};

std::optional<TConvertResult> TConversion::Examine() {
    // Until the file has been opened and judged, a failure leaves it unexamined; after,
    // what fails refuses it, but for the reads that say otherwise.
    FResult.Failure = TConvertFailure::NotExamined;
    OpenFile();
    const auto size = static_cast<std::uint64_t>(FStatus.st_size);
    TSplitPath parts(FTarget.Path.c_str(), FCodePage, pathsyntax::Posix);
    JudgeFile();
    FResult.Failure = TConvertFailure::Refused;
    // A MIDI file with no wrapper converts only when its damage is mended.
    const bool bareMends = FJudgement.Kind == TKind::Midi && FJudgement.Layers.empty() &&
                           DiagnoseData(*FFileSource, {0, size});
    // A path the fixed buffers cut would send the renames to another file.
    const bool pathFits = !parts.Truncated() && FTarget.Path == parts.MergedPath;
    const TPlan plan =
        PlanConversion({FJudgement, size, FTarget.Name, pathFits, bareMends, FOptions.Exact});
    if (std::optional<TConvertResult> refused = Refuse(plan))
        return refused;
    TakePlan(plan);
    CheckFolder();
    Report(TConvertOutcome::HeaderFound);
    return Ask(parts);
}

void TConversion::OpenFile() {
    // Everything from here on is relative to the folder opened now, so a folder swapped
    // for a link later cannot send a rename anywhere else.
    FTarget = Resolve(FSourcePath, FOptions.FollowLink);
    try {
        FFolder.emplace(TDirectory::Open(FTarget.Folder));
    } catch (const EInOutError& e) {
        throw EFOpenError(FSourcePath, e.ErrorCode());
    }
    FFolderIdentity = FFolder->Identity();
    if (FOptions.ExpectedFolder && !(FFolderIdentity == *FOptions.ExpectedFolder))
        throw EFOpenError(FSourcePath, ENOENT,
                          "The folder was moved or replaced after it was listed");

    // The source stays open and locked until the exchange is over, so no other copy of
    // the program can start on it between our read and our renames.
    FSource.emplace(TFileStream::OpenExclusive(*FFolder, FTarget.Name));
    FResult.Path = FTarget.Path;
    FStatus = FSource->Status();
    if (FTarget.Through && !(TFileIdentity::Of(FStatus) == *FTarget.Through))
        throw EFOpenError(FSourcePath, ENOENT,
                          "The file the link led to was moved or replaced meanwhile");
}

void TConversion::JudgeFile() {
    // Only the start of each wrapper is read before the test: a large file that is no
    // MIDI file costs nothing.
    FFileSource =
        std::make_unique<TFileSource>(*FSource, static_cast<std::uint64_t>(FStatus.st_size));
    FJudgement = Judge(*FFileSource);
    if (FOptions.NameContent)
        NameOther(FJudgement, *FFileSource);
    for (const TLayer& layer : FJudgement.Layers)
        FResult.Wrappers.push_back(WrapperName(layer.Wrapper));
    FResult.Content = FJudgement.Content;
    FResult.Description = Describe(FJudgement);
}

namespace {

// A sentence for a message: its first letter a capital.
std::string Capitalised(std::string why) {
    if (!why.empty())
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    return why;
}

} // namespace

std::optional<TConvertResult> TConversion::Refuse(const TPlan& plan) {
    const bool wrapped = FJudgement.Kind == TKind::Midi && !FJudgement.Layers.empty();
    switch (plan.Refusal) {
    case TRefusal::TooSmall:
        return Report(TConvertOutcome::FileTooSmall);
    case TRefusal::Damaged:
        // A wrapper that does not hold together is bad input, not a file without a header.
        throw EInOutError(
            FileErrorMessage("Cannot convert", FSourcePath, EILSEQ, Capitalised(plan.Why).c_str()),
            EILSEQ);
    case TRefusal::NoHeader:
        return Report(TConvertOutcome::NoHeader);
    case TRefusal::PathTooLong:
        throw EInOutError(FileErrorMessage("Cannot convert", FSourcePath, ENAMETOOLONG),
                          ENAMETOOLONG);
    case TRefusal::MaybeBackup:
        return Report(TConvertOutcome::MaybeBackup);
    case TRefusal::NotExact:
        if (wrapped)
            FResult.StoredName = FJudgement.Layers.back().Name;
        throw EInOutError(FileErrorMessage("Cannot convert", FSourcePath, EINVAL, plan.Why.c_str()),
                          EINVAL);
    case TRefusal::None:
        break;
    }
    if (wrapped)
        FResult.StoredName = FJudgement.Layers.back().Name;
    return std::nullopt;
}

void TConversion::TakePlan(const TPlan& plan) {
    FKernelCopy = plan.From == TCopyFrom::File;
    FCopySource = plan.From == TCopyFrom::Decoded ? FJudgement.Midi : FFileSource.get();
    FData = plan.Range;
    // A decoder's check at its data's end (BinHex's CRC) is made before anything is
    // named, also where the copy takes only part of that data: a wrapper inside it.
    try {
        Reading([this] {
            for (const std::unique_ptr<TByteSource>& layer : FJudgement.Sources)
                if (layer.get() != FJudgement.Midi)
                    layer->Verify();
        });
    } catch (const EDamagedData& e) {
        throw EInOutError(
            FileErrorMessage("Cannot convert", FSourcePath, EILSEQ, Capitalised(e.Cause()).c_str()),
            EILSEQ);
    }
    // The data inside a wrapper may be damaged too: mended in the same conversion. A bare
    // file was mended as it was judged.
    if (plan.From != TCopyFrom::Mended)
        DiagnoseData(*FCopySource, FData);
    if (FMended) {
        FKernelCopy = false;
        FCopySource = &*FMended;
        FData = {0, FMended->Size()};
    }
    FResult.BytesKept = FData.Length;

    // A file whose name is no MIDI file's takes one that is, beside it.
    FResult.PathAfter = FTarget.Path;
    if (!plan.NewName.empty()) {
        FNewName = plan.NewName;
        FResult.PathAfter = FFolder->PathOf(FNewName);
        if (FNewName == TempFileName || IsLeftoverName(FNewName))
            throw EFCreateError(FResult.PathAfter, EEXIST,
                                "The converted file's name is the temporary file's; rename "
                                "the file first");
        ExpectNewNameFree();
    }
}

void TConversion::CheckFolder() {
    // A folder we may not write in refuses the conversion before the user is asked
    // anything, with the words the copy's creation would have.
    if (sys::faccessat(FFolder->Handle(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        throw EFCreateError(FFolder->PathOf(TempFileName), errno);
    // Where nothing can be renamed or removed, every try would leave one more copy.
    if (FFolder->AppendOnly())
        throw EFCreateError(FFolder->PathOf(TempFileName), EPERM,
                            "The folder is append-only or immutable: nothing in it can be "
                            "renamed or removed, so no file in it is converted");

    // A conversion that renames never uses MID5.TMP.
    if (struct stat st{}; FLookBeforeAsking && FNewName.empty() && FFolder->Look(TempFileName, st))
        for (const TLeftover& leftover : RecoverFolder(*FFolder, true))
            if (leftover.Name == TempFileName && !leftover.Resolved && !leftover.Stuck &&
                !leftover.Note)
                throw EFCreateError(FFolder->PathOf(TempFileName), EEXIST,
                                    leftover.Message.c_str());
}

std::optional<TConvertResult> TConversion::Ask(TSplitPath& parts) {
    if (!AskBackup(parts))
        return Report(TConvertOutcome::Cancelled);
    if (struct stat st{}; FLookBeforeAsking && FBackupWanted && FFolder->Look(FBackupName, st) &&
                          !(TFileIdentity::Of(st) == TFileIdentity::Of(FStatus)) && !IsOwnClaim(st))
        FailRename(*FFolder, FTarget.Name, FBackupName, EEXIST);
    if (FTarget.Name == TempFileName)
        throw EFCreateError(FFolder->PathOf(TempFileName), EEXIST,
                            "The file to convert has the temporary file's name; rename it first");
    if (!FNewName.empty() && FBackupName == FNewName)
        throw EInOutError(FileErrorMessage("Cannot make a backup name for", FSourcePath, EEXIST),
                          EEXIST);
    return std::nullopt;
}

bool TConversion::DiagnoseData(TByteSource& source, TByteRange range) {
    // Read only where mending or a report asks for it: a plain conversion reads no more
    // of the file than it copies. The diagnosis reads a block at a time; only a mended
    // copy is held whole.
    if (!(FOptions.Repair || FOptions.DryRun || FOptions.NameContent))
        return false;
    return Reading([&] { return Diagnose(source, range); });
}

bool TConversion::Diagnose(TByteSource& source, TByteRange range) {
    FResult.Damage = DiagnoseMidi(source, range);
    if (!FOptions.Repair || !CanMend(FResult.Damage) || range.Length > MostMendedBytes)
        return false;
    // Damage players take the file with anyway (bytes after the last chunk, a second
    // song behind the first) is no reason to mend where the preview decides.
    if (!FOptions.RepairTrailingBytes && !Refused(FResult.Damage))
        return false;
    std::optional<std::vector<unsigned char>> mended = MendMidi(source, range, FResult.Damage);
    FMended.emplace(std::move(*mended), FSourcePath);
    FResult.Mended = true;
    return true;
}

void TConversion::ExpectNewNameFree() {
    struct stat st {};
    if (!FFolder->Look(FNewName, st))
        return;
    // An empty file of ours is the claim of the name a conversion killed on a file system
    // without RENAME_NOREPLACE left: the copy takes its place, and no byte is lost.
    if (IsOwnClaim(st) && FData.Length > 0)
        return;
    // A conversion that died between naming its result and letting the original go left
    // both: the rerun finishes it. The data alone proves nothing, as anyone who may write
    // in the folder can make a file of it: the owner and mode must be what our copy gets.
    // Anything else under the name is never replaced.
    struct stat folder {};
    const bool ours = Reading([&] {
        if (sys::fstat(FFolder->Handle(), &folder) != 0)
            throw EFOpenError(FFolder->Path(), errno);
        return AsOurCopyWouldBe(st, FStatus, folder);
    });
    FFinishOnly =
        ours && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == FData.Length &&
        Reading([&] { return HoldsCopyData(TFileStream::OpenToLook(*FFolder, FNewName)); });
    if (FFinishOnly)
        return;
    const std::string whose = ours
                                  ? std::string()
                                  : ", which belongs to " + OwnerText(st.st_uid) + " with mode " +
                                        ModeText(st.st_mode) + ", not to a conversion of this file";
    throw EFCreateError(FResult.PathAfter, EEXIST,
                        ("A file of the converted file's name is there already" + whose +
                         "; the file is left as it was")
                            .c_str());
}

bool TConversion::HoldsCopyData(TFileStream other) {
    TFileSource named(other, FData.Length);
    return SameBytes(*FCopySource, FData.Offset, named, 0, FData.Length);
}

bool TConversion::AskBackup(TSplitPath& parts) {
    FPrompt = FHost.CreateBackupPrompt();
    if (!FPrompt->Confirm(parts))
        return false;
    FBackupWanted = FPrompt->BackupWanted();
    if (!FBackupWanted)
        return true;
    // The dialog sets only the name and extension: the backup lies beside the file.
    FResult.BackupPath = parts.Merge();
    if (parts.Truncated())
        throw EInOutError(
            FileErrorMessage("Cannot make a backup name for", FSourcePath, ENAMETOOLONG),
            ENAMETOOLONG);
    FBackupName = FResult.BackupPath.substr(FResult.BackupPath.find_last_of('/') + 1);
    if (FBackupName == FTarget.Name || FBackupName == TempFileName)
        throw EInOutError(FileErrorMessage("Cannot make a backup name for", FSourcePath, EEXIST),
                          EEXIST);
    return true;
}

const TRunFolders::TLeftoverNote& TConversion::LookAtLeftovers(TRunFolders& run) {
    // Left by an interrupted conversion, since a live one would hold the turn; looked at
    // once in a run.
    if (const TRunFolders::TLeftoverNote* note = run.LookedAt(FFolderIdentity))
        return *note;
    TRunFolders::TLeftoverNote found{FFolderIdentity, true, false, "File exists"};
    bool stuck = false;
    for (TLeftover& leftover : RecoverFolder(*FFolder, FOptions.DryRun)) {
        if (leftover.Name == TempFileName) {
            found.Blocked = !leftover.Resolved;
            stuck = leftover.Stuck;
            found.Why = leftover.Message;
            // Another user's, left as it is: conversions go round it.
            if (leftover.Note) {
                found.GoRound = true;
                leftover.Message += "; conversions here go through names of their own";
            }
        }
        FResult.Leftovers.push_back(std::move(leftover));
    }
    // MID5.TMP that would not go must not keep anyone from converting.
    if (found.Blocked && stuck) {
        found.GoRound = true;
        FResult.Leftovers.push_back({TempFileName, FFolder->PathOf(TempFileName), false, false,
                                     "\"" + FFolder->PathOf(TempFileName) +
                                         "\" cannot be removed; conversions here go "
                                         "through names of their own",
                                     true});
    }
    run.Looked.push_back(std::move(found));
    return run.Looked.back();
}

std::optional<TConvertResult> TConversion::TakeTurn(bool turnHeld, TRunFolders& run,
                                                    bool& tookTurn) {
    // Conversions in one folder take turns with MID5.TMP. A dry run does not wait; a real
    // one waits once for a folder, then passes over it: whoever may read a folder may
    // lock it, and must not stall a run file by file.
    const TFileIdentity& folder = FFolderIdentity;
    const bool mayWait = !FOptions.DryRun && !run.Refuses(folder);
    tookTurn = !turnHeld && FFolder->Lock(mayWait ? FOptions.FolderWaitMs : 0);
    const bool ourTurn = turnHeld || tookTurn;
    if (!ourTurn && !FOptions.DryRun) {
        if (mayWait)
            run.Refused.push_back(folder);
        throw EInOutError(
            FileErrorMessage("Cannot convert", FTarget.Path, EBUSY,
                             ("Another conversion, or another program, keeps the folder \"" +
                              FFolder->Path() +
                              "\" to itself; its files are passed over this time. Convert "
                              "again when it is done")
                                 .c_str()),
            EBUSY);
    }
    // A conversion that renames never uses MID5.TMP: what lies there is only reported.
    const bool usesTemp = FNewName.empty();
    if (struct stat st{}; ourTurn && FFolder->Look(TempFileName, st)) {
        const TRunFolders::TLeftoverNote& note = LookAtLeftovers(run);
        if (note.GoRound && usesTemp)
            FTempName = NewScratchName(TempFileName);
        else if (note.Blocked && usesTemp)
            ExpectNoTempFile(*FFolder, TempFileName, note.Why.c_str());
    }
    if (!ourTurn && usesTemp)
        ExpectNoTempFile(*FFolder, TempFileName,
                         "File exists. Another conversion in this folder is still running; "
                         "convert again when it is done");
    if (!FOptions.DryRun)
        return std::nullopt;
    // What else the real run meets before it has made anything: a backup name already
    // taken.
    if (struct stat st{}; FBackupWanted && FFolder->Look(FBackupName, st) &&
                          !(TFileIdentity::Of(st) == TFileIdentity::Of(FStatus)) && !IsOwnClaim(st))
        FailRename(*FFolder, FTarget.Name, FBackupName, EEXIST);
    return Report(TConvertOutcome::HeaderFound);
}

void TConversion::Copy() {
    FResult.Stage = TConvertStage::Changing;
    FResult.Failure = TConvertFailure::Failed;
    if (FFinishOnly)
        return;
    try {
        MakeCopy();
    } catch (const EDamagedData&) {
        // Data a decoder finds damaged only as it is copied refuses the file all the same.
        FResult.Failure = TConvertFailure::Refused;
        throw;
    }
}

void TConversion::MakeCopy() {
    // A conversion that renames names its copy with the new name at once; until then the
    // copy is unnamed, or under a scratch name a later run knows as ours.
    FTemp.emplace(TFileStream::CreateTemporary(*FFolder, FTempName));
    if (!FNewName.empty())
        FTemp->Rename(FNewName);
    if (FKernelCopy)
        CopyData(*FSource, *FTemp, FData);
    else
        CopyDecoded(*FCopySource, *FTemp, FData.Length);
    FTemp->CopyAttributes(*FSource);
}

bool TConversion::LinkBackup() {
    // A conversion that renames keeps the original by renaming it once the new name
    // holds the copy: no second link is needed.
    if (!FBackupWanted || !FNewName.empty())
        return false;
    ExpectStillTheSame(*FFolder, FTarget, *FSource, FStatus);
    FBackupLink = LinkOriginalAs(*FFolder, FStatus, FTarget.Name, FBackupName);
    if (FBackupLink != TBackupLink::Made)
        return false;
    try {
        // The name was linked as it stood: it must have been our file, unchanged. The link
        // moved the file's change time, which the last look before the exchange expects.
        struct stat linked {};
        const struct stat now = FSource->Status();
        if (!FFolder->Look(FBackupName, linked) ||
            !(TFileIdentity::Of(linked) == TFileIdentity::Of(FStatus)))
            throw EInOutError(FileErrorMessage("Cannot convert", FTarget.Path, ENOENT,
                                               "The file was moved or replaced during the "
                                               "conversion"),
                              ENOENT);
        if (!Unchanged(now, FStatus, false))
            FailChanged(FTarget.Path);
        FStatus = now;
    } catch (const Exception& e) {
        DropBackupLink(*FFolder, FBackupName, e);
    }
    return true;
}

void TConversion::ExpectBackupOnDisk(std::optional<std::exception_ptr>& flush) {
    if (FBackupLink != TBackupLink::Made)
        return;
    if (!flush)
        flush = SyncFolder();
    if (!*flush)
        return;
    try {
        std::rethrow_exception(*flush);
    } catch (const Exception& e) {
        DropBackupLink(*FFolder, FBackupName, e);
    }
}

void TConversion::AvoidTempName() {
    if (FTempName != TempFileName || !FNewName.empty() || !FTemp)
        return;
    FTempName = NewScratchName(TempFileName);
    FTemp->Rename(FTempName);
}

bool TConversion::NameCopy() {
    if (FNewName.empty() || FNewGuard)
        return false;
    // The new name is removed on every way out once we made it, until the original has
    // left its own name.
    FNewGuard.emplace(*FFolder, FNewName);
    try {
        // Where a rename may set the file's times (FAT through FUSE), the content tells a
        // write apart from our own rename; taken before the looks that follow.
        if (FFolder->RenameMayMoveTimes())
            FPrint = FSource->Fingerprint();
        ExpectStillTheSame(*FFolder, FTarget, *FSource, FStatus);
        if (FFinishOnly)
            return false;
        ClearOwnClaim(*FFolder, FNewName);
        FTemp->Link();
        FNewGuard->Arm();
        FTemp->Close();
        if (TSignalDeferral::Arrived() >= 2)
            throw EAbort();
        return true;
    } catch (const EAbort&) {
        FNewGuard->Remove();
        throw;
    } catch (const Exception& e) {
        FailNaming(e);
    }
}

void TConversion::FailNaming(const Exception& e) {
    if (!FNewGuard->Remove())
        throw EInOutError(e.Message() + "; its stripped copy stays as \"" +
                              FFolder->PathOf(FNewName) + "\"",
                          e.ErrorCode());
    throw;
}

void TConversion::ExchangeRenaming() {
    // The new name is on disk, whole, before the original leaves its own: a crash leaves
    // at least one of them. A group flushes the folder once for all its new names.
    if (NameCopy())
        try {
            FFolder->Sync();
        } catch (const Exception& e) {
            FailNaming(e);
        }
    const std::string hold = FBackupWanted ? FBackupName : NewScratchName(TempFileName);
    try {
        if (!FFinishOnly)
            ExpectStillTheSame(*FFolder, FTarget, *FSource, FStatus);
        // The original leaves its name for the backup's, or without a backup for a hidden
        // name of ours, from which it goes once the rename is on disk; a write that
        // slipped in after the last look is still there to be put back.
        if (FBackupWanted)
            ClearOwnClaim(*FFolder, hold);
        RenameFile(*FFolder, FTarget.Name, hold, false);
        ExpectOriginalUnchanged(hold);
        FNewGuard->Release();
    } catch (const EAbort&) {
        FNewGuard->Remove();
        throw;
    } catch (const Exception& e) {
        FailNaming(e);
    }
    // The original goes once the folder's flush after the exchange has put the rename on
    // disk: Finish lets it go.
    if (!FBackupWanted) {
        FTempName = hold;
        FOriginalInTemp = true;
        FLetGoAtFinish = true;
    }
}

void TConversion::ExpectOriginalUnchanged(const std::string& hold) {
    // A file we cannot look at any more is taken as changed: it goes back.
    std::exception_ptr lookFailure;
    bool changed = true;
    try {
        const struct stat now = FSource->Status();
        changed = !Unchanged(now, FStatus, false);
        // Only the times moved, as the rename there sets them: the same content is the
        // same file, and the times now are the ones to hold it to.
        if (changed && FPrint && now.st_size == FStatus.st_size &&
            FSource->Fingerprint() == *FPrint) {
            changed = false;
            FStatus = now;
        }
    } catch (const Exception&) {
        lookFailure = std::current_exception();
    }
    if (!changed)
        return;
    try {
        RenameFile(*FFolder, hold, FTarget.Name, false);
    } catch (const Exception&) {
        // Both are whole: the copy keeps its new name, and the message says where the
        // original is.
        FNewGuard->Release();
        FailChanged(FFolder->PathOf(FTarget.Name), "; its data is in \"" + FFolder->PathOf(hold) +
                                                       "\", and its converted copy is \"" +
                                                       FFolder->PathOf(FNewName) + "\"");
    }
    if (lookFailure)
        std::rethrow_exception(lookFailure);
    FailChanged(FFolder->PathOf(FTarget.Name));
}

void TConversion::Exchange() {
    if (!FNewName.empty())
        return ExchangeRenaming();
    TTempFileGuard tempGuard(*FFolder, FTempName);
    try {
        try {
            ExpectStillTheSame(*FFolder, FTarget, *FSource, FStatus);
            // MID5.TMP appears only now, whole and on disk; while we hold the folder's turn
            // only a program that takes no turns can have made one.
            ExpectNoTempFile(*FFolder, FTempName,
                             "File exists. Another program made it during the conversion; the "
                             "file is left as it was");
            FTemp->Link();
            tempGuard.Arm();
            FTemp->Close();
            // The last moment a second interrupt may still give up: the user's file is as it
            // was.
            if (TSignalDeferral::Arrived() >= 2)
                throw EAbort();
            // The last look before the exchange.
            ExpectStillTheSame(*FFolder, FTarget, *FSource, FStatus);
        } catch (const Exception& e) {
            if (FBackupLink == TBackupLink::Made)
                DropBackupLink(*FFolder, FBackupName, e);
            throw;
        }
        if (FBackupWanted)
            ExchangeKeepingBackup(*FFolder, *FSource, FStatus, FTarget.Name, FBackupName, FTempName,
                                  FBackupLink);
        else
            FOriginalInTemp = ExchangeWithoutBackup(*FFolder, *FSource, FStatus, FTarget.Name,
                                                    FTempName, tempGuard);
        tempGuard.Release();
    } catch (const EAbort&) {
        throw;
    } catch (const Exception& e) {
        // A copy the folder will not let go of stays, and an original swapped into the
        // copy's name: the message says where.
        if (tempGuard.HoldsOriginal())
            throw EInOutError(e.Message() + "; the unchanged file stays as \"" +
                                  FFolder->PathOf(FTempName) + "\"",
                              e.ErrorCode());
        if (!tempGuard.Remove())
            throw EInOutError(e.Message() + "; its stripped copy stays as \"" +
                                  FFolder->PathOf(FTempName) + "\"",
                              e.ErrorCode());
        throw;
    }

    // The file is converted from here on: whatever fails now, the caller must show the
    // new state.
    if (FOriginalInTemp)
        LetOriginalGo(true);
}

void TConversion::LetOriginalGo(bool flush) noexcept {
    // Only once the exchange is on disk may the original go.
    try {
        if (flush)
            FFolder->Sync();
        // The flush takes a while: a program that wrote to the original meanwhile keeps
        // what it wrote, and the file goes back to it.
        if (!Unchanged(FSource->Status(), FStatus, false))
            return PutOriginalBack();
        DeleteFile(*FFolder, FTempName);
        FOriginalDeleted = true;
    } catch (const Exception&) {
        FLateFailure = std::current_exception();
    }
}

void TConversion::PutOriginalBack() noexcept {
    FPutBack = true;
    const std::string kept = FTempName;
    try {
        if (FNewName.empty()) {
            // The two swap back: the copy goes to MID5.TMP, and from there.
            if (!ExchangeFiles(*FFolder, FTempName, FTarget.Name))
                FailRename(*FFolder, FTempName, FTarget.Name, EINVAL);
            FOriginalInTemp = false;
            DeleteFile(*FFolder, FTempName);
        } else {
            RenameFile(*FFolder, FTempName, FTarget.Name, false);
            FOriginalInTemp = false;
            DeleteFile(*FFolder, FNewName);
        }
        FFolder->Sync();
        FailChanged(FTarget.Path);
    } catch (const Exception&) {
        FLateFailure = std::current_exception();
    }
    // An original that could not go back stays under our name, and the failure says so.
    if (FOriginalInTemp) {
        try {
            FailChanged(FTarget.Path, "; its data is in \"" + FFolder->PathOf(kept) + "\"");
        } catch (const Exception&) {
            FLateFailure = std::current_exception();
        }
    }
}

std::exception_ptr TConversion::SyncFolder() noexcept {
    try {
        FFolder->Sync();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

TConvertResult TConversion::Finish(const std::exception_ptr& folderFailure) {
    // The folder's flush put the rename of an original to our hidden name on disk.
    if (FLetGoAtFinish && !folderFailure)
        LetOriginalGo(false);
    const std::exception_ptr failure = FLateFailure ? FLateFailure : folderFailure;
    // The original went back to a program that wrote to it: not converted.
    if (FPutBack)
        std::rethrow_exception(FLateFailure);
    const TConvertOutcome outcome =
        FBackupWanted ? TConvertOutcome::ConvertedWithBackup : TConvertOutcome::ConvertedNoBackup;
    if (!failure)
        return Report(outcome);
    FResult.Outcome = outcome;
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        std::string message = e.Message();
        if (struct stat st{}; FOriginalInTemp && !FOriginalDeleted && FFolder->Look(FTempName, st))
            message += "; the unchanged file stays as \"" + FFolder->PathOf(FTempName) + "\"";
        throw EFinishError(message, e.ErrorCode());
    }
}

// The outcomes' texts: the window's status text, and the report's word.
struct TOutcomeText {
    TConvertOutcome Outcome;
    const char* Message;
    const char* Word;
};
constexpr TOutcomeText OutcomeTexts[] = {
    {TConvertOutcome::FileTooSmall, "File too small", "too-small"},
    {TConvertOutcome::NoHeader, "No header", "no-header"},
    {TConvertOutcome::MaybeBackup, "It may be a Backup file.", "maybe-backup"},
    {TConvertOutcome::HeaderFound, "Header found", "would-convert"},
    {TConvertOutcome::Cancelled, "Cancelled", "cancelled"},
    {TConvertOutcome::ConvertedWithBackup, "Convert done.Made Backup", "converted"},
    {TConvertOutcome::ConvertedNoBackup, "Convert done.No Backup", "converted"},
};

const TOutcomeText& TextsOf(TConvertOutcome outcome) noexcept {
    for (const TOutcomeText& texts : OutcomeTexts)
        if (texts.Outcome == outcome)
            return texts;
    static constexpr TOutcomeText None{TConvertOutcome::Cancelled, "", ""};
    return None;
}

// One group of a batch: consecutive files of one folder whose stripped copies are all
// made before any of them is named. Every conversion admitted lives until the group
// ends: the one that took the folder's turn holds it for the others.
class TGroup {
public:
    TGroup(std::vector<TConvertJob>& jobs, TRunFolders& run) : FJobs(jobs), FRunFolders(run) {}
    TGroup(const TGroup&) = delete;
    TGroup& operator=(const TGroup&) = delete;

    // Takes on a conversion Examine left going: takes the folder's turn and makes its
    // copy. False, with nothing done, when the file belongs to the next group: another
    // folder's, or one too many bytes.
    bool Admit(std::size_t job, std::unique_ptr<TConversion>& conversion);
    // Gives each original its backup name as a second link, before anything is flushed.
    void LinkBackups();
    // Puts every copy, and every backup name, on disk with one flush of the file system,
    // where it can be had.
    void FlushCopies();
    // Names each copy, once it is on disk (flushed on its own where the file system
    // could not be flushed whole), and puts it in its file's place.
    void Exchange();
    // Gives the copies of conversions that rename their new names, then puts them all on
    // disk with one flush of the folder.
    void NameCopies();
    // One flush of the folder after all its renames, then each file's end.
    void Finish();
    // True when a copy found the disk full while others of the group held room.
    bool OutOfRoom() const noexcept { return FOutOfRoom; }

private:
    struct TMember {
        std::size_t Job;
        std::unique_ptr<TConversion> Conversion;
        bool Copied = false;
        bool OnDisk = false;
        bool Exchanged = false;
    };

    // Records the exception in flight as the job's failure.
    void Fail(TMember& member) {
        FJobs[member.Job].Failure = std::current_exception();
        FJobs[member.Job].Result = member.Conversion->Found();
    }

    std::vector<TConvertJob>& FJobs;
    TRunFolders& FRunFolders;
    std::vector<TMember> FMembers;
    // The folders whose turn a conversion of this group holds. A group whose copies fail
    // may meet a folder again after another; taking its lock anew there would wait for
    // our own lock.
    std::vector<TFileIdentity> FTurns;
    std::optional<TFileIdentity> FCopyFolder; // where the group's copies are made
    std::uint64_t FBytes = 0;
    bool FOutOfRoom = false;
    bool FLinked = false;        // a backup link was made
    bool FBackupsOnDisk = false; // and the file system's flush put it on disk
};

bool TGroup::Admit(std::size_t job, std::unique_ptr<TConversion>& conversion) {
    const TFileIdentity folder = conversion->FolderIdentity();
    if (FCopyFolder && (!(*FCopyFolder == folder) || FBytes + conversion->Kept() > GroupBytes))
        return false;
    TMember& member = FMembers.emplace_back(TMember{job, std::move(conversion)});
    // The turn, once taken, is the group's even when this file fails.
    bool tookTurn = false;
    try {
        const bool turnHeld = std::find(FTurns.begin(), FTurns.end(), folder) != FTurns.end();
        const auto ended = member.Conversion->TakeTurn(turnHeld, FRunFolders, tookTurn);
        if (tookTurn)
            FTurns.push_back(folder);
        if (ended) {
            FJobs[job].Result = *ended;
            return true;
        }
        member.Conversion->Copy();
        member.Copied = true;
        FCopyFolder = folder;
        FBytes += member.Conversion->Kept();
    } catch (const Exception& e) {
        if (tookTurn)
            FTurns.push_back(folder);
        // The room the group's other copies hold may be all the disk had: this file
        // waits for the next group, and the run goes on one file at a time, as each
        // conversion then needs room for one copy only.
        const int error = e.ErrorCode();
        if ((error == ENOSPC || error == EDQUOT) && FCopyFolder) {
            member.Conversion->DropCopy();
            conversion = std::move(member.Conversion);
            FMembers.pop_back();
            FOutOfRoom = true;
            return false;
        }
        Fail(member);
    } catch (...) {
        if (tookTurn)
            FTurns.push_back(folder);
        Fail(member);
    }
    return true;
}

void TGroup::LinkBackups() {
    for (TMember& member : FMembers) {
        if (!member.Copied)
            continue;
        try {
            FLinked = member.Conversion->LinkBackup() || FLinked;
        } catch (...) {
            Fail(member);
            member.Copied = false;
        }
    }
}

void TGroup::FlushCopies() {
    std::vector<TMember*> copied;
    for (TMember& member : FMembers)
        if (member.Copied)
            copied.push_back(&member);
    if (copied.size() < 2)
        return;
    try {
        const bool onDisk = copied.front()->Conversion->SyncFileSystem();
        for (TMember* member : copied)
            member->OnDisk = onDisk;
        // The flush that puts the copies on disk puts the backups' names there too.
        FBackupsOnDisk = onDisk;
    } catch (const Exception& e) {
        for (TMember* member : copied) {
            try {
                member->Conversion->DropBackup(e);
            } catch (...) {
                Fail(*member);
            }
            member->Copied = false;
        }
    }
}

void TGroup::NameCopies() {
    std::vector<TMember*> named;
    for (TMember& member : FMembers) {
        if (!member.Copied || !member.Conversion->Renames())
            continue;
        try {
            try {
                if (!member.OnDisk)
                    member.Conversion->FlushCopy();
                member.OnDisk = true;
            } catch (const Exception& e) {
                member.Conversion->DropBackup(e);
            }
            if (member.Conversion->NameCopy())
                named.push_back(&member);
        } catch (...) {
            Fail(member);
            member.Copied = false;
        }
    }
    if (named.empty())
        return;
    try {
        named.front()->Conversion->Folder().Sync();
    } catch (const Exception& e) {
        for (TMember* member : named) {
            try {
                member->Conversion->FailNaming(e);
            } catch (...) {
                Fail(*member);
            }
            member->Copied = false;
        }
    }
}

void TGroup::Exchange() {
    NameCopies();
    std::optional<std::exception_ptr> flush;
    bool tempStuck = false;
    for (TMember& member : FMembers) {
        if (!member.Copied)
            continue;
        try {
            try {
                if (!member.OnDisk)
                    member.Conversion->FlushCopy();
            } catch (const Exception& e) {
                member.Conversion->DropBackup(e);
            }
            // Where the file system could not be flushed whole, one flush of the folder
            // puts every backup name of the group on disk before any name changes.
            if (FLinked && !FBackupsOnDisk)
                member.Conversion->ExpectBackupOnDisk(flush);
            // A failure of the group fails only its own file, even where it left its copy
            // under MID5.TMP in a folder that lets nothing go.
            if (tempStuck)
                member.Conversion->AvoidTempName();
            member.Conversion->Exchange();
            member.Exchanged = true;
            continue;
        } catch (...) {
            Fail(member);
        }
        try {
            struct stat st {};
            tempStuck = tempStuck || member.Conversion->Folder().Look(TempFileName, st);
        } catch (const Exception&) {
            // Not to be seen: the next file's own look refuses it if it is there.
        }
    }
}

void TGroup::Finish() {
    std::exception_ptr folderFailure;
    bool flushed = false;
    for (TMember& member : FMembers) {
        if (!member.Exchanged)
            continue;
        if (!flushed) {
            folderFailure = member.Conversion->SyncFolder();
            flushed = true;
        }
        try {
            FJobs[member.Job].Result = member.Conversion->Finish(folderFailure);
        } catch (...) {
            Fail(member);
        }
    }
}

// A ConvertFiles run: groups of files, each examined, admitted, copied, flushed,
// exchanged and finished together.
class TBatch {
public:
    TBatch(std::vector<TConvertJob>& jobs, const std::function<bool(std::size_t)>& done)
        : FJobs(jobs), FDone(done) {}

    // Runs the groups until the jobs are done or the caller stops; how many ended.
    std::size_t Run();

private:
    // Examines jobs into group until it is full or the next file starts another group.
    void Fill(TGroup& group, std::size_t first);
    // The first job not yet ended, which starts the next group.
    std::size_t NextFirst() const noexcept { return FCarried ? FCarriedJob : FNext; }

    std::vector<TConvertJob>& FJobs;
    const std::function<bool(std::size_t)>& FDone;
    std::size_t FNext = 0;       // the first job not yet examined
    std::size_t FGroupLimit = 1; // the first result comes at once; groups then grow
    bool FOneByOne = false;      // once a group ran out of room, never to grow again
    // Examined, but it starts the next group.
    std::unique_ptr<TConversion> FCarried;
    std::size_t FCarriedJob = 0;
    TRunFolders FRunFolders;
};

void TBatch::Fill(TGroup& group, std::size_t first) {
    // The disk reads the group's files at once, in the order it finds best, while the
    // first of them is worked on; one by one, each read would wait.
    for (std::size_t i = FNext; i < std::min(FJobs.size(), first + FGroupLimit); ++i)
        ReadAhead(FJobs[i].Path, FJobs[i].Options.DryRun ? HeaderTestLength : ReadAheadBytes);
    if (FCarried)
        group.Admit(FCarriedJob, FCarried);
    FCarried.reset();
    while (FNext < FJobs.size() && FNext - first < FGroupLimit && TSignalDeferral::Arrived() == 0) {
        const std::size_t job = FNext++;
        TConvertJob& item = FJobs[job];
        auto conversion = std::make_unique<TConversion>(item.Path, *item.Host, item.Options);
        try {
            // Judging changes nothing: a signal stops it within a block of reading.
            const TInterruptibleReading interruptible;
            if (const auto ended = conversion->Examine()) {
                item.Result = *ended;
                continue;
            }
        } catch (const EInterrupted&) {
            // The file is left as it was, and the run ends before it as before any other.
            --FNext;
            break;
        } catch (...) {
            // What the file was found to be before it was refused goes in its report.
            item.Result = conversion->Found();
            item.Failure = std::current_exception();
            continue;
        }
        if (!group.Admit(job, conversion)) {
            FCarried = std::move(conversion);
            FCarriedJob = job;
            return;
        }
    }
}

std::size_t TBatch::Run() {
    while (FNext < FJobs.size() || FCarried) {
        const std::size_t first = NextFirst();
        {
            // A first interrupt lets the group in hand finish and starts no other file.
            const TSignalDeferral deferral;
            TGroup group(FJobs, FRunFolders);
            Fill(group, first);
            group.LinkBackups();
            group.FlushCopies();
            group.Exchange();
            group.Finish();
            FOneByOne = FOneByOne || group.OutOfRoom();
        }
        FGroupLimit = FOneByOne ? 1 : std::min(FGroupLimit * 2, GroupFiles);
        // The deferral is gone: an interrupt it held back has reached the caller by now.
        const std::size_t ended = NextFirst();
        bool goOn = true;
        for (std::size_t i = first; i < ended; ++i)
            goOn = FDone(i) && goOn;
        if (!goOn)
            return ended;
    }
    return FNext;
}

} // namespace

const char* ConvertMessage(TConvertOutcome outcome) noexcept {
    return TextsOf(outcome).Message;
}

const char* OutcomeWord(TConvertOutcome outcome) noexcept {
    return TextsOf(outcome).Word;
}

TConvertResult ConvertFile(const std::string& sourcePath, TConvertHost& host,
                           const TConvertOptions& options) {
    TConversion conversion(sourcePath, host, options);
    conversion.LookBeforeAsking();
    if (auto ended = conversion.Examine())
        return *ended;
    // From here on the files change: an interrupt waits until the work is done.
    const TSignalDeferral deferral;
    bool tookTurn = false;
    TRunFolders run;
    if (auto ended = conversion.TakeTurn(false, run, tookTurn))
        return *ended;
    conversion.Copy();
    conversion.FlushCopy();
    if (conversion.LinkBackup()) {
        std::optional<std::exception_ptr> flush;
        conversion.ExpectBackupOnDisk(flush);
    }
    conversion.Exchange();
    return conversion.Finish(conversion.SyncFolder());
}

std::size_t ConvertFiles(std::vector<TConvertJob>& jobs,
                         const std::function<bool(std::size_t)>& done) {
    return TBatch(jobs, done).Run();
}

} // namespace sveltor

// One file's conversion, in steps that ConvertFile runs in a row and a batch interleaves.
#pragma once

#include "convert/Convert.h"
#include "convert/Exchanges.h"
#include "convert/Guards.h"
#include "convert/Plan.h"
#include "convert/Recovery.h"
#include "files/Exception.h"
#include "files/FileSystem.h"
#include "formats/Wrappers.h"
#include "text/CodePage.h"
#include "text/SplitPath.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace sveltor::conversion {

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
    // MID5.TMP that recovery would leave where it is, and the backup name the question
    // proposes when another file has it; and, once answered, a backup name another file
    // has. For a user who is asked; a batch learns these once a folder.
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
    // True when another file than this one has name in the folder, and not as the empty
    // claim a crash left.
    bool BackupNameTaken(const std::string& name) const;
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

} // namespace sveltor::conversion

// One file's conversion, in steps that ConvertFile runs in a row and a batch interleaves.
#include "convert/Conversion.h"

#include "convert/BackupNames.h"

#include "convert/Copying.h"
#include "files/Ownership.h"
#include "files/Signals.h"
#include "files/SysCalls.h"
#include "formats/MacBinary.h"
#include "midi/Smf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace sveltor::conversion {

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
    // file was mended as it was judged. A MacBinary file's padding is no damage.
    if (plan.From != TCopyFrom::Mended)
        DiagnoseData(*FCopySource, {FData.Offset, FData.Length - plan.Padding});
    FResult.Padding = plan.Padding;
    if (FMended) {
        FKernelCopy = false;
        FCopySource = &*FMended;
        FData = {0, FMended->Size()};
        FResult.Padding = 0;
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

bool TConversion::BackupNameTaken(const std::string& name) const {
    struct stat st {};
    return FFolder->Look(name, st) && !(TFileIdentity::Of(st) == TFileIdentity::Of(FStatus)) &&
           !IsOwnClaim(st);
}

std::optional<TConvertResult> TConversion::Ask(TSplitPath& parts) {
    // The name the question proposes, when another file has it: OK would only fail.
    if (FLookBeforeAsking) {
        TSplitPath proposed = parts;
        TBackupNames names;
        names.SetupBackupNames(proposed);
        const std::string path = proposed.Merge();
        const std::string name = path.substr(path.find_last_of('/') + 1);
        if (!proposed.Truncated() && BackupNameTaken(name))
            FailRename(*FFolder, FTarget.Name, name, EEXIST);
    }
    if (!AskBackup(parts))
        return Report(TConvertOutcome::Cancelled);
    if (FLookBeforeAsking && FBackupWanted && BackupNameTaken(FBackupName))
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

} // namespace sveltor::conversion

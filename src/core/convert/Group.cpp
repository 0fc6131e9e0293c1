// ConvertFiles: groups of files in one folder, whose copies share their flushes.
#include "convert/Convert.h"

#include "convert/Conversion.h"
#include "files/FileSystem.h"
#include "files/Signals.h"
#include "formats/MacBinary.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sveltor {
namespace {

using conversion::TConversion;
using conversion::TRunFolders;

// The header test needs the MacBinary header and the MIDI tag after it, nothing more.
constexpr std::size_t HeaderTestLength = MacBinHeaderLength + 4;
// How much of each file of a group is asked for ahead: all of a typical song; a longer
// file is read ahead by the kernel on its own as the copy goes.
constexpr std::uint64_t ReadAheadBytes = std::uint64_t{1} << 20;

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
    // After a flush of the group failed, while it is handled: fails each member's
    // conversion through fail, which raises, and takes its copy out of the group.
    template <class TFail> void FailEach(const std::vector<TMember*>& members, TFail fail) {
        for (TMember* member : members) {
            try {
                fail(*member->Conversion);
            } catch (...) {
                Fail(*member);
            }
            member->Copied = false;
        }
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
        FailEach(copied, [&e](TConversion& conversion) { conversion.DropBackup(e); });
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
        FailEach(named, [&e](TConversion& conversion) { conversion.FailNaming(e); });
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

std::size_t ConvertFiles(std::vector<TConvertJob>& jobs,
                         const std::function<bool(std::size_t)>& done) {
    return TBatch(jobs, done).Run();
}

} // namespace sveltor

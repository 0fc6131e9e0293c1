// The exchanges that put a stripped copy in its file's place, with a backup or without.
#include "convert/Exchanges.h"

#include "files/SysCalls.h"

#include <cerrno>

namespace sveltor::conversion {
namespace {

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

// True for the errors of a file system that has no hard links.
bool NoHardLinks(int error) noexcept {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

} // namespace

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

} // namespace sveltor::conversion

// What a conversion holds on to: the file it works on, and the names it may remove.
#pragma once

#include "files/Exception.h"
#include "files/FileSystem.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace sveltor::conversion {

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

// The file sourcePath names, as a target.
TTarget Resolve(const std::string& sourcePath, bool followLink);

// True when the file's size and modification time, and with withChangeTime its change
// time, are as recorded: any write by another program moves them. Making a hard link
// also moves the change time, so it is left out once the backup link exists.
bool Unchanged(const struct stat& now, const struct stat& before, bool withChangeTime) noexcept;

// A write by another program during the conversion: raises the failure that says so.
[[noreturn]] void FailChanged(const std::string& path, const std::string& more = {});

// The file's name must still be the file we hold, and that file as it was when we
// opened it.
void ExpectStillTheSame(const TDirectory& folder, const TTarget& target, TFileStream& source,
                        const struct stat& status);

// Refuses the conversion when the copy's name (MID5.TMP) is in the way, saying why.
void ExpectNoTempFile(const TDirectory& folder, const std::string& temp, const char* why);

} // namespace sveltor::conversion

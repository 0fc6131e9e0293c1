// The exchanges that put a stripped copy in its file's place, with a backup or without.
#pragma once

#include "convert/Guards.h"
#include "files/Exception.h"
#include "files/FileSystem.h"

#include <sys/stat.h>

#include <string>

namespace sveltor::conversion {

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
                                 const Exception& failure);

// Links the backup name to the original, which keeps its own name: the first step of an
// exchange that keeps a backup, flushed with the folder before the name changes, so a
// crash can never keep the rename and lose the backup.
TBackupLink LinkOriginalAs(const TDirectory& folder, const struct stat& status,
                           const std::string& name, const std::string& backup);

// Puts the stripped copy in the source's place once the original has its backup name
// (LinkBackup): the copy is renamed over the source in one step, so the source's name
// never goes missing. Where the file system has no hard links, the source is renamed to
// the backup name, the folder flushed, and the copy renamed to the source's name; a
// failure of the second rename moves the source back.
void ExchangeKeepingBackup(const TDirectory& folder, TFileStream& source, const struct stat& status,
                           const std::string& name, const std::string& backup,
                           const std::string& temp, TBackupLink link);

// Puts the stripped copy in the source's place when no backup is wanted: the two are
// swapped in one step, so MID5.TMP holds the original until it is deleted; a write that
// slipped in after the last look is then still there to be put back. True when MID5.TMP
// now holds the original; false where the file system cannot swap, and the copy was
// renamed over the source instead.
bool ExchangeWithoutBackup(const TDirectory& folder, TFileStream& source, const struct stat& status,
                           const std::string& name, const std::string& temp,
                           TTempFileGuard& tempGuard);

} // namespace sveltor::conversion

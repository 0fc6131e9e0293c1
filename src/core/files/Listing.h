// The listing of a folder: its entries, their kinds, and where a read failed.
#pragma once

#include "files/FileSystem.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace sveltor {

// One entry of a folder.
struct TFolderEntry {
    std::string Name;
    mode_t Type = 0;       // S_IFREG, S_IFDIR, S_IFLNK...: the entry itself, links not followed
    mode_t TargetType = 0; // the same with a link followed; 0 for a link to nothing
};

// What reading a folder found: its entries, hidden ones (names starting with ".") left
// out, in the order the file system gives them, and the folder's identity.
struct TFolderContents {
    enum class TStep { None, Open, Status, Read };
    std::vector<TFolderEntry> Entries;
    TFileIdentity Folder;
    // Where reading failed, with its errno. After a failed Read the entries read before
    // it are kept, for callers that report the failure and go on.
    TStep FailedAt = TStep::None;
    int Error = 0;
};

// Reads a folder's entries: the one directory walker the file lists, the SoundFont
// search and the command line's walks share. Never raises; see FailedAt.
TFolderContents ReadFolder(const std::string& directory);
// The same through a folder already opened, hidden entries included when hidden.
TFolderContents ReadFolder(const TDirectory& folder, bool hidden);

// True when a file name matches a mask, case ignored as the platform's matching does.
// "*.*" matches every name, with a dot or without, as it always has.
bool MatchesMask(const std::string& name, const std::string& mask) noexcept;

// The regular files of a folder whose names match mask, sorted by name. Hidden files
// (names starting with ".") are left out; a symlink counts as what it points to. Raises
// EInOutError when the folder cannot be read.
std::vector<std::string> ListFiles(const std::string& directory, const std::string& mask);

// The subfolders of a folder, hidden ones left out, sorted by name. Raises EInOutError
// when the folder cannot be read.
std::vector<std::string> ListSubdirectories(const std::string& directory);

// The order of names in the lists: case ignored, then byte order.
bool NameLess(const std::string& a, const std::string& b) noexcept;

// An absolute, normalised form of a directory path: relative to the process's current
// directory, with "." and ".." and repeated separators taken out, and no separator at
// the end except for the root. The folder need not exist.
std::string AbsoluteDirectory(const std::string& path);

} // namespace sveltor

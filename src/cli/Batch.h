#pragma once

#include "FileSystem.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sveltor::cli {

enum class TBackupKind { Bak, Dollar, None };

struct TBatchOptions {
    TBackupKind Backup = TBackupKind::Bak;
    bool Recursive = false;
    bool Check = false;    // report only, change nothing
    bool AllFiles = false; // walks take every file, not only *.mid
    bool Quiet = false;
};

// One file's or folder's line of the report.
struct TItemResult {
    std::string Path;
    std::string Text; // the window's status text, or the error's message
    bool Failed = false;
    bool Converted = false; // or, with --check, would be
};

// One file of a batch. A file met on a walk carries the folder it was listed in, so
// that a folder replaced by a link before its turn comes is not followed.
struct TFileItem {
    std::string Path;
    bool Walked = false;
    TFileIdentity Folder;
};

// The files a batch works on, in order: files named by the user are always taken;
// folders are walked (with Recursive) in name order, taking regular files that match
// *.mid, case ignored, unless AllFiles. Hidden entries, symlinks and the program's own
// backups (names ending in ".BAK", case ignored) met on a walk are passed over, as the
// window does not show the first two and converting a backup would lose the only copy
// of its header. Folders that cannot be walked, and folders named without Recursive,
// come back as failed results.
struct TWork {
    std::vector<TFileItem> Files;
    std::vector<TItemResult> Problems;
};
TWork CollectFiles(const std::vector<std::string>& paths, const TBatchOptions& options);

// True when a name matches "*.mid" with case ignored.
bool IsMidiName(const std::string& name) noexcept;
// True when a name matches "*.bak" with case ignored: a backup made with option 1.
bool IsBackupName(const std::string& name) noexcept;

// Converts one file as the window would, with the backup choice made by the options.
// Never throws: a failure comes back as a failed result.
TItemResult ConvertOne(const TFileItem& item, const TBatchOptions& options);

} // namespace sveltor::cli

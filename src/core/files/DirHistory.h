// The "dir.hst" file, which remembers the last folder the window showed.
#pragma once

#include <string>

namespace sveltor {

// The name of the directory history file: the last directory, as the bytes of its path,
// with no terminator.
inline constexpr const char* DirHistoryName = "dir.hst";

// What the history needs of the directory list: its directory, read and set. Setting
// an empty text or the directory it shows changes nothing; a directory that cannot be
// entered raises EInOutError and changes nothing.
class TDirectoryList {
public:
    virtual ~TDirectoryList() = default;
    virtual std::string GetDirectory() const = 0;
    virtual void SetDirectory(const std::string& directory) = 0;
};

// The folder the history is kept in for a start folder that has none of its own:
// $XDG_STATE_HOME/sveltor, or ~/.local/state/sveltor, XDG's default, where that variable
// is unset or not an absolute path. Empty without an absolute HOME either.
std::string StateHistoryFolder();

// True when the process's current directory holds a "dir.hst" a reader can open: the
// start folder's own history, as the program kept it before it kept one in
// StateHistoryFolder. Such a file is read and written where it is; none is made.
bool StartFolderHasHistory();

// Moves list to the directory stored in "dir.hst" of the process's current directory,
// or of folder when one is given.
// A missing file, one that is not a regular file (a folder, a FIFO, a symbolic link,
// which is never followed) and one another program holds exclusively are passed over
// in silence. The exclusive open raises
// EFOpenError, a short read EReadError, and a directory that cannot be entered
// EInOutError. At most a path's length is read, however large the file.
void ReadDirHistory(TDirectoryList& list, const std::string& folder = {});

// The history file's name in startDir: startDir, the separator, "dir.hst".
std::string DirHistoryPath(const std::string& startDir);

// Writes list's directory into "dir.hst" in startDir, replacing what was there in one
// step: a new file, whole and flushed, takes the name, so a failure keeps the old
// content, and a symbolic link of that name is replaced, not followed. Does nothing when
// startDir is empty (no activation ever took it). With makeFolder, startDir and any
// folder missing on its way are made first, for the owner alone. Raises EFCreateError
// when the file cannot be created, EWriteError when not all of it is written.
void WriteDirHistory(const std::string& startDir, const TDirectoryList& list,
                     bool makeFolder = false);

} // namespace sveltor

// What an interrupted conversion left in a folder, found and finished or reported.
#pragma once

#include "files/FileSystem.h"

#include <string>
#include <vector>

namespace sveltor {

// A file an interrupted conversion left in a folder, and what a later run made of it.
struct TLeftover {
    std::string Name; // in the folder: MID5.TMP, or a copy's hidden scratch name
    std::string Path; // the same with the folder's path, for messages
    // True when it is dealt with (in a dry run: would be): removed, being a copy of data
    // another file holds whole, or given the name of the file it is the converted copy
    // of. False when it stays, with the message saying what it holds and what to do.
    bool Resolved = false;
    // True when it is known for what it is and could be dealt with, but the folder
    // refused the change (a sticky or append-only folder).
    bool Stuck = false;
    std::string Message;
    // True when it is told only for information and fails nothing: another user's file,
    // or one we did not make, left as it is.
    bool Note = false;
};

// True for the names only a conversion makes: MID5.TMP, and ".MID5.TMP." followed by
// eight hexadecimal digits, the name of a copy before it is whole on file systems without
// unnamed files, or of a copy made beside another user's MID5.TMP.
bool IsLeftoverName(const std::string& name) noexcept;

// Looks at every leftover in folder, whose turn the caller holds, and compares it with
// the files there. Then it finishes what an interrupted run left:
// - the stripped copy of a file that still has its name, unchanged: removed, the file
//   converts again;
// - the stripped copy of a file whose name was lost between the two renames a file
//   system without hard links needs, the original now only under its backup name: the
//   copy takes the file's name. Beside a "$" backup only a claim of the name tells it;
//   without one the message says which file holds what;
// - the original of a file converted without a backup, swapped into MID5.TMP: removed
//   once the folder is flushed, as the conversion meant to;
// - part of a copy under a scratch name: removed;
// - anything else: left, and named.
// With dryRun nothing changes and the messages say what a run would do. Failures to
// remove or rename are told in the message, never raised.
std::vector<TLeftover> RecoverFolder(const TDirectory& folder, bool dryRun);

} // namespace sveltor

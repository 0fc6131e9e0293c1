// The command-line tool's batch: the files a run takes, their conversion and each one's line.
#pragma once

#include "convert/Preset.h"
#include "files/FileSystem.h"
#include "midi/Smf.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sveltor::cli {

struct TBatchOptions {
    TBackupKind Backup = TBackupKind::Bak;
    bool Recursive = false;
    bool DryRun = false; // report what would happen, change nothing
    // Walks hand every file to the conversion, which reports each, not only *.mid files
    // and files whose content is wrapped MIDI data.
    bool AllFiles = false;
    bool Exact = false;  // keep only the data fork the header announces
    bool Repair = false; // mend the MIDI data's damage where it can be mended
    bool Quiet = false;
    bool Verbose = false; // also report what walks pass over
    // Names what a file that is no MIDI file holds, with the file-type database, as the
    // dry run and -v do: for the report for programs.
    bool NameContent = false;
};

// One file's or folder's line of the report.
struct TItemResult {
    std::string Path;
    std::string Text; // the window's status text, or the error's message
    bool Failed = false;
    bool Converted = false; // or, in a dry run, would be
    // For the machine-readable report: what happened, in a word. For a file:
    // "converted", "would-convert", "no-header", "too-small", "maybe-backup",
    // "passed-over", "refused", "error" or "interrupted". For what an interrupted
    // conversion left: "recovered" or "leftover", or "note" for another user's file under
    // such a name, which counts for nothing.
    std::string Code = {};
    // The file's size before and after; -1 where unknown or none.
    long long Size = -1;
    long long SizeAfter = -1;
    // The backup's path when one was made, or in a dry run would be.
    std::string Backup = {};
    // False when the file could not even be opened and read, so nothing is known of it.
    bool Examined = true;
    // What an interrupted conversion had left beside the file, met on its way: reported
    // before it.
    std::vector<TItemResult> Leftovers = {};
    // What the file is, once looked at: its wrappers outermost first, what lies inside,
    // both in words for a line of the report, and where its MIDI data is once converted,
    // or in a dry run would be (empty: nowhere).
    std::vector<std::string> Wrappers = {};
    std::string Content = {};
    std::string Description = {};
    std::string PathAfter = {};
    // What is wrong with the MIDI data, and whether the conversion mended it (or in a
    // dry run would).
    std::vector<TMidiDamage> Damage = {};
    bool Mended = false;
    // For a file taken out of a disk image or an archive (Path): its path inside, folders
    // by '/'. Empty for any other line.
    std::string Entry = {};
    // For a disk image or an archive: a line for each MIDI file taken out (or in a dry run
    // to be), and the entries left inside with what they are.
    std::vector<TItemResult> Extracted = {};
    std::vector<TItemResult> LeftInside = {};
};

// One file of a batch. A file met on a walk carries the folder it was listed in, so
// that a folder replaced by a link before its turn comes is not followed.
struct TFileItem {
    std::string Path;
    bool Walked = false;
    TFileIdentity Folder;
    long long Size = -1; // as listed, for the report and the progress bar; -1 unknown
    // A disk image or an archive, by its content: its MIDI files are taken out into a new
    // folder beside it (TakeOut) rather than the file converted.
    bool Container = false;
};

// The files a batch works on, in order. Files named by the user are always taken.
// Folders are walked (with Recursive) in name order. A walk takes regular files that
// match *.mid, case ignored, and files of any other name whose content is MIDI data in a
// Mac wrapper or a disk image or archive whose files can be taken out (Judge, reading the
// first few KiB); with AllFiles every file. It passes
// over hidden entries and symlinks, which the window does not show, and the program's
// own backups (names ending in ".BAK", case ignored): converting a backup would lose the
// only copy of its header. It passes over "._" files too, the Mac metadata macOS and
// file servers leave beside each file, and files of other kinds, each with what it is. A file named
// or met a second time, by any path, is passed over: it is converted once. Folders that cannot be
// walked, entries that cannot be looked at (a path longer than the system takes), and folders named
// without Recursive come back as failed results.
struct TWork {
    std::vector<TFileItem> Files;
    std::vector<TItemResult> Problems;
    std::vector<TItemResult> PassedOver; // entries a walk left out, and why
    std::vector<std::string> Folders;    // each folder a file was named in or walked, once
};
TWork CollectFiles(const std::vector<std::string>& paths, const TBatchOptions& options);

// Finishes, in each folder, what an interrupted conversion left there, before any file
// there is converted, and says what it found, even when no file of the folder is to be
// converted: "recovered" where it was dealt with (in a dry run: would be), "leftover", a
// failure, where the user must act. A folder another process is converting in is left to
// that process.
std::vector<TItemResult> RecoverLeftovers(const std::vector<std::string>& folders,
                                          const TBatchOptions& options);

// The failed line of something that could not even be opened or read.
TItemResult NotExamined(const std::string& path, const std::string& text);

// True when a name matches the file list's mask "*.mid", case ignored: the files a walk
// takes without AllFiles. Not the same as HasMidiExtension, the names a conversion keeps.
bool MatchesMidiMask(const std::string& name) noexcept;
// True when a name matches "*.bak" with case ignored: a backup made with option 1.
bool MatchesBackupMask(const std::string& name) noexcept;

// Converts the files in order as the window would, and takes the MIDI files out of each
// container (TakeOut), with the backup choice made by the
// options; in a dry run, makes every check the real run makes and changes nothing. Files
// in one folder go in groups that share their flushes (ConvertFiles). report is given
// each file's result, with its index, as soon as its group has ended, and returns false
// to stop before the next group. Never throws for a file: a failure comes back as a
// failed result. Returns how many files were done.
std::size_t ConvertAll(const std::vector<TFileItem>& files, const TBatchOptions& options,
                       const std::function<bool(const TItemResult&, std::size_t)>& report);

} // namespace sveltor::cli

// The Convert operation: one file, or groups of files in one folder, made safe to interrupt.
#pragma once

#include "convert/Recovery.h"
#include "files/Exception.h"
#include "files/FileSystem.h"
#include "midi/Smf.h"
#include "text/CodePage.h"
#include "text/SplitPath.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sveltor {

// What one Convert operation ended with; each has its status text.
enum class TConvertOutcome {
    FileTooSmall,
    NoHeader,
    MaybeBackup,
    HeaderFound, // only ever shown while the backup choice is open, or ending a dry run
    Cancelled,
    ConvertedWithBackup,
    ConvertedNoBackup,
};

// The status text of an outcome, byte for byte as the window shows it.
const char* ConvertMessage(TConvertOutcome outcome) noexcept;
// The outcome in one word for programs that read a report: "too-small", "no-header",
// "maybe-backup", "would-convert", "cancelled" or "converted".
const char* OutcomeWord(TConvertOutcome outcome) noexcept;
// True for the two outcomes that changed the file.
constexpr bool Converted(TConvertOutcome outcome) noexcept {
    return outcome == TConvertOutcome::ConvertedWithBackup ||
           outcome == TConvertOutcome::ConvertedNoBackup;
}

// The backup choice of one conversion: made once, asked once, read once after the
// renames, and destroyed when the operation ends, whichever way it ends.
class TBackupPrompt {
public:
    virtual ~TBackupPrompt() = default;
    // Sets up the backup names in parts and asks the user. True when confirmed.
    virtual bool Confirm(TSplitPath& parts) = 0;
    // Whether the user wants the backup kept.
    virtual bool BackupWanted() const = 0;
};

// Whoever runs a conversion: it shows the operation's status texts and answers the
// backup question.
class TConvertHost {
public:
    virtual ~TConvertHost() = default;
    virtual void ShowStatus(const std::string& text) = 0;
    virtual std::unique_ptr<TBackupPrompt> CreateBackupPrompt() = 0;
};

// How long a conversion waits by default for another one working in the same folder to
// finish (TConvertOptions::FolderWaitMs); a run waits so for each folder once at most.
inline constexpr int DefaultFolderWaitMs = 10000;

// How a conversion is to be made.
struct TConvertOptions {
    // Makes every check the real run makes before it changes anything, and fails where
    // the real run would, with the same words; where the real run would convert, ends
    // with HeaderFound and changes nothing.
    bool DryRun = false;
    // Keeps only the MIDI data: for a MacBinary file the data fork its header announces,
    // dropping the padding and resource fork behind it; a MacBinary header that does not
    // validate refuses the file. Every other wrapper gives its data exactly anyway.
    bool Exact = false;
    // The code page of the path; null: the program's (ProgramCodePage).
    const TCodePage* CodePage = nullptr;
    // The folder the file must still be in (a walk that listed it); when it was moved or
    // replaced since, nothing is done.
    std::optional<TFileIdentity> ExpectedFolder = std::nullopt;
    // Whether a symbolic link named as the file is followed to the file it names. A walk
    // that listed a regular file turns this off: a name that has become a link since is
    // refused, whatever it points to.
    bool FollowLink = true;
    // Names what a file that holds no MIDI data is, for a report (NameOther); the file
    // database this loads costs a few milliseconds once.
    bool NameContent = false;
    // Mends the MIDI data's damage where it can be mended (MendMidi), in the same
    // conversion that takes off any wrapper; a MIDI file with no wrapper then converts
    // too. Without it, damage is only reported (Damage).
    bool Repair = false;
    // With Repair, whether damage players take the file with anyway (bytes after the
    // last chunk, a second song behind the first) is reason enough to mend: the window
    // leaves it, as its preview plays such files and the header's conversion has always
    // kept what follows the header.
    bool RepairTrailingBytes = true;
    // How long to wait for a folder another conversion or program keeps locked.
    int FolderWaitMs = DefaultFolderWaitMs;
};

// How far a conversion got: a failure before files changed leaves everything as it was.
enum class TConvertStage {
    Examining, // opening and looking at the file, asking the user
    Changing,  // making the copy and exchanging the files
};

// How a conversion that raised failed, for a report; set where the failure is known.
enum class TConvertFailure {
    None,        // it has not failed
    NotExamined, // the file, or a file it needs to look at, could not be opened or read
    Refused,     // the file, its data or its folder is not one it takes; nothing changed
    Failed,      // it failed once it had begun to change files
};

// What a conversion ended with.
struct TConvertResult {
    TConvertOutcome Outcome = TConvertOutcome::Cancelled;
    // What the stripped copy holds, in bytes, once the header has been found.
    std::uint64_t BytesKept = 0;
    // The file converted, once it has been opened: the path named, or the file a
    // symbolic link named there leads to.
    std::string Path;
    // Where the original is kept, or in a dry run would be; empty without a backup.
    std::string BackupPath;
    // What an interrupted conversion had left in the folder, met on the way, and what
    // became of it.
    std::vector<TLeftover> Leftovers;
    // What the file is, once it has been looked at: its wrappers' names, outermost first
    // ("BinHex 4.0", "MacBinary II"), what lies inside ("MIDI format 1, 9 tracks"), and
    // the whole in words (Describe), with why a file is left alone.
    std::vector<std::string> Wrappers;
    std::string Content;
    std::string Description;
    // The name the innermost wrapper keeps for the file, for the report; empty without.
    std::string StoredName;
    // Where the MIDI data is once converted, or in a dry run would be: Path, or a new
    // name beside it when the file's name does not end in a MIDI extension.
    std::string PathAfter;
    // What is wrong with the MIDI data, found as it was examined: the file's own, or
    // what its wrappers hold; and whether the conversion mended it (Repair).
    std::vector<TMidiDamage> Damage;
    bool Mended = false;
    // How many of the bytes kept follow the MIDI data: a MacBinary file's padding and any
    // resource fork, which a conversion in place keeps.
    std::uint64_t Padding = 0;
    // How far it got, also where it failed.
    TConvertStage Stage = TConvertStage::Examining;
    // What a failure it raised counts as.
    TConvertFailure Failure = TConvertFailure::None;
};

// The file was converted, but a step after its name took the stripped copy failed (the
// folder's flush, or the delete of the original): the caller shows the failure and
// treats the file as converted.
class EFinishError : public EInOutError {
public:
    using EInOutError::EInOutError;
};

// Rewrites the file at sourcePath without its 128-byte MacBinary header, or any other
// Mac wrapper Judge takes off. The unchanged file is kept under the backup name the user
// chooses, or not at all. A file whose name ends in a MIDI extension keeps it. Any other
// gets the name ConvertedName gives it, beside it, and loses its own: a conversion that
// renames. That name never replaces a file. Status texts and the backup question go to
// host. Platform failures raise the Exception family; EFinishError once the file has
// changed.
//
// The file is worked on relative to its folder, opened once: the stripped copy is made
// there as MID5.TMP, and a folder renamed or replaced by a link meanwhile changes
// nothing. A symbolic link named as the source is followed by opening through it: the
// file it led to is converted beside itself and the link stays a link.
//
// Conversions in a folder take turns with its lock. A lock another process keeps is
// waited for up to the options' FolderWaitMs, then the file is refused. What an
// interrupted conversion left there is dealt with first (RecoverFolder) and listed in
// the result's Leftovers. A MID5.TMP we may not remove is gone round through a hidden
// name of our own.
//
// Whatever fails and whenever the process dies:
// - the file's own name holds a whole file, the original or the stripped copy;
// - for a conversion that renames, the own name holds the original until the new name
//   holds the whole stripped copy;
// - a kept backup holds the original, and its name is on disk before the file's name
//   changes;
// - a MID5.TMP left behind is a whole copy, or after a swap without a backup the
//   original;
// - a file another program changed meanwhile is left as it is.
TConvertResult ConvertFile(const std::string& sourcePath, TConvertHost& host,
                           const TConvertOptions& options = {});

// One file of a ConvertFiles run and, once it has ended, how.
struct TConvertJob {
    std::string Path;
    TConvertHost* Host = nullptr;
    TConvertOptions Options = {};
    TConvertResult Result = {};
    std::exception_ptr Failure = nullptr; // what it raised, where ConvertFile would have
};

// Converts the files one after another, each exactly as ConvertFile would, with the same
// outcomes, texts and guarantees for every file. But in a group of files in one folder
// the stripped copies are all made before any of them is named. One flush of the file
// system then puts them on disk, and one flush of the folder follows their renames. The
// first group is one file, so the first result comes at once. Groups then grow to
// GroupFiles files or GroupBytes of copies. Signals are held back for a group as for one
// file: a first interrupt lets the group in hand finish and starts no other file.
// done(i) is called, in order, when job i has ended; when it returns false the run stops
// before the next group. Returns how many jobs ended.
std::size_t ConvertFiles(std::vector<TConvertJob>& jobs,
                         const std::function<bool(std::size_t)>& done);

// The most files, and the most bytes of stripped copies, one group holds open at once:
// few enough descriptors and dirty pages for any machine, and enough that the flushes
// cost little per file.
inline constexpr std::size_t GroupFiles = 64;
inline constexpr std::uint64_t GroupBytes = std::uint64_t{64} << 20;

// The name of the temporary file, formed from the prefix "MID" and the number 5.
inline constexpr const char* TempFileName = "MID5.TMP";

} // namespace sveltor

// Taking the MIDI files out of a disk image or an archive, into a new folder beside it.
#pragma once

#include "midi/Smf.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sveltor {

struct TTakeOutOptions {
    bool DryRun = false; // say what would be made, make nothing
    bool Repair = false; // mend the MIDI data's damage where it can be mended
    // Called before each entry is looked at, with its path inside; returning false stops
    // the take-out, which raises EAbort and leaves nothing made. For a progress bar.
    std::function<bool(const std::string& entry)> OnEntry = {};
};

// A MIDI file made, or in a dry run to be made.
struct TTakenFile {
    std::string Entry;     // its path inside the container, folders by '/', UTF-8
    std::string PathAfter; // the file made
    std::uint64_t Size = 0;
    std::vector<std::string> Wrappers; // taken off it, outermost first
    std::vector<TMidiDamage> Damage;
    bool Mended = false;
};

// An entry left inside, and what it is.
struct TLeftEntry {
    std::string Entry;
    std::string What;
};

enum class TTakeOutOutcome {
    TakenOut,     // a new folder holds the MIDI files
    WouldTakeOut, // a dry run
    AlreadyOut,   // a folder beside the container holds them all already
    NoMidi,       // the container holds no MIDI file
};

struct TTakeOutResult {
    TTakeOutOutcome Outcome = TTakeOutOutcome::NoMidi;
    std::string Container; // what it is: "a StuffIt archive"
    std::string Folder;    // the folder made, to be made or holding them already
    std::vector<TTakenFile> Taken;
    std::vector<TLeftEntry> Left;
    std::string Status; // the outcome in one sentence
};

class TDirectory;

// What the file name in folder is when it is a disk image or an archive whose MIDI files
// can be taken out: "a StuffIt archive". Empty for any other file, and one that cannot be
// read, whose conversion then says why. Reads its first few KiB.
std::string ContainerAt(const TDirectory& folder, const std::string& name);
// The same for a path.
std::string ContainerAt(const std::string& path);

// The folder a container's files go to, less the container's extensions:
// "Songs.sit.hqx" gives "Songs"; a name that is all extension keeps it.
std::string ContainerFolderName(const std::string& name);

// Takes every MIDI file out of the container at path into a new folder beside it (see
// ContainerFolderName; "Songs (2)" and on when that name is taken): the wrappers taken
// off, named as the container names them, its folders kept. The container never changes.
// The folder is built under a hidden name of its own, each file and folder flushed, and
// then named in one rename: a crash leaves either no folder or the whole one, and the
// next take-out in that folder removes what a crash left. Raises the Exception family:
// EDamagedData for a container that does not hold together, EHelperError when unar is
// needed and missing, EInOutError and the stream errors where files cannot be made;
// EAbort when OnEntry stops it.
TTakeOutResult TakeOut(const std::string& path, const TTakeOutOptions& options);

// The question the window asks before it takes the files out:
// "Take the 12 MIDI files out of "Songs.sit" into "Songs"?"
std::string TakeOutQuestion(std::size_t count, const std::string& container,
                            const std::string& folder);

} // namespace sveltor

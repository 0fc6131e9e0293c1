#include "Recovery.h"

#include "Convert.h"
#include "Exception.h"
#include "Listing.h"
#include "MacBinary.h"
#include "SysCalls.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace sveltor {
namespace {

// Leftovers are compared a block at a time.
constexpr std::size_t CompareBlock = 64 * 1024;

// The names in the folder, hidden ones included, sorted; read through its handle so the
// folder we hold is the one read.
std::vector<std::string> NamesIn(const TDirectory& folder) {
    const TFolderContents contents = ReadFolder(folder, true);
    if (contents.FailedAt != TFolderContents::TStep::None)
        throw EInOutError(FileErrorMessage("Cannot read folder", folder.Path(), contents.Error),
                          contents.Error);
    std::vector<std::string> names;
    for (const TFolderEntry& entry : contents.Entries)
        names.push_back(entry.Name);
    std::sort(names.begin(), names.end());
    return names;
}

// A regular file of the folder, open for reading, with what its first bytes say.
struct TExamined {
    std::string Name;
    std::optional<TFileStream> Stream;
    std::uint64_t Size = 0;
    bool Wrapped = false;          // it starts with a MacBinary header of a MIDI file
    std::uint64_t CopyLength = 0;  // what a conversion keeps: everything after the header
    std::uint64_t ExactLength = 0; // or with the exact option the data fork; 0: not valid
};

std::optional<TExamined> Examine(const TDirectory& folder, const std::string& name) {
    struct stat st {};
    if (!folder.Look(name, st) || !S_ISREG(st.st_mode))
        return std::nullopt;
    TExamined file;
    file.Name = name;
    try {
        file.Stream.emplace(TFileStream::OpenToLook(folder, name));
    } catch (const Exception&) {
        return std::nullopt; // unreadable or held by another program: nothing to match
    }
    file.Size = file.Stream->Size();
    unsigned char head[MacBinHeaderLength + 4];
    const std::size_t n = file.Stream->ReadSome(head, sizeof head);
    file.Wrapped = HasMacBinHeader(head, n, MacBinKindMidi);
    if (file.Wrapped) {
        file.CopyLength = file.Size - MacBinHeaderLength;
        if (TMacBinInfo info; ValidateMacBinHeader(head, file.Size, info).empty())
            file.ExactLength = info.DataLength;
    }
    return file;
}

// True when length bytes of a from aOffset equal those of b from bOffset.
bool SameData(TFileStream& a, std::uint64_t aOffset, TFileStream& b, std::uint64_t bOffset,
              std::uint64_t length) {
    std::vector<unsigned char> x(CompareBlock), y(CompareBlock);
    for (std::uint64_t done = 0; done < length;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, CompareBlock));
        if (a.ReadSome(x.data(), n, aOffset + done) != n ||
            b.ReadSome(y.data(), n, bOffset + done) != n || std::memcmp(x.data(), y.data(), n) != 0)
            return false;
        done += n;
    }
    return true;
}

// How a leftover relates to the files beside it.
struct TMatch {
    std::string OriginalOf;   // it is the original of this converted file
    std::string CopyOf;       // it is the whole stripped copy of this file, still named
    std::string CopyOfBackup; // ... of this backup, whose file's name is gone
    std::string PartOf;       // it is the start of a stripped copy of this file
};

TMatch Match(const TDirectory& folder, TExamined& leftover, const std::vector<std::string>& names) {
    TMatch match;
    struct stat own {};
    sys::fstatat(folder.Handle(), leftover.Name.c_str(), &own, AT_SYMLINK_NOFOLLOW);
    for (const std::string& name : names) {
        if (IsLeftoverName(name))
            continue;
        std::optional<TExamined> file = Examine(folder, name);
        if (!file)
            continue;
        if (struct stat st{}; folder.Look(name, st) && st.st_ino == own.st_ino)
            continue;
        // The original, with its header, of a file converted without a backup.
        if (leftover.Wrapped &&
            (file->Size == leftover.CopyLength ||
             (leftover.ExactLength != 0 && file->Size == leftover.ExactLength)) &&
            SameData(*file->Stream, 0, *leftover.Stream, MacBinHeaderLength, file->Size)) {
            match.OriginalOf = name;
            return match;
        }
        if (!file->Wrapped || leftover.Size > file->CopyLength ||
            !SameData(*leftover.Stream, 0, *file->Stream, MacBinHeaderLength, leftover.Size))
            continue;
        const bool whole = leftover.Size == file->CopyLength || leftover.Size == file->ExactLength;
        if (!whole)
            match.PartOf = name;
        else if (MatchesMask(name, "*.bak") || name[0] == '$')
            match.CopyOfBackup = name;
        else
            match.CopyOf = name;
    }
    return match;
}

// Carries out one action on a leftover and says how it went.
template <class TAction>
TLeftover Act(const std::string& name, const std::string& path, bool dryRun,
              const std::string& would, const std::string& done, TAction action) {
    if (dryRun)
        return {name, path, true, false, "Would " + would};
    try {
        action();
        return {name, path, true, false, done};
    } catch (const Exception& e) {
        return {name, path, false, true, e.Message() + " (" + would + ")"};
    }
}

TLeftover Recover(const TDirectory& folder, const std::string& name,
                  const std::vector<std::string>& names, bool dryRun) {
    const std::string path = "\"" + folder.PathOf(name) + "\"";
    const auto quoted = [&](const std::string& n) { return "\"" + folder.PathOf(n) + "\""; };
    std::optional<TExamined> leftover = Examine(folder, name);
    if (!leftover)
        return {name, folder.PathOf(name), false, false,
                path + " is left by an interrupted conversion but cannot be read; look at it "
                       "and move it away"};
    const TMatch match = Match(folder, *leftover, names);
    leftover->Stream.reset();
    if (!match.OriginalOf.empty())
        return Act(name, folder.PathOf(name), dryRun,
                   "finish the interrupted conversion of " + quoted(match.OriginalOf) +
                       ": remove its original, left in " + path + ", as no backup was wanted",
                   "Finished the interrupted conversion of " + quoted(match.OriginalOf) +
                       ": removed its original, left in " + path + ", as no backup was wanted",
                   [&] {
                       folder.Sync();
                       DeleteFile(folder, name);
                   });
    if (!match.CopyOf.empty())
        return Act(name, folder.PathOf(name), dryRun,
                   "remove " + path + ", a copy left by an interrupted conversion of " +
                       quoted(match.CopyOf) + ", which is unchanged",
                   "Removed " + path + ", a copy left by an interrupted conversion of " +
                       quoted(match.CopyOf) + ", which is unchanged",
                   [&] { DeleteFile(folder, name); });
    if (!match.CopyOfBackup.empty()) {
        const std::string& backup = match.CopyOfBackup;
        struct stat st {};
        if (backup[0] == '$' || folder.Look(backup.substr(0, backup.size() - 4), st))
            return {name, folder.PathOf(name), false, false,
                    path + " holds the converted copy of " + quoted(backup) +
                        ", whose file lost its name when a conversion was interrupted; rename " +
                        path + " to that name"};
        const std::string file = backup.substr(0, backup.size() - 4);
        return Act(name, folder.PathOf(name), dryRun,
                   "finish the interrupted conversion of " + quoted(file) +
                       ": its converted copy, left in " + path +
                       ", takes its name; the "
                       "original is " +
                       quoted(backup),
                   "Finished the interrupted conversion of " + quoted(file) +
                       ": its converted copy, left in " + path +
                       ", took its name; the "
                       "original is " +
                       quoted(backup),
                   [&] {
                       RenameFile(folder, name, file, false);
                       folder.Sync();
                   });
    }
    if (!match.PartOf.empty() && name != TempFileName)
        return Act(name, folder.PathOf(name), dryRun,
                   "remove " + path + ", part of a copy left by an interrupted conversion of " +
                       quoted(match.PartOf),
                   "Removed " + path + ", part of a copy left by an interrupted conversion of " +
                       quoted(match.PartOf),
                   [&] { DeleteFile(folder, name); });
    return {name, folder.PathOf(name), false, false,
            path +
                " is no copy of a file in this folder, nor the original of one; look at it "
                "and move it away" +
                (name == TempFileName ? std::string(" to convert here") : std::string())};
}

} // namespace

bool IsLeftoverName(const std::string& name) noexcept {
    return name == TempFileName || IsScratchName(name, TempFileName);
}

std::vector<TLeftover> RecoverFolder(const TDirectory& folder, bool dryRun) {
    const std::vector<std::string> names = NamesIn(folder);
    std::vector<TLeftover> found;
    for (const std::string& name : names)
        if (IsLeftoverName(name))
            found.push_back(Recover(folder, name, names, dryRun));
    return found;
}

} // namespace sveltor

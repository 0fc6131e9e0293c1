// What an interrupted conversion left in a folder, found and finished or reported.
#include "convert/Recovery.h"

#include "convert/Convert.h"
#include "files/Exception.h"
#include "files/Listing.h"
#include "files/Ownership.h"
#include "files/SysCalls.h"
#include "formats/MacBinary.h"
#include "formats/Wrappers.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace sveltor {
namespace {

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

// A regular file of the folder, open for reading, with what it is.
struct TExamined {
    std::string Name;
    std::optional<TFileStream> Stream;
    std::unique_ptr<TFileSource> Source;
    TJudgement Judgement;
    std::uint64_t Size = 0;
    // What a conversion of it keeps, when it is MIDI data in a wrapper: the data inside
    // every wrapper and, for a bare MacBinary header, everything after the header too.
    struct TData {
        TByteSource* From;
        TByteRange Range;
    };
    std::vector<TData> Data;
    // Its MIDI data as it lies, which a conversion that mended it mended; and that data
    // mended, once a leftover may be it.
    std::vector<TData> Raw;
    std::vector<std::unique_ptr<TMemorySource>> Mended;
};

// Adds to file's data what its raw MIDI data is once mended, for those raw data that
// pass look: reading and mending a file is left to the files a leftover may come from.
template <class TLook> void AddMended(TExamined& file, TLook look) {
    for (const TExamined::TData& data : std::exchange(file.Raw, {})) {
        if (!look(data))
            continue;
        try {
            if (std::unique_ptr<TMemorySource> mended = MendedSource(*data.From, data.Range)) {
                file.Data.push_back({mended.get(), {0, mended->Size()}});
                file.Mended.push_back(std::move(mended));
            }
        } catch (const Exception&) {
            // Data that cannot be read is matched as it is, or not at all.
        }
    }
}

// True when a mended copy of data may start as the leftover does: the same header chunk,
// but for the track count mending may set, as far as the leftover goes. Reads the two
// starts only.
bool MayBeMended(TExamined& leftover, const TExamined::TData& data) {
    unsigned char a[14], b[14];
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(leftover.Size, sizeof a));
    try {
        if (leftover.Source->Read(0, a, n) != n || data.From->Read(data.Range.Offset, b, n) != n)
            return false;
    } catch (const Exception&) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i] && i != 10 && i != 11)
            return false;
    return true;
}

// The file, held where it was made: its sources refer to its stream.
std::unique_ptr<TExamined> Examine(const TDirectory& folder, const std::string& name) {
    struct stat st {};
    if (!folder.Look(name, st) || !S_ISREG(st.st_mode))
        return nullptr;
    auto examined = std::make_unique<TExamined>();
    TExamined& file = *examined;
    file.Name = name;
    try {
        file.Stream.emplace(TFileStream::OpenToLook(folder, name));
        file.Source = std::make_unique<TFileSource>(*file.Stream);
        file.Size = file.Source->Size();
        file.Judgement = Judge(*file.Source);
    } catch (const Exception&) {
        return nullptr; // unreadable or held by another program: nothing to match
    }
    const TJudgement& j = file.Judgement;
    if (j.Kind != TKind::Midi)
        return examined;
    std::vector<TExamined::TData> raw;
    if (j.Layers.empty()) {
        // A MIDI file with no wrapper is converted only by mending it.
        raw.push_back({file.Source.get(), {0, file.Size}});
    } else {
        file.Data.push_back({j.Midi, {0, j.Midi->Size()}});
        const TLayer& first = j.Layers.front();
        if (j.Layers.size() == 1 && Traits(first.Wrapper).FixedHeader &&
            first.Data.Offset == MacBinHeaderLength &&
            first.Data.Length != file.Size - MacBinHeaderLength)
            file.Data.push_back(
                {file.Source.get(), {MacBinHeaderLength, file.Size - MacBinHeaderLength}});
        raw = file.Data;
    }
    file.Raw = std::move(raw);
    return examined;
}

// SameBytes, where a read that fails, or data a decoder finds damaged, matches nothing.
bool SameData(TByteSource& a, std::uint64_t aOffset, TByteSource& b, std::uint64_t bOffset,
              std::uint64_t length) {
    try {
        return SameBytes(a, aOffset, b, bOffset, length);
    } catch (const Exception&) {
        return false;
    }
}

// How a leftover relates to the files beside it.
struct TMatch {
    std::string OriginalOf;   // it is the original of this converted file
    std::string CopyOf;       // it is the whole stripped copy of this file, still named
    std::string CopyOfBackup; // ... of this backup, whose file's name is gone
    std::string PartOf;       // it is the start of a stripped copy of this file
};

// How a leftover compares with the data a file of the folder would give: holds it
// whole, or only its start.
struct TCompared {
    bool Whole = false;
    bool Part = false;
};

TCompared Compare(TExamined& leftover, const std::vector<TExamined::TData>& all) {
    TCompared found;
    for (const TExamined::TData& data : all)
        if (leftover.Size <= data.Range.Length &&
            SameData(*leftover.Source, 0, *data.From, data.Range.Offset, leftover.Size)) {
            found.Whole = found.Whole || leftover.Size == data.Range.Length;
            found.Part = true;
        }
    return found;
}

// How a leftover compares with a file's copy, plain or mended. A mended copy is looked
// for only where the leftover starts as one would.
TCompared CompareWithCopy(TExamined& leftover, TExamined& file) {
    const TCompared plain = Compare(leftover, file.Data);
    if (plain.Part)
        return plain;
    const std::size_t count = file.Data.size();
    AddMended(file, [&](const TExamined::TData& data) { return MayBeMended(leftover, data); });
    return Compare(leftover,
                   {file.Data.begin() + static_cast<std::ptrdiff_t>(count), file.Data.end()});
}

// True when the leftover holds the original, wrapped, of file, converted without a backup.
bool IsOriginalOf(TExamined& leftover, const TExamined& file) {
    for (const TExamined::TData& data : leftover.Data)
        if (file.Size == data.Range.Length &&
            SameData(*file.Source, 0, *data.From, data.Range.Offset, file.Size))
            return true;
    return false;
}

TMatch Match(const TDirectory& folder, TExamined& leftover, const std::vector<std::string>& names) {
    TMatch match;
    struct stat own {};
    sys::fstatat(folder.Handle(), leftover.Name.c_str(), &own, AT_SYMLINK_NOFOLLOW);
    for (const std::string& name : names) {
        if (IsLeftoverName(name))
            continue;
        const std::unique_ptr<TExamined> file = Examine(folder, name);
        if (!file)
            continue;
        if (struct stat st{}; folder.Look(name, st) && st.st_ino == own.st_ino)
            continue;
        if (IsOriginalOf(leftover, *file)) {
            match.OriginalOf = name;
            return match;
        }
        const TCompared compared = CompareWithCopy(leftover, *file);
        if (!compared.Part)
            continue;
        if (!compared.Whole)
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

// The name beside a "$" backup that is an empty claim of ours: the file's own name,
// claimed by a conversion killed on a file system without RENAME_NOREPLACE. Empty when
// there is none, or more than one could be it.
std::string ClaimBeside(const TDirectory& folder, const std::string& backup,
                        const std::vector<std::string>& names) {
    std::string found;
    for (const std::string& name : names) {
        struct stat st {};
        if (name == backup || name.size() != backup.size() ||
            name.compare(1, std::string::npos, backup, 1) != 0 || !folder.Look(name, st) ||
            !IsOwnClaim(st))
            continue;
        if (!found.empty())
            return {};
        found = name;
    }
    return found;
}

// The note for a leftover we did not make: it is left as it is, and fails nothing.
TLeftover StrangersLeftover(const TDirectory& folder, const std::string& name,
                            const struct stat& st) {
    return {name,
            folder.PathOf(name),
            false,
            false,
            "\"" + folder.PathOf(name) + "\" belongs to " +
                (st.st_uid == ::geteuid() ? std::string("you")
                                          : "another user, " + OwnerText(st.st_uid)) +
                ", with mode " + ModeText(st.st_mode) +
                ", and is no leftover of a conversion of yours; it is left as it is",
            true};
}

// Whether a leftover that matched is ours to act on. A name of MID5.TMP can be given to a
// file, or hold an original, only where the owner and mode are what ours would be (the
// converted file is our copy of an original); a hidden copy of ours is only ever removed,
// and may not have had the original's attributes yet. What belongs to someone else is
// theirs, whatever it holds.
bool IsOurs(const TDirectory& folder, const std::string& name, const struct stat& own,
            const struct stat& dir, const TMatch& match) {
    struct stat st {};
    if (!match.OriginalOf.empty())
        return folder.Look(match.OriginalOf, st) && own.st_uid == st.st_uid &&
               AsOurCopyWouldBe(st, own, dir);
    if (!match.CopyOf.empty() || !match.CopyOfBackup.empty()) {
        const std::string& of = !match.CopyOf.empty() ? match.CopyOf : match.CopyOfBackup;
        return (folder.Look(of, st) && AsOurCopyWouldBe(own, st, dir)) ||
               (MadeByUs(own) && name != TempFileName);
    }
    return MadeByUs(own);
}

// Gives a whole copy, left under name, the name of the file whose original is backup.
TLeftover GiveCopyItsName(const TDirectory& folder, const std::string& name,
                          const std::string& backup, const std::vector<std::string>& names,
                          bool dryRun) {
    const std::string path = "\"" + folder.PathOf(name) + "\"";
    const auto quoted = [&](const std::string& n) { return "\"" + folder.PathOf(n) + "\""; };
    // The file's name may hold an empty claim a killed rename left: the copy replaces
    // it. Beside a "$" backup that claim is the one way to know the name.
    std::string file =
        backup[0] == '$' ? ClaimBeside(folder, backup, names) : backup.substr(0, backup.size() - 4);
    struct stat st {};
    const bool claimed = !file.empty() && folder.Look(file, st) && IsOwnClaim(st);
    if (file.empty() || (!claimed && folder.Look(file, st)))
        return {name, folder.PathOf(name), false, false,
                path + " holds the converted copy of " + quoted(backup) +
                    ", whose file lost its name when a conversion was interrupted; rename " + path +
                    " to that name"};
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
                   RenameFile(folder, name, file, claimed);
                   folder.Sync();
               });
}

TLeftover Recover(const TDirectory& folder, const std::string& name,
                  const std::vector<std::string>& names, bool dryRun) {
    const std::string path = "\"" + folder.PathOf(name) + "\"";
    const auto quoted = [&](const std::string& n) { return "\"" + folder.PathOf(n) + "\""; };
    struct stat own {};
    struct stat dir {};
    if (!folder.Look(name, own) || sys::fstat(folder.Handle(), &dir) != 0)
        return {name, folder.PathOf(name), true, false, path + " is gone"};
    // An empty file of ours holds nothing to lose: a claim of the name, or a copy that
    // never got a byte.
    if (S_ISREG(own.st_mode) && own.st_size == 0 && MadeByUs(own))
        return Act(name, folder.PathOf(name), dryRun,
                   "remove " + path + ", an empty file left by an interrupted conversion",
                   "Removed " + path + ", an empty file left by an interrupted conversion",
                   [&] { DeleteFile(folder, name); });
    const std::unique_ptr<TExamined> leftover = Examine(folder, name);
    if (!leftover && !MadeByUs(own))
        return StrangersLeftover(folder, name, own);
    if (!leftover)
        return {name, folder.PathOf(name), false, false,
                path + " is left by an interrupted conversion but cannot be read; look at it "
                       "and move it away"};
    // The leftover may be an original whose copy was mended.
    AddMended(*leftover, [](const TExamined::TData&) { return true; });
    const TMatch match = Match(folder, *leftover, names);
    leftover->Judgement = {};
    leftover->Source.reset();
    leftover->Stream.reset();
    if (!IsOurs(folder, name, own, dir, match))
        return StrangersLeftover(folder, name, own);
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
    if (!match.CopyOfBackup.empty())
        return GiveCopyItsName(folder, name, match.CopyOfBackup, names, dryRun);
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

// Taking the MIDI files out of a disk image or an archive, into a new folder beside it.
#include "convert/TakeOut.h"

#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/Listing.h"
#include "files/Signals.h"
#include "files/SysCalls.h"
#include "formats/Archives.h"
#include "formats/Containers.h"
#include "formats/Hfs.h"
#include "formats/Wrappers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace sveltor {
namespace {

// The hidden folder a take-out builds its folder in, ".sveltor-out." and 8 hex digits.
constexpr const char* ScratchBase = "sveltor-out";
// Longer names are refused by Linux's file systems.
constexpr std::size_t MostNameBytes = 255;
// "Songs (2)" and on: past this many folders of one container something is wrong.
constexpr int MostFolderNumber = 99;
// How long a take-out waits for a conversion in the same folder to end.
constexpr int FolderWaitMs = 10000;

// An entry of a container with its data, as the walk over it gives them.
struct TEntry {
    std::vector<std::string> Path;
    std::string Type;
    TByteSource* Data = nullptr;
};

// The names of a container's extensions, taken off for its folder's name.
constexpr std::string_view ContainerExtensions[] = {
    ".hqx", ".bin",   ".macbin", ".as",    ".sit", ".sea", ".cpt", ".dsk",
    ".img", ".image", ".hfs",    ".toast", ".iso", ".cdr", ".txt",
};

bool EndsWithFolded(const std::string& name, std::string_view tail) {
    return name.size() > tail.size() &&
           std::equal(
               tail.begin(), tail.end(), name.end() - static_cast<long>(tail.size()),
               [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The length of a UTF-8 text cut to at most limit bytes without splitting a character.
std::size_t Utf8Cut(const std::string& text, std::size_t limit) {
    std::size_t at = std::min(limit, text.size());
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// A container's name made safe for a file name: no control characters, nothing that
// names another folder, not too long. The extension stays when a name is cut.
std::string SafeName(std::string name) {
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/')
            c = '_';
    if (name.empty() || name == "." || name == "..")
        name = "_" + name;
    if (name.size() > MostNameBytes) {
        const std::size_t dot = name.rfind('.');
        const std::string extension =
            dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
        name = name.substr(0, Utf8Cut(name, MostNameBytes - extension.size())) + extension;
    }
    return name;
}

// name with " (n)" before its extension, cut to stay within the limit.
std::string Numbered(const std::string& name, int n, bool keepExtension) {
    const std::size_t dot = keepExtension ? name.rfind('.') : std::string::npos;
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string tail = " (" + std::to_string(n) + ")" + name.substr(stem.size());
    return stem.substr(0, Utf8Cut(stem, MostNameBytes - tail.size())) + tail;
}

std::string Lower(const std::string& name) {
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Gives each file taken out a name of its own in the new folder: two entries whose
// names are the same once made safe, with case ignored as on a Mac or a memory card,
// become "Song.mid" and "Song (2).mid". A folder keeps one name for all its files.
class TNamer {
public:
    std::vector<std::string> Place(const std::vector<std::string>& path) {
        std::vector<std::string> placed;
        std::string key; // the folders as placed so far
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            const std::string original = key + '\n' + path[i];
            auto folder = FFolders.find(original);
            if (folder == FFolders.end())
                folder = FFolders.emplace(original, Free(key, SafeName(path[i]), false)).first;
            placed.push_back(folder->second);
            key += '/' + folder->second;
        }
        placed.push_back(Free(key, SafeName(ConvertedName(path.back())), true));
        return placed;
    }

private:
    std::string Free(const std::string& folder, const std::string& name, bool file) {
        std::set<std::string>& used = FUsed[folder];
        std::string free = name;
        for (int n = 2; !used.insert(Lower(free)).second; ++n)
            free = Numbered(name, n, file);
        return free;
    }
    std::map<std::string, std::set<std::string>> FUsed;
    std::map<std::string, std::string> FFolders;
};

std::string Joined(const std::vector<std::string>& path) {
    std::string text;
    for (const std::string& part : path)
        text += (text.empty() ? "" : "/") + part;
    return text;
}

// Gives data's bytes to take a block at a time, from its start, until a read gives none;
// the count of bytes given, which falls short of data.Size() where data ends early.
template <class TTake> std::uint64_t ForEachBlock(TByteSource& data, TTake take) {
    std::vector<unsigned char> block(64 * 1024);
    std::uint64_t done = 0;
    while (done < data.Size()) {
        const std::size_t n = data.Read(done, block.data(), block.size());
        if (n == 0)
            break;
        take(block.data(), n);
        done += n;
    }
    return done;
}

// Gives all of data's bytes to take; data that ends early raises EReadError.
template <class TTake> void ForEachWholeBlock(TByteSource& data, TTake take) {
    if (ForEachBlock(data, take) != data.Size())
        throw EReadError(data.FileName(), EIO, "The data ended early");
}

// The folder a take-out builds under a hidden name, removed unless it was named.
class TOutFolder {
public:
    explicit TOutFolder(TDirectory& parent)
        : FParent(parent), FScratch(NewScratchName(ScratchBase)) {
        MakeFolder(FParent, FScratch, 0777);
        try {
            FRoot.emplace(TDirectory::OpenIn(FParent, FScratch));
        } catch (const Exception&) {
            RemoveTreeQuietly(FParent, FScratch);
            throw;
        }
    }
    ~TOutFolder() {
        if (!FNamed) {
            FFolders.clear();
            FRoot.reset();
            RemoveTreeQuietly(FParent, FScratch);
        }
    }
    TOutFolder(const TOutFolder&) = delete;
    TOutFolder& operator=(const TOutFolder&) = delete;

    // Writes data as the file path (folders, then the name).
    void Write(const std::vector<std::string>& path, TByteSource& data) {
        const TDirectory& folder = FolderOf(path);
        TFileStream file = TFileStream::CreateExclusive(folder, path.back(), 0666);
        ForEachWholeBlock(
            data, [&](const unsigned char* block, std::size_t n) { file.WriteBuffer(block, n); });
        file.Close();
        FFiles.emplace_back(&folder, path.back());
    }

    // Puts every file and folder on disk, then gives the whole its name in one rename,
    // never replacing what is there, and flushes the parent. One flush of the file system
    // puts them all on disk where it can; elsewhere each file has its own.
    void Name(const std::string& name) {
        if (!FParent.SyncFileSystem())
            for (const auto& [folder, file] : FFiles)
                TFileStream::OpenToLook(*folder, file).Flush();
        for (auto folder = FFolders.rbegin(); folder != FFolders.rend(); ++folder)
            folder->second.Sync();
        FRoot->Sync();
        RenameFolder(FParent, FScratch, name);
        FNamed = true;
        FParent.Sync();
    }

private:
    const TDirectory& FolderOf(const std::vector<std::string>& path) {
        const TDirectory* folder = &*FRoot;
        std::string key;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            key += '/' + path[i];
            auto found = FFolders.find(key);
            if (found == FFolders.end()) {
                MakeFolder(*folder, path[i], 0777);
                found = FFolders.emplace(key, TDirectory::OpenIn(*folder, path[i])).first;
            }
            folder = &found->second;
        }
        return *folder;
    }

    TDirectory& FParent;
    std::string FScratch;
    std::optional<TDirectory> FRoot;
    std::map<std::string, TDirectory> FFolders; // by path: a parent before its folders
    std::vector<std::pair<const TDirectory*, std::string>> FFiles; // each file's folder, name
    bool FNamed = false;
};

// What a take-out learns as it goes over the entries.
struct TTaking {
    TTakeOutResult Result;
    TNamer Namer;
    std::vector<std::pair<std::vector<std::string>, std::uint64_t>> Prints; // path, digest
    std::unique_ptr<TOutFolder> Out;
};

std::uint64_t PrintOf(TByteSource& data) {
    std::uint64_t print = FingerprintStart;
    ForEachBlock(data, [&](const unsigned char* block, std::size_t n) {
        print = Fingerprint(print, block, n);
    });
    return print;
}

// Takes one entry that is MIDI out; the MIDI data, every wrapper off, is judgement.Midi.
// Data a decoder finds damaged on its way raises EDamagedData before anything is written.
void TakeMidi(TTaking& taking, const TEntry& entry, const std::string& name,
              const TJudgement& judgement, const TTakeOutOptions& options) {
    TTakenFile taken;
    taken.Entry = name;
    for (const TLayer& layer : judgement.Layers)
        taken.Wrappers.push_back(WrapperName(layer.Wrapper));
    TByteSource* data = judgement.Midi;
    const TByteRange all{0, data->Size()};
    std::unique_ptr<TMemorySource> mended;
    if (all.Length <= MostMendedBytes) {
        taken.Damage = DiagnoseMidi(*data, all);
        if (options.Repair && CanMend(taken.Damage) && Refused(taken.Damage))
            mended = MendedSource(*data, all);
    }
    if (mended) {
        taken.Mended = true;
        data = mended.get();
    }
    taken.Size = data->Size();
    // Read whole once, for the digest: a checksum at its end is checked before any write.
    const std::uint64_t print = PrintOf(*data);
    data->Verify();
    const std::vector<std::string> placed = taking.Namer.Place(entry.Path);
    taken.PathAfter = Joined(placed);
    taking.Prints.emplace_back(placed, print);
    if (taking.Out)
        taking.Out->Write(placed, *data);
    taking.Result.Taken.push_back(std::move(taken));
}

// Takes one entry out when it is MIDI, or notes what it is: another kind of file, or MIDI
// data in a wrapper that does not hold together, which stays inside.
void TakeEntry(TTaking& taking, const TEntry& entry, const TTakeOutOptions& options) {
    StopIfSignalled();
    const std::string name = Joined(entry.Path);
    if (options.OnEntry && !options.OnEntry(name))
        throw EAbort();
    TJudgement judgement = Judge(*entry.Data);
    if (judgement.Kind == TKind::Midi) {
        try {
            TakeMidi(taking, entry, name, judgement, options);
            return;
        } catch (const EDamagedData& e) {
            judgement.Kind = TKind::Damaged;
            judgement.Content.clear();
            judgement.Why = e.Cause();
        }
    }
    NameOther(judgement, *entry.Data);
    std::string what = Describe(judgement);
    if (entry.Type == MidiFileType || entry.Type == "MIDI")
        what = "of type " + entry.Type + ", but " + what;
    taking.Result.Left.push_back({name, what});
}

// Goes over the files of a disk image's HFS volumes; with more than one volume, each
// volume's files are in a folder of its name.
void TakeFromVolumes(TTaking& taking, const TContainer& container, TByteSource& bytes,
                     const TTakeOutOptions& options) {
    VerifyContainer(container, bytes);
    for (const TByteRange& range : container.Volumes) {
        const THfsVolume volume(bytes, range);
        for (const THfsFile& file : volume.Files()) {
            const std::unique_ptr<TByteSource> fork = volume.DataFork(file);
            TEntry entry{file.Path, file.Type, fork.get()};
            if (container.Volumes.size() > 1)
                entry.Path.insert(entry.Path.begin(), volume.Name());
            TakeEntry(taking, entry, options);
        }
    }
}

// A file of no name holding bytes, for a helper to read: the archive once its wrappers
// are off. Closed when the object goes.
class TScratchFile {
public:
    explicit TScratchFile(TByteSource& bytes) {
        const char* tmp = std::getenv("TMPDIR");
        FHandle = sys::open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
                            O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (FHandle < 0)
            throw EFCreateError("a scratch file for the archive", errno);
        try {
            Fill(bytes);
        } catch (...) {
            sys::close(FHandle);
            throw;
        }
    }
    ~TScratchFile() { sys::close(FHandle); }
    TScratchFile(const TScratchFile&) = delete;
    TScratchFile& operator=(const TScratchFile&) = delete;
    int Handle() const noexcept { return FHandle; }

private:
    void Fill(TByteSource& bytes) {
        ForEachWholeBlock(bytes, [&](const unsigned char* block, std::size_t n) {
            if (sys::write(FHandle, block, n) != static_cast<ssize_t>(n))
                throw EWriteError("a scratch file for the archive", errno != 0 ? errno : ENOSPC);
        });
    }

    int FHandle = -1;
};

// Goes over the entries of a StuffIt or Compact Pro archive through unar. file is the
// archive's descriptor when it lies bare in the file; otherwise its bytes are copied
// out for unar first.
void TakeFromArchive(TTaking& taking, TByteSource& bytes, int file, bool bare,
                     const std::string& name, const TTakeOutOptions& options) {
    std::optional<TScratchFile> scratch;
    if (!bare)
        scratch.emplace(bytes);
    const int handle = bare ? file : scratch->Handle();
    TArchiveListing listing = ListArchive(bytes, handle, name);
    for (TArchiveEntry& entry : listing.Entries)
        if (!entry.Directory && entry.Size > MostMendedBytes) {
            entry.Wanted = false;
            taking.Result.Left.push_back({Joined(entry.Path), "too large for a MIDI file"});
        }
    ReadArchive(handle, name, listing,
                [&](const TArchiveEntry& entry, std::vector<unsigned char>& data) {
                    TSpanSource source(data.data(), data.size(), name);
                    TakeEntry(taking, {entry.Path, entry.Type, &source}, options);
                });
}

// The folder names a container's files may go to: its name, then numbered.
std::string FolderName(const std::string& base, int n) {
    return n == 1 ? base : Numbered(base, n, false);
}

// True when folder holds every file a take-out would make, with the same bytes.
bool HoldsAll(const TDirectory& parent, const std::string& folder, const TTaking& taking) {
    try {
        const TDirectory root = TDirectory::OpenIn(parent, folder);
        for (const auto& [path, print] : taking.Prints) {
            std::optional<TDirectory> sub;
            const TDirectory* at = &root;
            for (std::size_t i = 0; i + 1 < path.size(); ++i) {
                sub.emplace(TDirectory::OpenIn(*at, path[i]));
                at = &*sub;
            }
            if (TFileStream::OpenToLook(*at, path.back()).Fingerprint() != print)
                return false;
        }
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// Removes the hidden folders a take-out killed on its way left in parent.
void RemoveLeftovers(const TDirectory& parent) {
    for (const TFolderEntry& entry : ReadFolder(parent, true).Entries)
        if (entry.Type == S_IFDIR && IsScratchName(entry.Name, ScratchBase)) {
            struct stat st {};
            if (parent.Look(entry.Name, st) && st.st_uid == ::geteuid())
                RemoveTreeQuietly(parent, entry.Name);
        }
}

std::string Count(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " MIDI file" : " MIDI files");
}

// The outcome's sentence.
std::string StatusOf(const TTakeOutResult& result, const std::string& folder) {
    switch (result.Outcome) {
    case TTakeOutOutcome::TakenOut:
        return "Took " + Count(result.Taken.size()) + " out into \"" + folder + "\"";
    case TTakeOutOutcome::WouldTakeOut:
        return "Would take " + Count(result.Taken.size()) + " out into \"" + folder + "\"";
    case TTakeOutOutcome::AlreadyOut:
        return (result.Taken.size() == 1 ? std::string("Its MIDI file is")
                                         : "Its " + Count(result.Taken.size()) + " are") +
               " out already, in \"" + folder + "\"";
    case TTakeOutOutcome::NoMidi:
        break;
    }
    return "No MIDI file inside";
}

// Decides where the files go, or that they are out already.
std::string Destination(const TDirectory& parent, const std::string& base, TTaking& taking,
                        bool dryRun) {
    for (int n = 1; n <= MostFolderNumber; ++n) {
        const std::string name = FolderName(base, n);
        struct stat st {};
        if (!parent.Look(name, st)) {
            taking.Result.Outcome =
                dryRun ? TTakeOutOutcome::WouldTakeOut : TTakeOutOutcome::TakenOut;
            return name;
        }
        if (S_ISDIR(st.st_mode) && HoldsAll(parent, name, taking)) {
            taking.Result.Outcome = TTakeOutOutcome::AlreadyOut;
            return name;
        }
    }
    throw EInOutError(FileErrorMessage("Cannot create folder", parent.PathOf(base), EEXIST,
                                       "every name up to \"(99)\" is taken"),
                      EEXIST);
}

} // namespace

std::string ContainerAt(const TDirectory& folder, const std::string& name) {
    try {
        TFileStream file = TFileStream::OpenToLook(folder, name);
        TFileSource source(file);
        const TJudgement judgement = Judge(source);
        return judgement.Kind == TKind::Container ? judgement.Content : std::string();
    } catch (const Exception&) {
        return {};
    }
}

std::string ContainerAt(const std::string& path) {
    try {
        const std::size_t slash = path.find_last_of('/');
        return ContainerAt(TDirectory::Open(FolderOf(path)),
                           slash == std::string::npos ? path : path.substr(slash + 1));
    } catch (const Exception&) {
        return {};
    }
}

std::string ContainerFolderName(const std::string& name) {
    std::string base = name;
    for (bool cut = true; cut;) {
        cut = false;
        for (const std::string_view extension : ContainerExtensions)
            if (EndsWithFolded(base, extension)) {
                base.erase(base.size() - extension.size());
                cut = true;
                break;
            }
    }
    while (!base.empty() && base.back() == '.')
        base.pop_back();
    return SafeName(base.empty() ? name : base);
}

TTakeOutResult TakeOut(const std::string& path, const TTakeOutOptions& options) {
    const std::string folderPath = FolderOf(path);
    const std::string name = path.substr(folderPath.empty() ? 0 : path.find_last_of('/') + 1);
    TDirectory parent = TDirectory::Open(folderPath);
    TFileStream file = TFileStream::OpenToLook(parent, name);
    TFileSource source(file);
    TJudgement judgement = Judge(source);
    if (judgement.Kind != TKind::Container || !judgement.Container)
        throw EReadError(path, EINVAL, "It is no disk image or archive Sveltor opens");
    const TContainer& container = *judgement.Container;

    TTaking taking;
    taking.Result.Container = judgement.Content;
    if (!options.DryRun) {
        if (!parent.Lock(FolderWaitMs))
            throw EInOutError(FileErrorMessage("Cannot create folder", folderPath, EBUSY,
                                               "another conversion is working in it"),
                              EBUSY);
        RemoveLeftovers(parent);
        taking.Out = std::make_unique<TOutFolder>(parent);
    }
    if (container.Kind == TContainerKind::StuffIt || container.Kind == TContainerKind::CompactPro) {
        // The helper reads the file the look opened: a name swapped meanwhile is not read.
        TakeFromArchive(taking, *judgement.ContainerBytes, file.Handle(), judgement.Layers.empty(),
                        path, options);
    } else {
        TakeFromVolumes(taking, container, *judgement.ContainerBytes, options);
    }

    TTakeOutResult& result = taking.Result;
    if (result.Taken.empty()) {
        result.Outcome = TTakeOutOutcome::NoMidi;
        result.Status = StatusOf(result, {});
        return result;
    }
    const std::string base = ContainerFolderName(name);
    const std::string folder = Destination(parent, base, taking, options.DryRun);
    result.Folder = folderPath.empty() ? folder : JoinPath(folderPath, folder);
    for (TTakenFile& taken : result.Taken)
        taken.PathAfter = JoinPath(result.Folder, taken.PathAfter);
    if (result.Outcome == TTakeOutOutcome::TakenOut)
        taking.Out->Name(folder);
    result.Status = StatusOf(result, folder);
    return result;
}

std::string TakeOutQuestion(std::size_t count, const std::string& container,
                            const std::string& folder) {
    return (count == 1 ? std::string("Take the MIDI file") : "Take the " + Count(count)) +
           " out of \"" + container + "\" into \"" + folder + "\"?";
}

} // namespace sveltor

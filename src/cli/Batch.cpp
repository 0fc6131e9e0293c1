// The command-line tool's batch: the files a run takes, their conversion and each one's line.
#include "Batch.h"

#include "convert/Convert.h"
#include "convert/Preset.h"
#include "convert/TakeOut.h"
#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/Listing.h"
#include "files/Signals.h"
#include "formats/Wrappers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace sveltor::cli {
namespace {

// Where netatalk keeps the Mac metadata of a shared folder's files, as AppleDouble files
// under the files' own names.
constexpr const char* NetatalkFolder = ".AppleDouble";

// The line of a leftover an interrupted conversion left.
TItemResult LeftoverResult(const TLeftover& leftover) {
    TItemResult result{leftover.Path, leftover.Message, !leftover.Resolved && !leftover.Note,
                       false};
    result.Code = leftover.Resolved ? "recovered" : leftover.Note ? "note" : "leftover";
    return result;
}

// Adds to a line what the file is and what becomes of it, for a dry run or -v; and what
// is wrong with the MIDI data where it was looked at and not mended: what --repair would
// do about it.
void AddDetails(TItemResult& result, const TConvertJob& job, const TBatchOptions& options) {
    if (!(options.DryRun || options.Verbose))
        return;
    if (!result.Description.empty()) {
        result.Text += " (" + result.Description + ")";
        if (options.DryRun && result.Converted && result.PathAfter != job.Result.Path)
            result.Text += ", would become \"" + result.PathAfter + "\"";
    }
    // What a MacBinary file has after its data fork is kept, as the conversion in place
    // always has: padding, and any resource fork. Players never read it.
    if (result.Converted && job.Result.Padding > 0)
        result.Text += ", keeps the MacBinary padding after the MIDI data (" +
                       std::to_string(job.Result.Padding) +
                       (job.Result.Padding == 1 ? " byte)" : " bytes)");
    if (result.Damage.empty() || (result.Mended && !options.DryRun))
        return;
    result.Text += (result.Mended ? ", would mend: " : ", damaged: ") + DamageText(result.Damage);
    if (!result.Mended)
        result.Text +=
            CanMend(result.Damage) ? "; --repair would mend it" : "; it cannot be mended";
}

// The line of a conversion that ended with an outcome.
void TakeOutcome(TItemResult& result, const TPresetConvertHost& host, const TConvertJob& job,
                 const TBatchOptions& options) {
    result.Text = host.Status;
    result.Code = OutcomeWord(job.Result.Outcome);
    // A dry run that found nothing in the way would convert.
    if (Converted(job.Result.Outcome) || job.Result.Outcome == TConvertOutcome::HeaderFound) {
        result.Converted = true;
        result.SizeAfter = static_cast<long long>(job.Result.BytesKept);
        result.Backup = job.Result.BackupPath;
        result.PathAfter = job.Result.PathAfter;
    }
    result.Damage = job.Result.Damage;
    result.Mended = job.Result.Mended;
    AddDetails(result, job, options);
}

TItemResult ResultOf(const TFileItem& item, const TPresetConvertHost& host, const TConvertJob& job,
                     const TBatchOptions& options) {
    TItemResult result{item.Path, {}, false, false};
    result.Size = item.Size;
    for (const TLeftover& leftover : job.Result.Leftovers)
        result.Leftovers.push_back(LeftoverResult(leftover));
    result.Wrappers = job.Result.Wrappers;
    result.Content = job.Result.Content;
    result.Description = job.Result.Description;
    try {
        if (job.Failure)
            std::rethrow_exception(job.Failure);
        TakeOutcome(result, host, job, options);
    } catch (const EAbort&) {
        result.Text = "Interrupted before the file was changed";
        result.Code = "interrupted";
        result.Failed = true;
    } catch (const std::exception& e) {
        // Told apart by how far the conversion got, as the conversion said where it failed.
        switch (job.Result.Failure) {
        case TConvertFailure::NotExamined:
            return NotExamined(item.Path, e.what());
        case TConvertFailure::Failed:
            result.Code = "failed";
            break;
        default:
            result.Code = "refused";
            break;
        }
        result.Text = e.what();
        result.Failed = true;
    }
    return result;
}

// Makes a line a failure, with what was said and its word for the report.
void Fail(TItemResult& result, const std::string& text, const char* code) {
    result.Text = text;
    result.Code = code;
    result.Failed = true;
}

// The lines of a take-out: the container's, with a line for each file taken out and each
// entry left inside.
TItemResult TakeOutResult(const TFileItem& item, const TBatchOptions& options) {
    TItemResult result{item.Path, {}, false, false};
    result.Size = item.Size;
    try {
        const TTakeOutResult taken = TakeOut(item.Path, {options.DryRun, options.Repair});
        result.Text = taken.Status;
        result.Content = taken.Container;
        result.Description = taken.Container;
        result.PathAfter = taken.Folder;
        static const char* const Words[] = {"taken-out", "would-take-out", "already-out",
                                            "no-midi"};
        result.Code = Words[static_cast<int>(taken.Outcome)];
        const bool made = taken.Outcome == TTakeOutOutcome::TakenOut ||
                          taken.Outcome == TTakeOutOutcome::WouldTakeOut;
        if ((options.DryRun || options.Verbose) && !taken.Container.empty())
            result.Text += " (" + taken.Container + ")";
        for (const TTakenFile& file : taken.Taken) {
            if (!made)
                break;
            TItemResult line{item.Path, {}, false, true};
            line.Code = result.Code;
            line.Entry = file.Entry;
            line.PathAfter = file.PathAfter;
            line.SizeAfter = static_cast<long long>(file.Size);
            line.Wrappers = file.Wrappers;
            line.Damage = file.Damage;
            line.Mended = file.Mended;
            line.Content = "MIDI";
            line.Text = std::string(options.DryRun ? "would take out \"" : "took out \"") +
                        file.Entry + "\" as \"" + file.PathAfter + "\"" +
                        (file.Mended ? ", mended: " + DamageText(file.Damage) : "");
            result.Extracted.push_back(std::move(line));
        }
        for (const TLeftEntry& left : taken.Left) {
            TItemResult line{item.Path, "left inside: \"" + left.Entry + "\": " + left.What, false,
                             false};
            line.Code = "left-inside";
            line.Entry = left.Entry;
            result.LeftInside.push_back(std::move(line));
        }
    } catch (const EAbort&) {
        Fail(result, "Interrupted before anything was made", "interrupted");
    } catch (const EDamagedData& e) {
        Fail(result, e.what(), "refused");
    } catch (const EInterrupted&) {
        Fail(result, "Interrupted before anything was made", "interrupted");
    } catch (const Exception& e) {
        Fail(result, e.what(), "error");
    }
    return result;
}

// Gathers a batch's files: each taken once, however often and by whichever path it is
// named or met.
class TCollector {
public:
    explicit TCollector(const TBatchOptions& options) : FOptions(options) {}

    // A name on the command line: a folder is walked, anything else taken for the
    // Convert operation to accept or refuse.
    void TakeNamed(const std::string& path);
    TWork Work() { return std::move(FWork); }

private:
    void Walk(const std::string& folder);
    // Walks one entry of a folder: a file is taken or passed over, a folder walked.
    // opened is the folder, where it could be opened.
    void WalkEntry(const TDirectory* opened, const TFolderContents& contents,
                   const TFolderEntry& entry, const std::string& path);
    // Takes a regular file met on a walk, or says why not.
    void WalkFile(const TDirectory* opened, const TFolderContents& contents,
                  const std::string& name, const std::string& path, const struct stat& st);
    // Takes a file unless it was taken already, under this name or another.
    void Take(TFileItem item, const struct stat* st);
    // Takes a file a walk met, a disk image or an archive noted as such.
    void TakeWalked(const TFolderContents& contents, const std::string& path, const struct stat& st,
                    bool container);
    TItemResult& PassOver(const std::string& path, const std::string& why) {
        TItemResult r{path, "Passed over: " + why, false, false};
        r.Code = "passed-over";
        return FWork.PassedOver.emplace_back(std::move(r));
    }
    // What a look inside a file found: its status, and whether it is a disk image or an
    // archive.
    struct TLooked {
        struct stat Status;
        bool Container;
    };
    // Looks inside a file a walk met whose name does not say what it is: what it found
    // when the file is to be converted; otherwise it is passed over, saying what it is.
    std::optional<TLooked> TakesByContent(const TDirectory& folder, const std::string& name,
                                          const std::string& path);

    // Notes a folder whose leftovers are to be looked at, once.
    void NoteFolder(const std::string& folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && FFolders.emplace(st.st_dev, st.st_ino).second)
            FWork.Folders.push_back(folder);
    }

    const TBatchOptions& FOptions;
    TWork FWork;
    // Each file taken, and where it is in the work.
    std::map<std::pair<dev_t, ino_t>, std::size_t> FTaken;
    std::set<std::pair<dev_t, ino_t>> FFolders;
};

void TCollector::Take(TFileItem item, const struct stat* st) {
    if (st == nullptr) {
        FWork.Files.push_back(std::move(item));
        return;
    }
    const auto [taken, isNew] =
        FTaken.emplace(std::make_pair(st->st_dev, st->st_ino), FWork.Files.size());
    if (isNew) {
        FWork.Files.push_back(std::move(item));
        return;
    }
    // A "$" name and a name that differs from it only there, one file: the backup link an
    // interrupted conversion made. The file converts; the backup is passed over.
    TFileItem& first = FWork.Files[taken->second];
    const std::string firstName = first.Path.substr(first.Path.find_last_of('/') + 1);
    const std::string name = item.Path.substr(item.Path.find_last_of('/') + 1);
    if (FolderOf(first.Path) == FolderOf(item.Path) && firstName.size() == name.size() &&
        firstName[0] == '$' && name[0] != '$' &&
        firstName.compare(1, std::string::npos, name, 1) == 0) {
        PassOver(first.Path,
                 "the backup link of \"" + item.Path + "\", left by an interrupted conversion");
        first = std::move(item);
        return;
    }
    PassOver(item.Path, "named before");
}

std::optional<TCollector::TLooked> TCollector::TakesByContent(const TDirectory& folder,
                                                              const std::string& name,
                                                              const std::string& path) {
    TJudgement judgement;
    try {
        TFileStream file = TFileStream::OpenToLook(folder, name);
        const struct stat st = file.Status();
        TFileSource source(file, static_cast<std::uint64_t>(st.st_size));
        judgement = Judge(source);
        // Damaged wrappers too: the conversion reports them as the failures they are.
        if ((judgement.Kind == TKind::Midi && !judgement.Layers.empty()) ||
            judgement.Kind == TKind::Damaged || judgement.Kind == TKind::Container)
            return TLooked{st, judgement.Kind == TKind::Container};
        // Naming other content loads libmagic's database: only for a report that shows it.
        if (FOptions.Verbose)
            NameOther(judgement, source);
    } catch (const Exception& e) {
        PassOver(path, std::string("cannot be read: ") + e.what());
        return std::nullopt;
    }
    std::string why = Describe(judgement);
    if (judgement.Kind == TKind::Midi)
        why += ", already playable";
    TItemResult& passed = PassOver(path, why);
    for (const TLayer& layer : judgement.Layers)
        passed.Wrappers.push_back(WrapperName(layer.Wrapper));
    passed.Content = judgement.Content;
    passed.Description = Describe(judgement);
    return std::nullopt;
}

namespace {

// The entries of a folder a walk looks at, by name. Hidden entries are passed over, but
// for the folder's "._" files and netatalk's ".AppleDouble" folder: the Mac metadata of
// the files beside them, hidden names a user may not know are there, named in the report
// so that nobody converts them.
std::vector<TFolderEntry> WalkedEntries(const TFolderContents& contents) {
    std::vector<TFolderEntry> entries;
    for (const TFolderEntry& entry : contents.Entries)
        if (entry.Name[0] != '.' ||
            (entry.Name.size() > 2 && entry.Name.compare(0, 2, "._") == 0) ||
            entry.Name == NetatalkFolder)
            entries.push_back(entry);
    std::sort(entries.begin(), entries.end(),
              [](const TFolderEntry& a, const TFolderEntry& b) { return a.Name < b.Name; });
    return entries;
}

} // namespace

void TCollector::Walk(const std::string& folder) {
    // The folder is opened once: its listing and every look at a file go through it. Where
    // it cannot be, the listing by path says why.
    std::optional<TDirectory> opened;
    try {
        opened.emplace(TDirectory::Open(folder));
    } catch (const Exception&) {
    }
    const TFolderContents contents = opened ? ReadFolder(*opened, true) : ReadFolder(folder);
    using TStep = TFolderContents::TStep;
    if (contents.FailedAt != TStep::None) {
        const char* action =
            contents.FailedAt == TStep::Open ? "Cannot open folder" : "Cannot read folder";
        FWork.Problems.push_back(
            NotExamined(folder, FileErrorMessage(action, folder, contents.Error)));
        // What was read before a read failed is still walked.
        if (contents.FailedAt != TStep::Read)
            return;
    }
    NoteFolder(folder);
    for (const TFolderEntry& entry : WalkedEntries(contents))
        WalkEntry(opened ? &*opened : nullptr, contents, entry, JoinPath(folder, entry.Name));
}

void TCollector::WalkEntry(const TDirectory* opened, const TFolderContents& contents,
                           const TFolderEntry& entry, const std::string& path) {
    const std::string& name = entry.Name;
    // Most files of a tree are no MIDI files by name: each costs one open and one read
    // of its start, as the listing says what it is.
    const bool byContent = name[0] == '.' || (!FOptions.AllFiles && !MatchesMidiMask(name) &&
                                              !MatchesBackupMask(name));
    if (opened && entry.Type == S_IFREG && byContent) {
        if (const std::optional<TLooked> looked = TakesByContent(*opened, name, path)) {
            if (name[0] == '.')
                PassOver(path, "a hidden file");
            else
                TakeWalked(contents, path, looked->Status, looked->Container);
        }
        return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Gone since the listing is nothing to report; a path too long for the
        // system's calls (PATH_MAX) or any other failure is.
        if (errno != ENOENT)
            FWork.Problems.push_back(
                NotExamined(path, FileErrorMessage("Cannot look at", path, errno)));
        return;
    }
    if (S_ISDIR(st.st_mode) && name == NetatalkFolder)
        PassOver(path, "netatalk's folder of the Mac metadata of the files beside it");
    else if (S_ISDIR(st.st_mode))
        Walk(path);
    else if (S_ISLNK(st.st_mode))
        PassOver(path, "a symbolic link");
    else if (!S_ISREG(st.st_mode))
        PassOver(path, "not a regular file");
    else
        WalkFile(opened, contents, name, path, st);
}

void TCollector::WalkFile(const TDirectory* opened, const TFolderContents& contents,
                          const std::string& name, const std::string& path, const struct stat& st) {
    if (name[0] == '.') {
        if (!opened || TakesByContent(*opened, name, path))
            PassOver(path, "a hidden file");
    } else if (MatchesBackupMask(name))
        PassOver(path, "a backup");
    else if (MatchesMidiMask(name))
        Take({path, true, contents.Folder, st.st_size}, &st);
    else if (FOptions.AllFiles)
        // Every file is taken unlooked at; a container still has its songs taken out.
        TakeWalked(contents, path, st, opened && !ContainerAt(*opened, name).empty());
    else if (const std::optional<TLooked> looked =
                 opened ? TakesByContent(*opened, name, path) : std::nullopt)
        TakeWalked(contents, path, st, looked->Container);
    else
        PassOver(path, "not *.mid");
}

void TCollector::TakeWalked(const TFolderContents& contents, const std::string& path,
                            const struct stat& st, bool container) {
    TFileItem item{path, true, contents.Folder, st.st_size};
    item.Container = container;
    Take(std::move(item), &st);
}

void TCollector::TakeNamed(const std::string& path) {
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) {
        // A folder's links are ours to follow only as a file's are, which its
        // conversion checks.
        try {
            ExpectTrustedLinks(path);
        } catch (const Exception& e) {
            FWork.Problems.push_back(NotExamined(path, e.what()));
            return;
        }
        if (FOptions.Recursive)
            Walk(path);
        else
            FWork.Problems.push_back(NotExamined(path, "Is a folder (use -r to walk it)"));
        return;
    }
    const std::string folder = FolderOf(path);
    NoteFolder(folder.empty() ? "." : folder);
    const bool regular = found && S_ISREG(st.st_mode);
    TFileItem item{path, false, {}, regular ? st.st_size : -1};
    item.Container = regular && !ContainerAt(path).empty();
    Take(std::move(item), regular ? &st : nullptr);
}

} // namespace

bool MatchesMidiMask(const std::string& name) noexcept {
    return MatchesMask(name, "*.mid");
}

bool MatchesBackupMask(const std::string& name) noexcept {
    return MatchesMask(name, "*.bak");
}

std::vector<TItemResult> RecoverLeftovers(const std::vector<std::string>& folders,
                                          const TBatchOptions& options) {
    std::vector<TItemResult> results;
    for (const std::string& path : folders) {
        try {
            TDirectory folder = TDirectory::Open(path);
            // A conversion holding the folder is not interrupted; its files report it.
            if (!folder.Lock(0))
                continue;
            for (const TLeftover& leftover : RecoverFolder(folder, options.DryRun))
                results.push_back(LeftoverResult(leftover));
        } catch (const Exception&) {
            // A folder that cannot be opened or read is reported by its files.
        }
    }
    return results;
}

TItemResult NotExamined(const std::string& path, const std::string& text) {
    TItemResult result{path, text, true, false};
    result.Code = "error";
    result.Examined = false;
    return result;
}

TWork CollectFiles(const std::vector<std::string>& paths, const TBatchOptions& options) {
    TCollector collector(options);
    for (const std::string& path : paths)
        collector.TakeNamed(path);
    return collector.Work();
}

namespace {

// Converts files[from, to), none of them a container, in groups.
std::size_t ConvertRun(const std::vector<TFileItem>& files, std::size_t from, std::size_t to,
                       const TBatchOptions& options,
                       const std::function<bool(const TItemResult&, std::size_t)>& report) {
    std::deque<TPresetConvertHost> hosts;
    std::vector<TConvertJob> jobs;
    jobs.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
        const TFileItem& item = files[i];
        TConvertJob& job = jobs.emplace_back();
        job.Path = item.Path;
        job.Host = &hosts.emplace_back(options.Backup);
        job.Options.DryRun = options.DryRun;
        job.Options.Exact = options.Exact;
        job.Options.Repair = options.Repair;
        job.Options.NameContent = options.DryRun || options.Verbose || options.NameContent;
        if (item.Walked) {
            job.Options.ExpectedFolder = item.Folder;
            job.Options.FollowLink = false;
        }
    }
    return ConvertFiles(jobs, [&](std::size_t i) {
        return report(ResultOf(files[from + i], hosts[i], jobs[i], options), from + i);
    });
}

} // namespace

std::size_t ConvertAll(const std::vector<TFileItem>& files, const TBatchOptions& options,
                       const std::function<bool(const TItemResult&, std::size_t)>& report) {
    std::size_t done = 0;
    for (std::size_t at = 0; at < files.size();) {
        if (files[at].Container) {
            ++done;
            const bool goOn = report(TakeOutResult(files[at], options), at);
            ++at;
            if (!goOn)
                break;
            continue;
        }
        std::size_t end = at;
        while (end < files.size() && !files[end].Container)
            ++end;
        const std::size_t converted = ConvertRun(files, at, end, options, report);
        done += converted;
        if (converted < end - at)
            break;
        at = end;
    }
    return done;
}

} // namespace sveltor::cli

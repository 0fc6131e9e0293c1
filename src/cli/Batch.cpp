#include "Batch.h"

#include "BackupNames.h"
#include "Convert.h"
#include "Exception.h"
#include "FileSystem.h"
#include "Listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

namespace sveltor::cli {
namespace {

// The backup choice made in advance by the command line.
class TPresetPrompt : public TBackupPrompt {
public:
    explicit TPresetPrompt(TBackupKind backup) : FBackup(backup) {}

    bool Confirm(TSplitPath& parts) override {
        TBackupNames names;
        names.SetupBackupNames(parts);
        if (FBackup == TBackupKind::Dollar)
            names.ApplyOption2();
        return true;
    }
    bool BackupWanted() const override { return FBackup != TBackupKind::None; }

private:
    TBackupKind FBackup;
};

// A file's conversion as the command line runs it: the last status text is its report.
class TBatchHost : public TConvertHost {
public:
    explicit TBatchHost(TBackupKind backup) : FBackup(backup) {}
    std::string Status;

    void ShowStatus(const std::string& text) override { Status = text; }
    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        return std::make_unique<TPresetPrompt>(FBackup);
    }

private:
    TBackupKind FBackup;
};

// One file's line of the report, from how its conversion ended.
TItemResult ResultOf(const TFileItem& item, const TBatchHost& host, const TConvertJob& job) {
    TItemResult result{item.Path, {}, false, false};
    result.Size = item.Size;
    try {
        if (job.Failure)
            std::rethrow_exception(job.Failure);
        result.Text = host.Status;
        result.Code = OutcomeWord(job.Result.Outcome);
        // A dry run that found nothing in the way would convert.
        if (Converted(job.Result.Outcome) || job.Result.Outcome == TConvertOutcome::HeaderFound) {
            result.Converted = true;
            result.SizeAfter = static_cast<long long>(job.Result.BytesKept);
            result.Backup = job.Result.BackupPath;
        }
    } catch (const EAbort&) {
        result.Text = "Interrupted before the file was changed";
        result.Code = "interrupted";
        result.Failed = true;
    } catch (const EFOpenError& e) {
        // Refused at the open: missing, not a regular file, locked, read-only.
        return NotExamined(item.Path, e.what());
    } catch (const EReadError& e) {
        return NotExamined(item.Path, e.what());
    } catch (const std::exception& e) {
        // The header was looked at; a later step refused the file.
        result.Text = e.what();
        result.Code = "refused";
        result.Failed = true;
    }
    return result;
}

void Walk(const std::string& folder, const TBatchOptions& options, TWork& work) {
    const TFolderContents contents = ReadFolder(folder);
    using TStep = TFolderContents::TStep;
    if (contents.FailedAt != TStep::None) {
        const char* action =
            contents.FailedAt == TStep::Open ? "Cannot open folder" : "Cannot read folder";
        work.Problems.push_back(
            NotExamined(folder, FileErrorMessage(action, folder, contents.Error)));
        // What was read before a read failed is still walked.
        if (contents.FailedAt != TStep::Read)
            return;
    }
    std::vector<std::string> names;
    for (const TFolderEntry& entry : contents.Entries)
        names.push_back(entry.Name);
    std::sort(names.begin(), names.end());
    const auto passOver = [&work](const std::string& path, const char* why) {
        TItemResult r{path, std::string("Passed over: ") + why, false, false};
        r.Code = "passed-over";
        work.PassedOver.push_back(std::move(r));
    };
    for (const std::string& name : names) {
        const std::string path = JoinPath(folder, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue; // gone since the listing
        if (S_ISDIR(st.st_mode))
            Walk(path, options, work);
        else if (S_ISLNK(st.st_mode))
            passOver(path, "a symbolic link");
        else if (!S_ISREG(st.st_mode))
            passOver(path, "not a regular file");
        else if (IsBackupName(name))
            passOver(path, "a backup");
        else if (!options.AllFiles && !IsMidiName(name))
            passOver(path, "not *.mid");
        else
            work.Files.push_back({path, true, contents.Folder, st.st_size});
    }
}

} // namespace

bool IsMidiName(const std::string& name) noexcept {
    return MatchesMask(name, "*.mid");
}

bool IsBackupName(const std::string& name) noexcept {
    return MatchesMask(name, "*.bak");
}

TItemResult NotExamined(const std::string& path, const std::string& text) {
    TItemResult result{path, text, true, false};
    result.Code = "error";
    result.Examined = false;
    return result;
}

TWork CollectFiles(const std::vector<std::string>& paths, const TBatchOptions& options) {
    TWork work;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (options.Recursive) {
                Walk(path, options, work);
            } else {
                work.Problems.push_back(NotExamined(path, "Is a folder (use -r to walk it)"));
            }
        } else {
            // Anything else is the Convert operation's to accept or refuse.
            const bool sized = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            work.Files.push_back({path, false, {}, sized ? st.st_size : -1});
        }
    }
    return work;
}

std::size_t ConvertAll(const std::vector<TFileItem>& files, const TBatchOptions& options,
                       const std::function<bool(const TItemResult&, std::size_t)>& report) {
    std::deque<TBatchHost> hosts;
    std::vector<TConvertJob> jobs;
    jobs.reserve(files.size());
    for (const TFileItem& item : files) {
        TConvertJob& job = jobs.emplace_back();
        job.Path = item.Path;
        job.Host = &hosts.emplace_back(options.Backup);
        job.Options.DryRun = options.DryRun;
        job.Options.Exact = options.Exact;
        if (item.Walked)
            job.Options.ExpectedFolder = item.Folder;
    }
    return ConvertFiles(
        jobs, [&](std::size_t i) { return report(ResultOf(files[i], hosts[i], jobs[i]), i); });
}

} // namespace sveltor::cli

#include "Batch.h"

#include "BackupNames.h"
#include "Convert.h"
#include "Exception.h"
#include "FileSystem.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

namespace sveltor::cli {
namespace {

// The backup choice made in advance by the command line. It keeps the backup's path,
// for the report.
class TPresetPrompt : public TBackupPrompt {
public:
    TPresetPrompt(const TBatchOptions& options, std::string& backupPath)
        : FOptions(options), FBackupPath(backupPath) {}

    bool Confirm(TSplitPath& parts) override {
        TBackupNames names;
        names.SetupBackupNames(parts);
        if (FOptions.Backup == TBackupKind::Dollar)
            names.ApplyOption2();
        if (BackupWanted()) {
            TSplitPath copy = parts;
            FBackupPath = copy.Merge();
        }
        return true;
    }
    bool BackupWanted() const override { return FOptions.Backup != TBackupKind::None; }

private:
    const TBatchOptions& FOptions;
    std::string& FBackupPath;
};

class TBatchHost : public TConvertHost {
public:
    TBatchHost(const TBatchOptions& options) : FOptions(options) {}
    std::string Status;
    std::string BackupPath;
    std::uint64_t Kept = 0; // what the stripped copy holds, or would

    void ShowStatus(const std::string& text) override { Status = text; }
    void DisableConvert() override {}
    void RefreshFileList() override {}
    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        return std::make_unique<TPresetPrompt>(FOptions, BackupPath);
    }
    bool DryRun() const override { return FOptions.DryRun; }
    bool Exact() const override { return FOptions.Exact; }
    void WillKeep(std::uint64_t bytes) override { Kept = bytes; }

private:
    const TBatchOptions& FOptions;
};

// The word the machine-readable report gives an outcome.
const char* OutcomeCode(TConvertOutcome outcome) noexcept {
    switch (outcome) {
    case TConvertOutcome::FileTooSmall:
        return "too-small";
    case TConvertOutcome::NoHeader:
        return "no-header";
    case TConvertOutcome::MaybeBackup:
        return "maybe-backup";
    case TConvertOutcome::HeaderFound:
        return "would-convert";
    case TConvertOutcome::Cancelled:
        return "cancelled";
    case TConvertOutcome::ConvertedWithBackup:
    case TConvertOutcome::ConvertedNoBackup:
        return "converted";
    }
    return "";
}

// One file's line of the report, from how its conversion ended.
TItemResult ResultOf(const TFileItem& item, const TBatchHost& host, const TConvertJob& job) {
    TItemResult result{item.Path, {}, false, false};
    result.Size = item.Size;
    try {
        if (job.Failure)
            std::rethrow_exception(job.Failure);
        result.Text = host.Status;
        result.Code = OutcomeCode(job.Outcome);
        switch (job.Outcome) {
        case TConvertOutcome::ConvertedWithBackup:
        case TConvertOutcome::HeaderFound: // a dry run that found nothing in the way
            result.Backup = host.BackupPath;
            [[fallthrough]];
        case TConvertOutcome::ConvertedNoBackup:
            result.Converted = true;
            result.SizeAfter = static_cast<long long>(host.Kept);
            break;
        default:
            break;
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
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        work.Problems.push_back(
            NotExamined(folder, FileErrorMessage("Cannot open folder", folder, errno)));
        return;
    }
    struct stat self {};
    if (::fstat(::dirfd(dir.get()), &self) != 0) {
        work.Problems.push_back(
            NotExamined(folder, FileErrorMessage("Cannot read folder", folder, errno)));
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    if (errno != 0)
        work.Problems.push_back(
            NotExamined(folder, FileErrorMessage("Cannot read folder", folder, errno)));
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
            work.Files.push_back({path, true, TFileIdentity::Of(self), st.st_size});
    }
}

// True when name ends in "." and the three letters of extension, case ignored.
bool HasExtension(const std::string& name, const char* extension) noexcept {
    if (name.size() < 4)
        return false;
    const char* tail = name.c_str() + name.size() - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == extension[0] && (tail[2] | 0x20) == extension[1] &&
           (tail[3] | 0x20) == extension[2];
}

} // namespace

bool IsMidiName(const std::string& name) noexcept {
    return HasExtension(name, "mid");
}

bool IsBackupName(const std::string& name) noexcept {
    return HasExtension(name, "bak");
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
        TBatchHost& host = hosts.emplace_back(options);
        TConvertJob& job = jobs.emplace_back();
        job.Path = item.Path;
        job.Host = &host;
        job.ExpectedFolder = item.Walked ? &item.Folder : nullptr;
    }
    return ConvertFiles(
        jobs, [&](std::size_t i) { return report(ResultOf(files[i], hosts[i], jobs[i]), i); });
}

} // namespace sveltor::cli

// No file is ever lost: the Convert operation with each of its system calls failing in
// turn, killed at each of them, and raced by a second process.
#include "BackupNames.h"
#include "CaseTitle.h"
#include "Convert.h"
#include "Exception.h"
#include "SysCalls.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace sveltor {
namespace {

using test::TBytes;
using test::TTempDir;

enum class TBackup { Bak, Dollar, None };

// Confirms the dialog with the chosen backup; optionally waits at the question.
class THost : public TConvertHost {
public:
    explicit THost(TBackup backup) : FBackup(backup) {}
    std::function<void()> WhileAsking;
    void ShowStatus(const std::string&) override {}
    void DisableConvert() override {}
    void RefreshFileList() override {}
    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        struct TPrompt : TBackupPrompt {
            THost& Host;
            explicit TPrompt(THost& host) : Host(host) {}
            bool Confirm(TSplitPath& parts) override {
                TBackupNames names;
                names.SetupBackupNames(parts);
                if (Host.FBackup == TBackup::Dollar)
                    names.ApplyOption2();
                if (Host.WhileAsking)
                    Host.WhileAsking();
                return true;
            }
            bool BackupWanted() const override { return Host.FBackup != TBackup::None; }
        };
        return std::make_unique<TPrompt>(*this);
    }

private:
    TBackup FBackup;
};

// The errno each call fails with: what a full disk, a failing disk or a refusal gives.
int ErrnoFor(const std::string& call) {
    static const std::map<std::string, int> errors = {
        {"open", EACCES},
        {"open(O_TMPFILE)", EACCES},
        {"stat", EACCES},
        {"realpath", EACCES},
        {"renameat", EACCES},
        {"renameat2(RENAME_NOREPLACE)", EACCES},
        {"unlink", EACCES},
        {"write", ENOSPC},
        {"linkat", ENOSPC},
        {"ftruncate", ENOSPC},
        {"fchmod", EACCES},
        {"fchown", EACCES},
        {"fsetxattr", ENOSPC},
        {"mmap", ENOMEM},
        {"flock", EWOULDBLOCK},
        {"fcntl(F_OFD_SETLK)", EAGAIN},
        {"copy_file_range", ENOSPC},
    };
    const auto found = errors.find(call);
    return found != errors.end() ? found->second : EIO; // read, fsync, close, fstat, fcntl
}

// The file systems the conversion meets: one with everything (ext4, XFS, tmpfs); one
// without unnamed files (NFS, CIFS); one with neither hard links nor a rename that can
// refuse to replace (vfat), where the file's name is briefly empty between the renames.
enum class TFileSystem { Full, NoUnnamedFiles, NoLinks };

// Answers a call as the chosen file system would; 0 lets it run.
int FileSystemAnswer(TFileSystem fs, const std::string& call) {
    if (fs != TFileSystem::Full && call == "open(O_TMPFILE)")
        return EOPNOTSUPP;
    // CIFS and older NFS copy nothing in the kernel: the copy goes through a buffer.
    if (fs == TFileSystem::NoUnnamedFiles && call == "copy_file_range")
        return EOPNOTSUPP;
    if (fs == TFileSystem::NoLinks && call == "linkat")
        return EPERM;
    if (fs == TFileSystem::NoLinks &&
        (call == "renameat2(RENAME_NOREPLACE)" || call == "renameat2(RENAME_EXCHANGE)"))
        return EINVAL;
    return 0;
}

// Plays a file system and, optionally, fails the Nth call that reaches the disk, once.
class TFailNth : public sys::TFaultHook {
public:
    TFailNth(TFileSystem fs, int n) : FFs(fs), FN(n) {}
    int Count = 0;
    std::string Failed;
    int Before(const char* call, const std::string&) override {
        if (const int answer = FileSystemAnswer(FFs, call); answer != 0)
            return answer;
        if (++Count != FN)
            return 0;
        Failed = call;
        return ErrnoFor(call);
    }

private:
    TFileSystem FFs;
    int FN;
};

// Puts a hook in place for a scope.
class THookScope {
public:
    explicit THookScope(sys::TFaultHook& hook) { sys::FaultHook = &hook; }
    ~THookScope() { sys::FaultHook = nullptr; }
};

const char* BackupName(TBackup backup) {
    return backup == TBackup::Dollar ? "$ILE.MID" : "FILE.MID.BAK";
}

std::optional<TBytes> Content(const std::string& path) {
    if (!test::Exists(path))
        return std::nullopt;
    return test::ReadBytes(path);
}

struct TState {
    std::optional<TBytes> Source, Backup, Temp;
};

TState Look(const TTempDir& dir, TBackup backup) {
    return {Content(dir / "FILE.MID"), Content(dir / BackupName(backup)),
            Content(dir / TempFileName)};
}

const TBytes Original = test::WrappedMidi(5000);
const TBytes Stripped(Original.begin() + 128, Original.end());

// The invariant after any failure or crash: the file's own name holds the original or
// the whole stripped copy; a backup holds the original, and there is none when none
// was asked for; a MID5.TMP is a whole copy: the stripped one, or, once the file is
// converted without a backup, the original on its way out. Only on a file system
// without hard links may the name be empty, and then the original is whole under the
// backup name.
void ExpectNothingLost(const TState& s, TBackup backup, TFileSystem fs, const std::string& where) {
    if (fs == TFileSystem::NoLinks && !s.Source) {
        EXPECT_EQ(s.Backup, Original) << where << ": the original is lost";
    } else {
        ASSERT_TRUE(s.Source.has_value()) << where << ": the file's name is empty";
        EXPECT_TRUE(*s.Source == Original || *s.Source == Stripped)
            << where << ": the file is half-made";
    }
    if (backup == TBackup::None)
        EXPECT_FALSE(s.Backup.has_value()) << where << ": a backup nobody asked for";
    else if (s.Source == Stripped)
        EXPECT_EQ(s.Backup, Original) << where << ": converted without its backup";
    else
        EXPECT_TRUE(!s.Backup || *s.Backup == Original) << where << ": the backup is not whole";
    const bool originalOnItsWayOut =
        backup == TBackup::None && s.Source == Stripped && s.Temp == Original;
    EXPECT_TRUE(!s.Temp || *s.Temp == Stripped || originalOnItsWayOut)
        << where << ": MID5.TMP is not a whole copy";
}

void ExpectConverted(const TState& s, TBackup backup, const std::string& where) {
    EXPECT_EQ(s.Source, Stripped) << where;
    EXPECT_EQ(s.Backup, backup == TBackup::None ? std::nullopt : std::optional(Original)) << where;
    EXPECT_FALSE(s.Temp.has_value()) << where;
}

struct TModeCase {
    const char* Title;
    TBackup Backup;
    TFileSystem Fs;
};

const TModeCase Modes[] = {
    {"Bak", TBackup::Bak, TFileSystem::Full},
    {"Dollar", TBackup::Dollar, TFileSystem::Full},
    {"NoBackup", TBackup::None, TFileSystem::Full},
    {"BakWithoutUnnamedFiles", TBackup::Bak, TFileSystem::NoUnnamedFiles},
    {"NoBackupWithoutUnnamedFiles", TBackup::None, TFileSystem::NoUnnamedFiles},
    {"BakWithoutLinks", TBackup::Bak, TFileSystem::NoLinks},
    {"DollarWithoutLinks", TBackup::Dollar, TFileSystem::NoLinks},
    {"NoBackupWithoutLinks", TBackup::None, TFileSystem::NoLinks},
};

class FaultInjection : public testing::TestWithParam<TModeCase> {};

TEST_P(FaultInjection, EveryFailingCallLeavesEveryFileWhole) {
    const TModeCase& mode = GetParam();
    int points = 0;
    for (int n = 1; n < 200; ++n) {
        TTempDir dir;
        test::WriteBytes(dir / "FILE.MID", Original);
        THost host(mode.Backup);
        TFailNth hook(mode.Fs, n);
        std::string error;
        {
            THookScope scope(hook);
            try {
                ConvertFile(dir / "FILE.MID", host, codepage::Utf8);
            } catch (const Exception& e) {
                error = e.Message();
            }
        }
        const TState s = Look(dir, mode.Backup);
        const std::string where = "call " + std::to_string(n) + " (" + hook.Failed + ")";
        if (hook.Count < n) {
            // No call left to fail: the conversion went through.
            EXPECT_EQ(error, "");
            ExpectConverted(s, mode.Backup, where);
            points = n - 1;
            break;
        }
        ++points;
        EXPECT_TRUE(s.Source.has_value()) << where << ": a single failure leaves the name empty";
        ExpectNothingLost(s, mode.Backup, mode.Fs, where);
        // Converted without a backup, the original is kept in MID5.TMP when its delete
        // or the flush before it fails, and the message says so.
        if (s.Temp == Original)
            EXPECT_NE(error.find("stays as \"" + (dir / TempFileName) + "\""), std::string::npos)
                << where << ": " << error;
        else
            EXPECT_FALSE(s.Temp.has_value()) << where << ": MID5.TMP left";
        // A conversion that did not happen says why; no failure passes as success.
        EXPECT_TRUE(s.Source == Stripped || !error.empty()) << where;
    }
    EXPECT_GT(points, 20);
    RecordProperty("FaultPoints", points);
    std::printf("fault points covered (%s): %d\n", mode.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultInjection, testing::ValuesIn(Modes), test::TCaseTitle());

// Plays a file system and kills the process at the Nth call that reaches the disk,
// before it runs.
class TKillAt : public sys::TFaultHook {
public:
    TKillAt(TFileSystem fs, int n) : FFs(fs), FN(n) {}
    int Before(const char* call, const std::string&) override {
        if (const int answer = FileSystemAnswer(FFs, call); answer != 0)
            return answer;
        if (++FCount == FN)
            ::raise(SIGKILL);
        return 0;
    }

private:
    TFileSystem FFs;
    int FN;
    int FCount = 0;
};

// Converts in the same folder as a user would after a crash: it either finishes the
// job or says what to do, and doing that finishes it.
void RetryAfterCrash(const TTempDir& dir, const TModeCase& mode, const std::string& where) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        THost host(mode.Backup);
        TFailNth fs(mode.Fs, 0);
        THookScope scope(fs);
        try {
            ConvertFile(dir / "FILE.MID", host, codepage::Utf8);
            break;
        } catch (const Exception& e) {
            const std::string& m = e.Message();
            ASSERT_NE(m.find("interrupted conversion"), std::string::npos) << where << ": " << m;
            ASSERT_NE(m.find("Remove MID5.TMP"), std::string::npos) << where << ": " << m;
            ASSERT_NE(m.find(dir / "FILE.MID"), std::string::npos) << where << ": " << m;
            ASSERT_EQ(::unlink((dir / TempFileName).c_str()), 0) << where;
        }
    }
    ExpectConverted(Look(dir, mode.Backup), mode.Backup, where + ", after the retry");
}

class CrashTest : public testing::TestWithParam<TModeCase> {};

TEST_P(CrashTest, KilledAtAnyCallLosesNothingAndCanBeFinished) {
    const TModeCase& mode = GetParam();
    int points = 0;
    for (int n = 1; n < 200; ++n) {
        TTempDir dir;
        test::WriteBytes(dir / "FILE.MID", Original);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TKillAt hook(mode.Fs, n);
            sys::FaultHook = &hook;
            THost host(mode.Backup);
            try {
                ConvertFile(dir / "FILE.MID", host, codepage::Utf8);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const TState s = Look(dir, mode.Backup);
        const std::string where = "killed at call " + std::to_string(n);
        if (!killed) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ExpectConverted(s, mode.Backup, where);
            points = n - 1;
            break;
        }
        ++points;
        ExpectNothingLost(s, mode.Backup, mode.Fs, where);
        // Without hard links a crash between the renames leaves the file under its
        // backup name only; the message of the next run is then the open's. A file
        // converted already has nothing left to do.
        if (s.Source == Original)
            RetryAfterCrash(dir, mode, where);
    }
    EXPECT_GT(points, 20);
    std::printf("crash points covered (%s): %d\n", mode.Title, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest, testing::ValuesIn(Modes), test::TCaseTitle());

// Records every call with what it works on.
class TRecorder : public sys::TFaultHook {
public:
    std::vector<std::pair<std::string, std::string>> Calls;
    int Before(const char* call, const std::string& subject) override {
        Calls.emplace_back(call, subject);
        return 0;
    }
    // Index of the first call named call whose subject satisfies test; -1 if none.
    template <class TTest> int Find(const std::string& call, TTest test) const {
        for (std::size_t i = 0; i < Calls.size(); ++i) {
            if (Calls[i].first == call && test(Calls[i].second))
                return static_cast<int>(i);
        }
        return -1;
    }
};

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class CallOrder : public testing::TestWithParam<TModeCase> {};

// A copy that gets its name before it is on disk can be empty under the file's name
// after a power cut; a rename not yet on disk can come back undone.
TEST_P(CallOrder, CopyIsFlushedBeforeItIsNamedAndTheFolderAfterTheExchange) {
    const TModeCase& mode = GetParam();
    TTempDir dir;
    const std::string file = dir / "FILE.MID", temp = dir / TempFileName;
    test::WriteBytes(file, Original);
    THost host(mode.Backup);
    TRecorder recorder;
    {
        THookScope scope(recorder);
        ConvertFile(file, host, codepage::Utf8);
    }
    const auto isFolder = [&](const std::string& s) { return s == dir.Path(); };
    const int copyFlushed =
        recorder.Find("fsync", [&](const std::string& s) { return !isFolder(s); });
    const int copyNamed =
        recorder.Find("linkat", [&](const std::string& s) { return EndsWith(s, "-> " + temp); });
    const int exchanged =
        recorder.Find(mode.Backup == TBackup::None ? "renameat2(RENAME_EXCHANGE)" : "renameat",
                      [&](const std::string& s) { return s == temp + " -> " + file; });
    const int folderFlushed = recorder.Find("fsync", isFolder);
    ASSERT_GE(copyFlushed, 0);
    ASSERT_GE(copyNamed, 0);
    ASSERT_GE(exchanged, 0);
    ASSERT_GE(folderFlushed, 0);
    EXPECT_LT(copyFlushed, copyNamed);
    EXPECT_LT(copyNamed, exchanged);
    EXPECT_LT(exchanged, folderFlushed);
    if (mode.Backup != TBackup::None) {
        const int backupLinked = recorder.Find("linkat", [&](const std::string& s) {
            return s == file + " -> " + (dir / BackupName(mode.Backup));
        });
        EXPECT_GE(backupLinked, 0);
        EXPECT_LT(backupLinked, exchanged) << "the original keeps a name at every instant";
    }
    if (mode.Backup == TBackup::None) {
        // The original, swapped into MID5.TMP, goes only once the swap is on disk.
        const int originalDeleted =
            recorder.Find("unlink", [&](const std::string& s) { return s == temp; });
        EXPECT_LT(folderFlushed, originalDeleted);
        for (const auto& [call, subject] : recorder.Calls)
            EXPECT_EQ(subject.find(".BAK"), std::string::npos)
                << call << " " << subject << ": without a backup no backup name is ever made";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CallOrder, testing::ValuesIn(Modes, Modes + 3), test::TCaseTitle());

TEST(Concurrency, TwoProcessesOnOneFileConvertItOnce) {
    TTempDir dir;
    test::WriteBytes(dir / "FILE.MID", Original);
    int asking[2], go[2];
    ASSERT_EQ(::pipe(asking), 0);
    ASSERT_EQ(::pipe(go), 0);

    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        THost host(TBackup::Bak);
        // Holds the file at the question until the second process has tried.
        host.WhileAsking = [&] {
            char c = 'a';
            (void)!::write(asking[1], &c, 1);
            (void)!::read(go[0], &c, 1);
        };
        try {
            ConvertFile(dir / "FILE.MID", host, codepage::Utf8);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(asking[0], &c, 1), 1);

    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        THost host(TBackup::Bak);
        try {
            ConvertFile(dir / "FILE.MID", host, codepage::Utf8);
        } catch (const EFOpenError&) {
            ::_exit(3); // refused at the open, as it must be
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the second fails at the open";
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first converts";
    EXPECT_EQ(test::ReadBytes(dir / "FILE.MID"), Stripped) << "stripped once, not twice";
    EXPECT_EQ(test::ReadBytes(dir / "FILE.MID.BAK"), Original);
    for (int fd : {asking[0], asking[1], go[0], go[1]})
        ::close(fd);
}

} // namespace
} // namespace sveltor
